// libFuzzer target: the HTTP request path of the file service. The input is
// a request target, a "Range" value and an "If-Range" value, one per line
// (what follows is ignored); they go through the target split, the path
// decoder, the range evaluation and the file service on a small folder.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz/check.h"
#include "net/signal/http_range.h"
#include "net/signal/http_target.h"
#include "net/signal/static_files.h"

namespace fs = std::filesystem;
namespace http = boost::beast::http;
namespace sig = torvex::net::signal;
using torvex::fuzz::check;

namespace {

constexpr uint64_t kTextSize = 100;

void write_file(const fs::path& p, uint64_t size) {
  std::ofstream out(p, std::ios::binary);
  out << std::string(size, 'x');
}

// index.html, a.txt (kTextSize bytes), empty.js, sub/index.html, sub/b.css.
const fs::path& folder() {
  static const fs::path root = [] {
    fs::path r = fs::temp_directory_path() / ("torvex-fuzz-http-" + std::to_string(::getpid()));
    fs::create_directories(r / "sub");
    write_file(r / "index.html", 10);
    write_file(r / "a.txt", kTextSize);
    write_file(r / "empty.js", 0);
    write_file(r / "sub" / "index.html", 20);
    write_file(r / "sub" / "b.css", 30);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(root, ec);
    });
    return r;
  }();
  return root;
}

std::string_view next_line(std::string_view& rest) {
  const auto nl = rest.find('\n');
  const std::string_view line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
  return line;
}

bool within(std::string_view part, std::string_view whole) {
  return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

void check_range(std::string_view header) {
  for (uint64_t size : {uint64_t{0}, uint64_t{1}, kTextSize, UINT64_MAX}) {
    const auto d = sig::evaluate_range(header, size);
    if (d.kind == sig::RangeDecision::Kind::Partial) {
      check(d.range.first <= d.range.last && d.range.last < size);
    }
    if (size == 0) check(d.kind != sig::RangeDecision::Kind::Partial);
  }
}

void check_path(std::string_view path) {
  const auto decoded = sig::decode_file_path(path);
  if (!decoded) return;
  for (const auto& s : decoded->segments) {
    check(!s.empty() && s != "." && s != "..");
    check(s.find_first_of(std::string_view("/\\:\0", 4)) == std::string::npos);
  }
}

void check_serve(std::string_view target, std::string_view range, std::string_view if_range, bool head) {
  sig::HttpRequest req{head ? http::verb::head : http::verb::get, sig::to_boost(target), 11};
  if (!range.empty()) req.set(http::field::range, sig::to_boost(range));
  if (!if_range.empty()) req.set(http::field::if_range, sig::to_boost(if_range));
  auto reply = sig::serve_static(folder(), req);
  if (auto* file = std::get_if<sig::FileReply>(&reply)) {
    check(file->file.is_open());
    check(file->offset + file->length <= kTextSize || file->offset == 0);
    if (file->header.result() == http::status::partial_content) {
      check(file->length > 0 && file->offset + file->length <= kTextSize);
    }
    return;
  }
  const auto status = std::get<sig::HttpResponse>(reply).result();
  check(status == http::status::not_found || status == http::status::temporary_redirect ||
        status == http::status::range_not_satisfiable || status == http::status::not_modified);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string_view target = next_line(rest);
  const std::string_view range = next_line(rest);
  const std::string_view if_range = next_line(rest);

  const auto split = sig::split_target(target);
  check(split.path.empty() || split.path.front() == '/');
  check(within(split.query, target));
  check_path(split.path);
  check_path(target);
  check_range(range);
  check_serve(target, range, if_range, size % 2 == 1);
  return 0;
}
