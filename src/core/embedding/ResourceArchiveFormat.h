#pragma once

// Layout constants of the resource archive shared by its reader and its writer
// (docs/resource-archive.md). All integers are little-endian.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ResourceArchiveFormat {

inline constexpr char Magic[8] = {'Z', 'E', 'L', 'K', 'R', 'S', 'R', 'C'};
inline constexpr std::uint32_t FormatVersion = 1;

// Footer: magic[8], format version u32, entry count u32, archive start u64,
// table offset u64, table size u64, table CRC-32 u32, reserved u32 (0).
inline constexpr std::size_t FooterSize = 48;
// Table record: type u16, language u16, name length u16 (code units), reserved u16 (0),
// data offset u64, data size u64, then the name as UTF-16LE.
inline constexpr std::size_t RecordFixedSize = 24;

inline constexpr std::size_t MaxNameLength = 1024; // UTF-16 code units
inline constexpr std::uint32_t MaxEntries = 65536;
inline constexpr std::uint64_t MaxTableSize = MaxEntries * (RecordFixedSize + 2 * MaxNameLength);

inline std::uint16_t Get16(const unsigned char* p)
{
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

inline std::uint32_t Get32(const unsigned char* p)
{
    return static_cast<std::uint32_t>(Get16(p)) | (static_cast<std::uint32_t>(Get16(p + 2)) << 16);
}

inline std::uint64_t Get64(const unsigned char* p)
{
    return static_cast<std::uint64_t>(Get32(p)) | (static_cast<std::uint64_t>(Get32(p + 4)) << 32);
}

inline void Put16(unsigned char* p, std::uint16_t v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

inline void Put32(unsigned char* p, std::uint32_t v)
{
    Put16(p, static_cast<std::uint16_t>(v));
    Put16(p + 2, static_cast<std::uint16_t>(v >> 16));
}

inline void Put64(unsigned char* p, std::uint64_t v)
{
    Put32(p, static_cast<std::uint32_t>(v));
    Put32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

} // namespace ResourceArchiveFormat
