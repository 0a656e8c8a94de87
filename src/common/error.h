// Error values with a context text and a chain of causes.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace torvex {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  const std::string& message() const { return message_; }
  // The next error down the chain, or null.
  const Error* cause() const { return cause_.get(); }

  // A new error with `outer` as its message and this one as its cause.
  Error context(std::string outer) const& { return Error(std::move(outer), *this); }
  Error context(std::string outer) && { return Error(std::move(outer), std::move(*this)); }

  // Message and every cause, outermost first, joined with ": " (the {:#} form).
  std::string chain() const;
  // The final report of a failed run: "Error: ...", then "Caused by:" and
  // the causes (numbered when there are two or more), ending in a line end.
  std::string report() const;

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }

}  // namespace torvex

// {} is the message alone, {:#} the message with its causes.
template <>
struct fmt::formatter<torvex::Error> {
  bool alternate = false;
  constexpr auto parse(format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '#') {
      alternate = true;
      ++it;
    }
    if (it != ctx.end() && *it != '}') throw fmt::format_error("invalid format for torvex::Error");
    return it;
  }
  template <class Ctx>
  auto format(const torvex::Error& e, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", alternate ? e.chain() : e.message());
  }
};
