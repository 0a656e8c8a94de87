#pragma once
// The static-file service behind the browser test page: maps a request path
// onto a folder, never outside it, and answers with the file, a redirect, a
// byte range or an error.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/beast/http.hpp>

namespace torvex::net::signal {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

// Files go out in pieces of this size.
inline constexpr size_t kFileChunkSize = 65536;

// A request path below the served folder: percent-decoded plain name
// segments ("" and "." dropped), and whether the path ended in "/".
struct FilePath {
  std::vector<std::string> segments;
  bool trailing_slash = false;
  bool operator==(const FilePath&) const = default;
};

// nullopt when the path could leave the folder or cannot name a file: a ".."
// segment, a segment holding "\" or ":" (separator, drive or stream), a NUL,
// text that is not UTF-8, or a path not beginning with "/".
std::optional<FilePath> decode_file_path(std::string_view raw_path);

// Content type by extension (ASCII case ignored); "application/octet-stream"
// for unknown ones.
std::string_view content_type_for(const std::filesystem::path& file);

// A file answer: `header` (status, length, type, dates) followed by
// `length` bytes of `file` from `offset`.
struct FileReply {
  boost::beast::http::response<boost::beast::http::empty_body> header;
  std::ifstream file;
  uint64_t offset = 0;
  uint64_t length = 0;
};

using StaticReply = std::variant<HttpResponse, FileReply>;

// Answers GET and HEAD for `req` from the folder `root`. Other methods get
// 405 with "allow: GET,HEAD".
StaticReply serve_static(const std::filesystem::path& root, const HttpRequest& req);

}  // namespace torvex::net::signal
