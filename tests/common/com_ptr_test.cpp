#include "common/com_ptr.h"

#include <gtest/gtest.h>

#include "winshim/com.h"

struct ITestA : IUnknown {
  virtual int a() = 0;
};
WINSHIM_INTERFACE(ITestA, IUnknown, "11111111-2222-3333-4444-555555555555");
struct ITestB : ITestA {
  virtual int b() = 0;
};
WINSHIM_INTERFACE(ITestB, ITestA, "11111111-2222-3333-4444-666666666666");
struct ITestC : IUnknown {
  virtual int c() = 0;
};
WINSHIM_INTERFACE(ITestC, IUnknown, "11111111-2222-3333-4444-777777777777");

namespace {

int g_destroyed = 0;

class Thing : public winshim::ComObject<Thing, ITestB> {
 public:
  ~Thing() override { ++g_destroyed; }
  int a() override { return 1; }
  int b() override { return 2; }
};

TEST(ComPtr, QueryWalksInheritanceAndCountsReferences) {
  g_destroyed = 0;
  {
    auto p = torvex::ComPtr<ITestB>::attach(winshim::make_com<Thing>());
    torvex::ComPtr<ITestA> a;
    ASSERT_EQ(p.query(a), S_OK);
    EXPECT_EQ(a->a(), 1);
    torvex::ComPtr<IUnknown> u;
    EXPECT_EQ(p.query(u), S_OK);
    torvex::ComPtr<ITestC> c;
    EXPECT_EQ(p.query(c), E_NOINTERFACE);
    EXPECT_FALSE(c);
    auto copy = p;
    EXPECT_EQ(static_cast<Thing*>(copy.get())->ref_count(), 4u);
  }
  EXPECT_EQ(g_destroyed, 1);
}

TEST(ComPtr, PutReleasesPreviousAndIidPpvArgsWorks) {
  g_destroyed = 0;
  auto p = torvex::ComPtr<ITestB>::attach(winshim::make_com<Thing>());
  ITestA* raw = nullptr;
  ASSERT_EQ(p->QueryInterface(IID_PPV_ARGS(&raw)), S_OK);
  auto a = torvex::ComPtr<ITestA>::attach(raw);
  *a.put() = nullptr;  // releases the held reference
  p.reset();
  EXPECT_EQ(g_destroyed, 1);
}

}  // namespace
