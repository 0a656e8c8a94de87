#include "net/signal/static_files.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "common/ascii.h"
#include "common/utf8.h"
#include "net/signal/http_date.h"
#include "net/signal/http_range.h"
#include "net/signal/http_target.h"

namespace torvex::net::signal {
namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;

// A "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_digit_value(s[i + 1]);
      int lo = hex_digit_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

fs::path utf8_path(std::string_view s) { return fs::path(std::u8string(s.begin(), s.end())); }

HttpResponse empty_answer(http::status status, const HttpRequest& req) {
  HttpResponse res{status, req.version()};
  res.content_length(0);
  return res;
}

StaticReply file_reply(const fs::path& file, const HttpRequest& req) {
  std::error_code ec;
  const uint64_t size = fs::file_size(file, ec);
  if (ec) return empty_answer(http::status::not_found, req);
  const auto written = fs::last_write_time(file, ec);
  if (ec) return empty_answer(http::status::internal_server_error, req);
  const auto modified = std::chrono::floor<std::chrono::seconds>(std::chrono::file_clock::to_sys(written));
  const std::string last_modified = format_http_date(modified);

  // If-None-Match takes precedence; no entity tag is ever produced, so it
  // never matches and the date is not consulted.
  if (req.count(http::field::if_none_match) == 0) {
    if (auto since = parse_http_date(to_std(req[http::field::if_modified_since])); since && modified <= *since) {
      HttpResponse res{http::status::not_modified, req.version()};
      res.set(http::field::last_modified, last_modified);
      return res;
    }
  }

  RangeDecision range;
  if (auto header = to_std(req[http::field::range]); !header.empty()) {
    auto if_range = to_std(req[http::field::if_range]);
    if (if_range.empty() || parse_http_date(if_range) == modified) range = evaluate_range(header, size);
  }
  if (range.kind == RangeDecision::Kind::Unsatisfiable) {
    HttpResponse res = empty_answer(http::status::range_not_satisfiable, req);
    res.set(http::field::content_range, fmt::format("bytes */{}", size));
    return res;
  }

  FileReply reply;
  reply.file.open(file, std::ios::binary);
  if (!reply.file) return empty_answer(http::status::internal_server_error, req);
  auto& h = reply.header;
  h.version(req.version());
  h.set(http::field::content_type, to_boost(content_type_for(file)));
  h.set(http::field::accept_ranges, "bytes");
  h.set(http::field::last_modified, last_modified);
  if (range.kind == RangeDecision::Kind::Partial) {
    h.result(http::status::partial_content);
    h.set(http::field::content_range, fmt::format("bytes {}-{}/{}", range.range.first, range.range.last, size));
    reply.offset = range.range.first;
    reply.length = range.range.length();
  } else {
    h.result(http::status::ok);
    reply.length = size;
  }
  h.content_length(reply.length);
  return reply;
}

// Whether `path`, with every link resolved, lies inside `root`, resolved too.
bool resolves_inside(const fs::path& root, const fs::path& path) {
  std::error_code ec;
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) return false;
  const fs::path real = fs::canonical(path, ec);
  if (ec) return false;
  auto r = real_root.begin();
  auto p = real.begin();
  for (; r != real_root.end(); ++r, ++p) {
    if (p == real.end() || *p != *r) return false;
  }
  return true;
}

}  // namespace

std::optional<FilePath> decode_file_path(std::string_view raw_path) {
  if (raw_path.empty() || raw_path.front() != '/') return std::nullopt;
  const std::string decoded = percent_decode(raw_path);
  if (!is_valid_utf8(decoded) || decoded.find('\0') != std::string::npos) return std::nullopt;

  FilePath out;
  out.trailing_slash = decoded.back() == '/';
  std::string_view rest = decoded;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (segment.empty() || segment == ".") continue;
    if (segment == ".." || segment.find_first_of("\\:") != std::string_view::npos) return std::nullopt;
    out.segments.emplace_back(segment);
  }
  return out;
}

std::string_view content_type_for(const fs::path& file) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},        {".htm", "text/html"},   {".js", "text/javascript"},
      {".mjs", "text/javascript"},   {".css", "text/css"},    {".json", "application/json"},
      {".map", "application/json"},  {".txt", "text/plain"},  {".svg", "image/svg+xml"},
      {".png", "image/png"},         {".jpg", "image/jpeg"},  {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},         {".webp", "image/webp"}, {".ico", "image/x-icon"},
      {".wasm", "application/wasm"}, {".woff", "font/woff"},  {".woff2", "font/woff2"},
      {".mp4", "video/mp4"},         {".webm", "video/webm"}, {".xml", "application/xml"},
      {".pdf", "application/pdf"},
  };
  const std::u8string extension = file.extension().u8string();
  const std::string ext = ascii_lower({reinterpret_cast<const char*>(extension.data()), extension.size()});
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

StaticReply serve_static(const fs::path& root, const HttpRequest& req) {
  if (req.method() != http::verb::get && req.method() != http::verb::head) {
    HttpResponse res = empty_answer(http::status::method_not_allowed, req);
    res.set(http::field::allow, "GET,HEAD");
    return res;
  }
  const RequestTarget target = split_target(to_std(req.target()));
  const auto path = decode_file_path(target.path);
  if (!path) return empty_answer(http::status::not_found, req);

  fs::path file = root;
  for (const auto& segment : path->segments) file /= utf8_path(segment);

  std::error_code ec;
  auto status = fs::status(file, ec);
  if (ec || status.type() == fs::file_type::not_found) return empty_answer(http::status::not_found, req);
  // A link may point anywhere; only what resolves inside the folder is served.
  if (!resolves_inside(root, file)) return empty_answer(http::status::not_found, req);
  if (fs::is_directory(status)) {
    if (!path->trailing_slash) {
      HttpResponse res = empty_answer(http::status::temporary_redirect, req);
      // One leading slash: "//name/" would name another host.
      const auto rest = std::string_view(target.path).substr(target.path.find_first_not_of('/'));
      std::string location = fmt::format("/{}/", rest);
      if (!target.query.empty()) location += fmt::format("?{}", target.query);
      res.set(http::field::location, location);
      return res;
    }
    file /= "index.html";
    status = fs::status(file, ec);
    if (!ec && !resolves_inside(root, file)) return empty_answer(http::status::not_found, req);
  } else if (path->trailing_slash) {
    return empty_answer(http::status::not_found, req);
  }
  if (ec || !fs::is_regular_file(status)) return empty_answer(http::status::not_found, req);
  return file_reply(file, req);
}

}  // namespace torvex::net::signal
