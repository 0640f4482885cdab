#include "device/CConversions.h"

#include "common/CException.h"

namespace {

const char HexDigits[] = "0123456789ABCDEF";

} // namespace

int CConversions::HexDigitValue(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9')
        return u - u'0';
    if (u >= u'A' && u <= u'F')
        return u - u'A' + 10;
    if (u >= u'a' && u <= u'f')
        return u - u'a' + 10;
    return -1;
}

QString CConversions::SerialNumberToText(std::uint32_t value)
{
    if (value == NoSerialNumber)
        return QStringLiteral("None");
    QString text;
    text.reserve(11);
    // Takes the top byte first: 0x0012AB34 gives "00", then ":12", ":AB" and ":34".
    for (int shift = 24; shift >= 0; shift -= 8) {
        const unsigned byte = (value >> shift) & 0xFF;
        if (shift != 24)
            text += QLatin1Char(':');
        text += QLatin1Char(HexDigits[byte >> 4]);
        text += QLatin1Char(HexDigits[byte & 0xF]);
    }
    return text;
}

std::uint32_t CConversions::TextToSerialNumber(const QString& text)
{
    if (text.size() != 11)
        throw CException(QStringLiteral("CConversions: Serial number has incorrect length."), ErrorKind::BadReply);
    // Digits at positions 0-1, 3-4, 6-7 and 9-10; the separators are not examined.
    static const int digitPositions[] = {0, 1, 3, 4, 6, 7, 9, 10};
    std::uint32_t value = 0;
    for (int pos : digitPositions) {
        const int digit = HexDigitValue(text[pos]);
        if (digit < 0)
            throw CException(QStringLiteral("CConversions: Serial number conversion failed."), ErrorKind::BadReply);
        value = (value << 4) | static_cast<std::uint32_t>(digit);
    }
    return value;
}

QString CConversions::BytesToHexText(const std::uint8_t* bytes, std::size_t count)
{
    QString text;
    text.reserve(static_cast<qsizetype>(count * 2));
    for (std::size_t i = 0; i < count; ++i) {
        text += QLatin1Char(HexDigits[bytes[i] >> 4]);
        text += QLatin1Char(HexDigits[bytes[i] & 0xF]);
    }
    return text;
}
