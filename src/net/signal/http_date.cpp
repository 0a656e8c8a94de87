#include "net/signal/http_date.h"

#include <array>

#include <fmt/format.h>

namespace torvex::net::signal {
namespace {

using namespace std::chrono;

constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A small cursor over the text; every reader consumes on success only.
class Reader {
 public:
  explicit Reader(std::string_view text) : rest_(text) {}

  bool done() const { return rest_.empty(); }

  bool literal(std::string_view s) {
    if (!rest_.starts_with(s)) return false;
    rest_.remove_prefix(s.size());
    return true;
  }

  // Exactly `width` decimal digits.
  std::optional<int> digits(size_t width) {
    if (rest_.size() < width) return std::nullopt;
    int value = 0;
    for (size_t i = 0; i < width; ++i) {
      char c = rest_[i];
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    rest_.remove_prefix(width);
    return value;
  }

  template <size_t N>
  std::optional<int> one_of(const std::array<std::string_view, N>& names) {
    for (size_t i = 0; i < N; ++i) {
      if (literal(names[i])) return static_cast<int>(i);
    }
    return std::nullopt;
  }

 private:
  std::string_view rest_;
};

struct Fields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

std::optional<Fields> time_of_day(Reader& r, Fields f) {
  auto h = r.digits(2);
  if (!h || !r.literal(":")) return std::nullopt;
  auto m = r.digits(2);
  if (!m || !r.literal(":")) return std::nullopt;
  auto s = r.digits(2);
  if (!s) return std::nullopt;
  f.hour = *h;
  f.minute = *m;
  f.second = *s;
  return f;
}

std::optional<sys_seconds> to_time(const Fields& f) {
  // A leap second (60) is allowed by the grammar; it cannot be represented.
  if (f.hour > 23 || f.minute > 59 || f.second > 60) return std::nullopt;
  year_month_day date{year{f.year}, month{static_cast<unsigned>(f.month + 1)}, day{static_cast<unsigned>(f.day)}};
  if (!date.ok()) return std::nullopt;
  return sys_days{date} + hours{f.hour} + minutes{f.minute} + seconds{std::min(f.second, 59)};
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<sys_seconds> imf_fixdate(std::string_view text) {
  Reader r(text);
  Fields f;
  if (!r.one_of(kDays) || !r.literal(", ")) return std::nullopt;
  auto d = r.digits(2);
  if (!d || !r.literal(" ")) return std::nullopt;
  auto m = r.one_of(kMonths);
  if (!m || !r.literal(" ")) return std::nullopt;
  auto y = r.digits(4);
  if (!y || !r.literal(" ")) return std::nullopt;
  f.day = *d;
  f.month = *m;
  f.year = *y;
  auto full = time_of_day(r, f);
  if (!full || !r.literal(" GMT") || !r.done()) return std::nullopt;
  return to_time(*full);
}

// A two-digit year more than 50 years ahead of now belongs to the past century.
int expand_two_digit_year(int yy) {
  int this_year = static_cast<int>(year_month_day{floor<days>(system_clock::now())}.year());
  int candidate = this_year - this_year % 100 + yy;
  if (candidate > this_year + 50) candidate -= 100;
  return candidate;
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
std::optional<sys_seconds> rfc850_date(std::string_view text) {
  Reader r(text);
  Fields f;
  if (!r.one_of(kLongDays) || !r.literal(", ")) return std::nullopt;
  auto d = r.digits(2);
  if (!d || !r.literal("-")) return std::nullopt;
  auto m = r.one_of(kMonths);
  if (!m || !r.literal("-")) return std::nullopt;
  auto y = r.digits(2);
  if (!y || !r.literal(" ")) return std::nullopt;
  f.day = *d;
  f.month = *m;
  f.year = expand_two_digit_year(*y);
  auto full = time_of_day(r, f);
  if (!full || !r.literal(" GMT") || !r.done()) return std::nullopt;
  return to_time(*full);
}

// "Sun Nov  6 08:49:37 1994"
std::optional<sys_seconds> asctime_date(std::string_view text) {
  Reader r(text);
  Fields f;
  if (!r.one_of(kDays) || !r.literal(" ")) return std::nullopt;
  auto m = r.one_of(kMonths);
  if (!m || !r.literal(" ")) return std::nullopt;
  std::optional<int> d = r.literal(" ") ? r.digits(1) : r.digits(2);
  if (!d || !r.literal(" ")) return std::nullopt;
  f.day = *d;
  f.month = *m;
  auto with_time = time_of_day(r, f);
  if (!with_time || !r.literal(" ")) return std::nullopt;
  auto y = r.digits(4);
  if (!y || !r.done()) return std::nullopt;
  with_time->year = *y;
  return to_time(*with_time);
}

}  // namespace

std::string format_http_date(sys_seconds time) {
  const auto day_point = floor<days>(time);
  const year_month_day date{day_point};
  const hh_mm_ss clock{time - day_point};
  const weekday wd{day_point};
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[wd.c_encoding()],
                     static_cast<unsigned>(date.day()), kMonths[static_cast<unsigned>(date.month()) - 1],
                     static_cast<int>(date.year()), clock.hours().count(), clock.minutes().count(),
                     clock.seconds().count());
}

std::optional<sys_seconds> parse_http_date(std::string_view text) {
  if (auto t = imf_fixdate(text)) return t;
  if (auto t = rfc850_date(text)) return t;
  return asctime_date(text);
}

}  // namespace torvex::net::signal
