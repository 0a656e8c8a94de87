#include "common/hresult.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace torvex {
namespace {

// A call that hands back an object: its HRESULT and whether the object came.
TEST(HResultCheck, FailureThenMissingObject) {
  static int object = 0;
  struct Case {
    const char* name;
    HRESULT hr;
    const void* object;
    const char* null_message;          // nullptr: none given
    std::optional<std::string> chain;  // nullopt: success
    bool has_cause;
  };
  const Case cases[] = {
      {"success with the object", S_OK, &object, nullptr, std::nullopt, false},
      {"S_FALSE is a success", S_FALSE, &object, nullptr, std::nullopt, false},
      {"success with the object, null message unused", S_OK, &object, "null thing", std::nullopt, false},
      {"failure with an object anyway", E_FAIL, &object, nullptr, "CreateThing: Unspecified error (0x80004005)", true},
      {"failure without the object", E_INVALIDARG, nullptr, nullptr,
       "CreateThing: The parameter is incorrect. (0x80070057)", true},
      {"a failure wins over the null message", E_FAIL, nullptr, "null thing",
       "CreateThing: Unspecified error (0x80004005)", true},
      {"success without the object is E_POINTER", S_OK, nullptr, nullptr, "CreateThing: Invalid pointer (0x80004003)",
       true},
      {"S_FALSE without the object is E_POINTER", S_FALSE, nullptr, nullptr,
       "CreateThing: Invalid pointer (0x80004003)", true},
      {"success without the object, plain null message", S_OK, nullptr, "null thing", "null thing", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.null_message ? hr_check("CreateThing", c.hr, c.object, c.null_message)
                            : hr_check("CreateThing", c.hr, c.object);
    ASSERT_EQ(r.has_value(), !c.chain.has_value());
    if (!c.chain) continue;
    EXPECT_EQ(r.error().chain(), *c.chain);
    EXPECT_EQ(r.error().cause() != nullptr, c.has_cause);
  }
}

}  // namespace
}  // namespace torvex
