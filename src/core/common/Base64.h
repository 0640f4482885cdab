#pragma once

#include <cstddef>
#include <cstdint>

// Base64 of RFC 4648 (alphabet A-Z a-z 0-9 + /, "=" padding, no line breaks), as
// file chunks travel to a device. Whole 24-byte blocks go through AVX2 where the
// processor has it; the rest, and processors without it, take a plain loop.
namespace Base64 {

// Characters of the text of n bytes.
constexpr std::size_t EncodedSize(std::size_t n)
{
    return (n + 2) / 3 * 4;
}

// Room Decode needs for a text of n characters: the fast path stores whole
// 32-byte blocks, 8 bytes past the 24 it fills.
constexpr std::size_t DecodeBufferSize(std::size_t n)
{
    return n / 4 * 3 + 8;
}

// Writes the text of the n bytes to out (EncodedSize(n) characters, no terminator)
// and returns its length.
std::size_t Encode(const std::uint8_t* in, std::size_t n, char* out);

// Decodes a padded text: a multiple of 4 characters from the alphabet, with "="
// only as the last one or two. Returns the number of bytes written to out, or -1
// when the text is not such Base64.
std::ptrdiff_t Decode(const char* in, std::size_t n, std::uint8_t* out);

} // namespace Base64
