#pragma once

// Shared pieces of the fuzz targets: the input as Qt bytes, a scratch file for the
// readers that take a path, and quiet Qt warnings (decoders warn on every damaged
// picture, which would bury libFuzzer's own output).

#include "device/FrameCodec.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>

namespace fuzz {

// A property of the code under test that an input broke: reported and aborted, so
// libFuzzer keeps the input.
[[noreturn]] void Fail(const char* what);
inline void Check(bool condition, const char* what)
{
    if (!condition)
        Fail(what);
}

// The input without a copy; valid while libFuzzer's buffer is.
inline QByteArray Bytes(const std::uint8_t* data, std::size_t size)
{
    return QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
}

// Writes the bytes to this process's scratch file with the given suffix (".png"...)
// and returns its path. The file is rewritten for every input. Aborts when it cannot
// be written: the target could not test anything.
QString ScratchFile(const std::uint8_t* data, std::size_t size, const QString& suffix = {});

// A scratch folder of this process, removed at exit.
const QString& ScratchFolder();

// The channel key of the channel_frame target and its seeds (not the build's key).
inline FrameCodec::KeyParts ChannelKey()
{
    FrameCodec::KeyParts key;
    for (std::size_t i = 0; i < key.Base.size(); ++i)
        key.Base[i] = static_cast<std::uint8_t>(0x30 + i);
    for (std::size_t i = 0; i < key.Modifier.size(); ++i)
        key.Modifier[i] = static_cast<std::uint8_t>(0xA0 ^ i);
    return key;
}

// Passphrase of the firmware store in the targets and seeds (not the build's).
inline QByteArray StorePassphrase()
{
    return QByteArray("fuzz passphrase");
}

// Drops Qt's warnings; call from LLVMFuzzerInitialize.
void QuietQt();

} // namespace fuzz
