#include "common/hresult.h"

#include <gtest/gtest.h>

namespace torvex {
namespace {

TEST(HResult, CauseTextHasSystemMessageAndCode) {
  EXPECT_EQ(hresult_error(E_FAIL).message(), "Unspecified error (0x80004005)");
  EXPECT_EQ(hresult_error(E_INVALIDARG).message(), "The parameter is incorrect. (0x80070057)");
  EXPECT_EQ(hresult_error(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)).message(), "Access is denied. (0x80070005)");
}

TEST(HResult, UnknownCodeShowsCodeAlone) {
  EXPECT_EQ(hresult_error(static_cast<HRESULT>(0x80ABCDEF)).message(), "(0x80ABCDEF)");
}

TEST(HResult, ContextWrapsCause) {
  Error e = hr_error("D3D11CreateDevice (hardware)", E_NOINTERFACE);
  EXPECT_EQ(e.chain(), "D3D11CreateDevice (hardware): No such interface supported (0x80004002)");
}

TEST(HResult, GuidText) {
  constexpr GUID g = winshim::parse_guid("6d4ab8a0-0e3b-4f5c-9a1d-00aa00bb00cc");
  EXPECT_EQ(guid_text(g), "6D4AB8A0-0E3B-4F5C-9A1D-00AA00BB00CC");
}

TEST(HResult, Utf8ToUtf16) { EXPECT_EQ(utf8_to_utf16("\xC3\xA9"), std::wstring(1, 0xE9)); }

}  // namespace
}  // namespace torvex
