#include "common/DisplayText.h"

#include <QList>
#include <QStringView>


bool IsControlCharacter(char32_t c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F)         // C0, DEL, C1
           || c == 0x061C || c == 0x200E || c == 0x200F // bidirectional marks
           || (c >= 0x202A && c <= 0x202E)              // embeddings and overrides
           || (c >= 0x2066 && c <= 0x2069);             // isolates
}

bool HasControlCharacters(const QString& text)
{
    for (const char32_t c : QStringView(text).toUcs4())
        if (IsControlCharacter(c))
            return true;
    return false;
}


namespace {

void AppendEscape(QString& out, char32_t c)
{
    switch (c) {
    case U'\t': out += QLatin1String("\\t"); return;
    case U'\n': out += QLatin1String("\\n"); return;
    case U'\r': out += QLatin1String("\\r"); return;
    default: break;
    }
    if (c < 0x80)
        out += QStringLiteral("\\x%1").arg(uint(c), 2, 16, QLatin1Char('0'));
    else
        out += QStringLiteral("\\u%1").arg(uint(c), 4, 16, QLatin1Char('0'));
}

QString Visible(const QString& text, bool keepLineBreaks)
{
    if (!HasControlCharacters(text))
        return text;
    const QList<uint> units = QStringView(text).toUcs4();
    QString out;
    out.reserve(text.size() + 16);
    for (qsizetype i = 0; i < units.size(); ++i) {
        const char32_t c = units[i];
        // A line break stays one, as a plain LF: a CR before it would move a
        // terminal's cursor back, or show as a stray character.
        if (keepLineBreaks && c == U'\n') {
            out += QLatin1Char('\n');
            continue;
        }
        if (keepLineBreaks && c == U'\r' && i + 1 < units.size() && units[i + 1] == U'\n') {
            out += QLatin1Char('\n');
            ++i;
            continue;
        }
        if (IsControlCharacter(c))
            AppendEscape(out, c);
        else
            out += QString::fromUcs4(&c, 1);
    }
    return out;
}

} // namespace


QString VisibleLine(const QString& text)
{
    return Visible(text, false);
}

QString VisibleText(const QString& text)
{
    return Visible(text, true);
}

QString HumanBytes(double bytes)
{
    if (bytes < 1024)
        return QStringLiteral("%1 B").arg(static_cast<qint64>(bytes));
    if (bytes < 1024 * 1024)
        return QStringLiteral("%1 KiB").arg(bytes / 1024, 0, 'f', 1);
    if (bytes < 1024.0 * 1024 * 1024)
        return QStringLiteral("%1 MiB").arg(bytes / (1024 * 1024), 0, 'f', 1);
    return QStringLiteral("%1 GiB").arg(bytes / (1024.0 * 1024 * 1024), 0, 'f', 2);
}
