#pragma once

#include <QString>

#include <array>
#include <cstddef>
#include <cstdint>

// SHA-256 of a byte block (32 bytes).
std::array<std::uint8_t, 32> Sha256(const void* bytes, std::size_t count);

// The answer to a device's unlock challenge: SHA-256 of the unlock secret followed
// by the 4 salt bytes, as 64 upper-case hex digits. The salt text must be exactly 8
// hexadecimal digits (either case); anything else is refused with
// "CZelk::Unlock: Salt has wrong length.".
QString UnlockResponse(const std::uint8_t* secret, std::size_t secretSize, const QString& salt);
