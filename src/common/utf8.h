// UTF-8: checking, repairing, encoding, and UTF-16 to UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace torvex {

// The well-formed sequence at the start of some bytes: its code point and its
// length in bytes, 0 when the bytes start with none (ill-formed or cut short;
// overlong forms, surrogates and values above U+10FFFF are ill-formed).
struct Utf8Sequence {
  char32_t code_point = 0;
  std::size_t length = 0;
};
Utf8Sequence decode_utf8(std::string_view bytes);

// True when every byte belongs to a well-formed sequence.
bool is_valid_utf8(std::string_view bytes);

// How much of an ill-formed stretch one U+FFFD stands for.
enum class Substitution {
  PerByte,      // each byte that starts no well-formed sequence
  PerSequence,  // a lead byte with the continuation bytes it announces
};

// `bytes` with ill-formed sequences replaced by U+FFFD, for showing them.
std::string lossy_utf8(std::string_view bytes, Substitution substitution = Substitution::PerByte);

// Appends the UTF-8 form of a code point below 0x110000. A surrogate gets the
// three-byte form that is_valid_utf8 rejects.
void append_utf8(std::string& out, char32_t code_point);

// What becomes of a UTF-16 unit that is half of no surrogate pair.
enum class LoneSurrogate {
  Replace,  // U+FFFD, as the system's own conversion does
  Keep,     // its three-byte form, so that is_valid_utf8 tells the text apart
};

std::string utf16_to_utf8(std::u16string_view units, LoneSurrogate lone = LoneSurrogate::Replace);
// Wide text holding UTF-16 units, as the system hands it out; where wchar_t is
// wider, only the low 16 bits of each unit count.
std::string utf16_to_utf8(std::wstring_view units, LoneSurrogate lone = LoneSurrogate::Replace);

}  // namespace torvex
