#include "common/log.h"

#include <gtest/gtest.h>

namespace torvex::log {
namespace {

class OnlyWarn : public Backend {
 public:
  explicit OnlyWarn(std::vector<std::string>* out) : out_(out) {}
  bool enabled(Level level, std::string_view) const override { return level <= Level::Warn; }
  void write(Level, std::string_view target, std::string_view message) override {
    out_->push_back(std::string(target) + "|" + std::string(message));
  }

 private:
  std::vector<std::string>* out_;
};

TEST(Log, BackendFilterAndCaptureSeeEvents) {
  std::vector<std::string> written;
  clear_backend();
  ASSERT_TRUE(set_backend(std::make_unique<OnlyWarn>(&written)));
  EXPECT_FALSE(set_backend(std::make_unique<OnlyWarn>(&written)));
  {
    Capture cap;
    TLOG_WARN("t::a", "w {}", 1);
    TLOG_DEBUG("t::a", "d {}", 2);
    EXPECT_EQ(cap.records().size(), 2u);
    EXPECT_EQ(cap.count(Level::Debug, "d 2"), 1u);
  }
  int evaluated = 0;
  TLOG_DEBUG("t::a", "{}", ++evaluated);  // filtered out: arguments not evaluated
  EXPECT_EQ(evaluated, 0);
  EXPECT_EQ(written, (std::vector<std::string>{"t::a|w 1"}));
  clear_backend();
}

}  // namespace
}  // namespace torvex::log
