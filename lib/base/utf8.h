#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace base {

// Decodes the UTF-8 sequence at the start of `text` into `codePoint` and returns
// its length in bytes (1 for ASCII). Returns 0 when `text` is empty or does not
// start with a valid sequence: a stray continuation byte, a sequence cut short,
// an overlong form, a surrogate or a code point above U+10FFFF.
std::size_t DecodeUtf8(std::string_view text, std::uint32_t& codePoint);

}  // namespace base
