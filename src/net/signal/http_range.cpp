#include "net/signal/http_range.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <vector>

#include "common/ascii.h"

namespace torvex::net::signal {
namespace {

// One byte range: "first-last", "first-" or "-suffix".
struct RangeItem {
  std::optional<uint64_t> first;
  std::optional<uint64_t> last;  // for a suffix item: the suffix length
};

std::optional<uint64_t> number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return value;
}

std::optional<RangeItem> parse_item(std::string_view s) {
  auto dash = s.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto head = s.substr(0, dash);
  auto tail = s.substr(dash + 1);
  RangeItem item;
  if (head.empty()) {
    item.last = number(tail);
    if (!item.last) return std::nullopt;
    return item;
  }
  item.first = number(head);
  if (!item.first) return std::nullopt;
  if (!tail.empty()) {
    item.last = number(tail);
    if (!item.last || *item.last < *item.first) return std::nullopt;
  }
  return item;
}

std::optional<ByteRange> resolve(const RangeItem& item, uint64_t size) {
  if (size == 0) return std::nullopt;
  if (!item.first) {
    if (*item.last == 0) return std::nullopt;
    return ByteRange{size - std::min(*item.last, size), size - 1};
  }
  if (*item.first >= size) return std::nullopt;
  uint64_t last = item.last ? std::min(*item.last, size - 1) : size - 1;
  return ByteRange{*item.first, last};
}

}  // namespace

RangeDecision evaluate_range(std::string_view header, uint64_t size) {
  using Kind = RangeDecision::Kind;
  header = trim(header, kHttpWhitespace);
  auto eq = header.find('=');
  if (eq == std::string_view::npos || !equals_ignoring_case(trim(header.substr(0, eq), kHttpWhitespace), "bytes"))
    return {};

  std::vector<RangeItem> items;
  std::string_view list = header.substr(eq + 1);
  while (true) {
    auto comma = list.find(',');
    auto item = trim(list.substr(0, comma), kHttpWhitespace);
    if (!item.empty()) {
      auto parsed = parse_item(item);
      if (!parsed) return {};
      items.push_back(*parsed);
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  if (items.empty()) return {};

  bool any_satisfiable = std::ranges::any_of(items, [&](const RangeItem& s) { return resolve(s, size).has_value(); });
  if (!any_satisfiable) return {Kind::Unsatisfiable, {}};
  // Several ranges would need a multipart answer; the whole file is a valid answer too.
  if (items.size() > 1) return {};
  return {Kind::Partial, *resolve(items.front(), size)};
}

}  // namespace torvex::net::signal
