#include "common/JsonText.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <cstdint>
#include <cstring>

namespace {

// True when one of the 8 bytes is a quote, a backslash or below 0x20.
inline bool NeedsEscape(std::uint64_t x)
{
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    constexpr std::uint64_t highs = 0x8080808080808080ull;
    const std::uint64_t quote = x ^ (ones * '"');
    const std::uint64_t backslash = x ^ (ones * '\\');
    return (((x - ones * 0x20) & ~x) | ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash)) & highs;
}

inline bool IsPlain(char c)
{
    return static_cast<unsigned char>(c) >= 0x20 && c != '"' && c != '\\';
}

// The first byte at or after p that needs an escape, or end. Long runs without
// escapes (a file chunk's Base64 text) are scanned 16 or 8 bytes at a time.
const char* SkipPlain(const char* p, const char* const end)
{
#ifdef __SSE2__
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i control = _mm_set1_epi8(0x1f);
    while (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                         _mm_cmpeq_epi8(_mm_min_epu8(v, control), v)); // v <= 0x1f
        if (const int mask = _mm_movemask_epi8(hit))
            return p + __builtin_ctz(static_cast<unsigned>(mask));
        p += 16;
    }
#endif
    while (end - p >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        if (NeedsEscape(word))
            break;
        p += 8;
    }
    while (p < end && IsPlain(*p))
        ++p;
    return p;
}

} // namespace

char* WriteJsonStringContents(char* o, QByteArrayView text)
{
    static const char hex[] = "0123456789abcdef";
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p < end) {
        const char* const run = p;
        p = SkipPlain(p, end);
        std::memcpy(o, run, size_t(p - run));
        o += p - run;
        if (p == end)
            break;
        const auto u = static_cast<unsigned char>(*p++);
        *o++ = '\\';
        if (u == '"' || u == '\\') {
            *o++ = char(u);
        } else {
            const char escape[5] = {'u', '0', '0', hex[u >> 4], hex[u & 0xF]};
            std::memcpy(o, escape, 5);
            o += 5;
        }
    }
    return o;
}


char* WriteJsonString(char* o, QByteArrayView text)
{
    *o++ = '"';
    o = WriteJsonStringContents(o, text);
    *o++ = '"';
    return o;
}

void AppendJsonString(QByteArray& out, QByteArrayView text)
{
    const qsizetype start = out.size();
    out.resize(start + 6 * text.size() + 2);
    out.resize(WriteJsonString(out.data() + start, text) - out.constData());
}
