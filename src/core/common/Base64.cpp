#include "common/Base64.h"

#include <array>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define ZELK_BASE64_AVX2 1
#endif

namespace Base64 {

namespace {

constexpr char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Character to its 6-bit value; 0xFF for every character outside the alphabet.
constexpr std::array<std::uint8_t, 256> MakeValues()
{
    std::array<std::uint8_t, 256> values{};
    for (auto& v : values)
        v = 0xFF;
    for (int i = 0; i < 64; ++i)
        values[static_cast<unsigned char>(Alphabet[i])] = static_cast<std::uint8_t>(i);
    return values;
}
constexpr std::array<std::uint8_t, 256> Values = MakeValues();

#ifdef ZELK_BASE64_AVX2

bool HasAvx2()
{
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}

// 24 bytes to 32 characters per step while 28 bytes can be loaded (two 16-byte
// loads, 12 bytes apart). Advances in, n and out past what it did.
__attribute__((target("avx2"))) void EncodeBlocks(const std::uint8_t*& in, std::size_t& n, char*& out)
{
    // Each 32-bit lane gets the bytes b1 b0 b2 b1 of its 3 input bytes, so the four
    // 6-bit fields can be moved into place by two 16-bit multiplies.
    const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10, //
                                            1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
    // Added to an index to give its character, chosen by the index's range.
    const __m256i offsets = _mm256_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                             '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0,
                                             'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                             '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
    while (n >= 28) {
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
        const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 12));
        const __m256i v = _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1), spread);
        const __m256i ac =
            _mm256_mulhi_epu16(_mm256_and_si256(v, _mm256_set1_epi32(0x0fc0fc00)), _mm256_set1_epi32(0x04000040));
        const __m256i bd =
            _mm256_mullo_epi16(_mm256_and_si256(v, _mm256_set1_epi32(0x003f03f0)), _mm256_set1_epi32(0x01000010));
        const __m256i indices = _mm256_or_si256(ac, bd);
        // 0..25 select entry 13, 26..51 entry 0, 52..63 entries 1..12.
        __m256i select = _mm256_subs_epu8(indices, _mm256_set1_epi8(51));
        select = _mm256_or_si256(
            select, _mm256_and_si256(_mm256_cmpgt_epi8(_mm256_set1_epi8(26), indices), _mm256_set1_epi8(13)));
        const __m256i text = _mm256_add_epi8(_mm256_shuffle_epi8(offsets, select), indices);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), text);
        in += 24;
        n -= 24;
        out += 32;
    }
}

// 32 characters to 24 bytes per step (32 bytes stored). Returns false at a block
// holding a character outside the alphabet.
__attribute__((target("avx2"))) bool DecodeBlocks(const char*& in, std::size_t& n, std::uint8_t*& out)
{
    // A character is valid when its low-nibble class and high-nibble class share
    // no bit.
    const __m256i lowClass = _mm256_setr_epi8(
        0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A, //
        0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
    const __m256i highClass = _mm256_setr_epi8(
        0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, //
        0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
    // Added to a character to give its value, by its high nibble ('/' one lower).
    const __m256i roll = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, //
                                          0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m256i mask2F = _mm256_set1_epi8(0x2F);
    const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, //
                                          2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    while (n >= 32) {
        __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
        const __m256i highNibbles = _mm256_and_si256(_mm256_srli_epi32(v, 4), mask2F);
        const __m256i lowNibbles = _mm256_and_si256(v, mask2F);
        if (!_mm256_testz_si256(_mm256_shuffle_epi8(lowClass, lowNibbles), _mm256_shuffle_epi8(highClass, highNibbles)))
            return false;
        const __m256i slash = _mm256_cmpeq_epi8(v, mask2F);
        v = _mm256_add_epi8(v, _mm256_shuffle_epi8(roll, _mm256_add_epi8(slash, highNibbles)));
        // Four 6-bit values to 24 bits per 32-bit lane, then the 3 bytes of each
        // lane in order, 12 per 128-bit half, the halves joined.
        v = _mm256_maddubs_epi16(v, _mm256_set1_epi32(0x01400140));
        v = _mm256_madd_epi16(v, _mm256_set1_epi32(0x00011000));
        v = _mm256_shuffle_epi8(v, pack);
        v = _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, -1, -1));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), v);
        in += 32;
        n -= 32;
        out += 24;
    }
    return true;
}

#endif

} // namespace

std::size_t Encode(const std::uint8_t* in, std::size_t n, char* out)
{
    char* const start = out;
#ifdef ZELK_BASE64_AVX2
    if (n >= 28 && HasAvx2())
        EncodeBlocks(in, n, out);
#endif
    for (; n >= 3; n -= 3, in += 3, out += 4) {
        const std::uint32_t v = (std::uint32_t(in[0]) << 16) | (std::uint32_t(in[1]) << 8) | in[2];
        out[0] = Alphabet[v >> 18];
        out[1] = Alphabet[(v >> 12) & 63];
        out[2] = Alphabet[(v >> 6) & 63];
        out[3] = Alphabet[v & 63];
    }
    if (n > 0) {
        const std::uint32_t v = (std::uint32_t(in[0]) << 16) | (n == 2 ? std::uint32_t(in[1]) << 8 : 0);
        out[0] = Alphabet[v >> 18];
        out[1] = Alphabet[(v >> 12) & 63];
        out[2] = n == 2 ? Alphabet[(v >> 6) & 63] : '=';
        out[3] = '=';
        out += 4;
    }
    return static_cast<std::size_t>(out - start);
}

std::ptrdiff_t Decode(const char* in, std::size_t n, std::uint8_t* out)
{
    if (n % 4 != 0)
        return -1;
    if (n == 0)
        return 0;
    std::uint8_t* const start = out;
    // Every quad but the last is four alphabet characters.
    std::size_t body = n - 4;
#ifdef ZELK_BASE64_AVX2
    if (body >= 32 && HasAvx2() && !DecodeBlocks(in, body, out))
        return -1;
#endif
    for (; body > 0; body -= 4, in += 4, out += 3) {
        const std::uint32_t a = Values[static_cast<unsigned char>(in[0])];
        const std::uint32_t b = Values[static_cast<unsigned char>(in[1])];
        const std::uint32_t c = Values[static_cast<unsigned char>(in[2])];
        const std::uint32_t d = Values[static_cast<unsigned char>(in[3])];
        if ((a | b | c | d) & 0x80)
            return -1;
        const std::uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
        out[0] = std::uint8_t(v >> 16);
        out[1] = std::uint8_t(v >> 8);
        out[2] = std::uint8_t(v);
    }
    // The last quad: "xxxx", "xxx=" or "xx==".
    const std::uint32_t a = Values[static_cast<unsigned char>(in[0])];
    const std::uint32_t b = Values[static_cast<unsigned char>(in[1])];
    const bool pad2 = in[2] == '=';
    const bool pad3 = in[3] == '=';
    const std::uint32_t c = pad2 ? 0 : Values[static_cast<unsigned char>(in[2])];
    const std::uint32_t d = pad3 ? 0 : Values[static_cast<unsigned char>(in[3])];
    if (((a | b | c | d) & 0x80) || (pad2 && !pad3))
        return -1;
    const std::uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
    *out++ = std::uint8_t(v >> 16);
    if (!pad2)
        *out++ = std::uint8_t(v >> 8);
    if (!pad3)
        *out++ = std::uint8_t(v);
    return out - start;
}

} // namespace Base64
