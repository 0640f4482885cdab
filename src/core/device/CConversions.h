#pragma once

#include <QString>

#include <cstddef>
#include <cstdint>

// Conversions between the textual forms of device identifiers and the values the
// system works with. Stateless; any thread may call them.
class CConversions
{
public:
    // 0xFFFFFFFF means "no serial number".
    static constexpr std::uint32_t NoSerialNumber = 0xFFFFFFFFu;

    // "None" for NoSerialNumber, otherwise "00:12:AB:34" (upper-case, MSB first).
    static QString SerialNumberToText(std::uint32_t value);
    // Exactly 11 characters: four pairs of hex digits (either case) with any
    // separator characters between them. Raises CException on a bad text.
    static std::uint32_t TextToSerialNumber(const QString& text);
    // The value of one hexadecimal digit (0-9, a-f, A-F), or -1 for any other character.
    static int HexDigitValue(QChar c);
    // Two upper-case hex digits per byte, high nibble first, no separators.
    static QString BytesToHexText(const std::uint8_t* bytes, std::size_t count);
};
