#include "CliText.h"

#include <QList>
#include <QStringView>

namespace cli {

bool IsControlCharacter(char32_t c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F)   // C0, DEL, C1
        || c == 0x061C || c == 0x200E || c == 0x200F // bidirectional marks
        || (c >= 0x202A && c <= 0x202E)              // embeddings and overrides
        || (c >= 0x2066 && c <= 0x2069);             // isolates
}

bool HasControlCharacters(const QString& text)
{
    // UCS-4 joins surrogate pairs, so the test sees whole code points.
    for (const char32_t c : QStringView(text).toUcs4())
        if (IsControlCharacter(c))
            return true;
    return false;
}

} // namespace cli
