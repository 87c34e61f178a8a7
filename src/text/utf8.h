// text/utf8.h: decoding UTF-8 one code point at a time, as Quote and the JSON writer need it.
//
// Pure functions; call from any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace mervok::text {

inline constexpr char32_t kRuneError = 0xFFFD;

struct Rune {
  char32_t CodePoint;  // the code point, or kRuneError
  size_t Width;  // bytes consumed: 1 for a byte that starts no valid sequence
};

// The first code point of `s` (which must not be empty). Overlong forms, surrogates, code points past
// U+10FFFF and cut-off sequences give {kRuneError, 1}; a valid encoding of U+FFFD gives {kRuneError, 3}.
Rune DecodeRune(std::string_view s);

// Whether Quote keeps `r` as it is: letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrint(char32_t r);

}  // namespace mervok::text
