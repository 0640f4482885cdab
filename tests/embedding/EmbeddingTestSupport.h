#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#include <cstdint>
#include <random>

namespace embedding_test {

// A passphrase of the store's form (400 letters and digits) that is not the build's.
inline QByteArray TestPassphrase()
{
    QByteArray p;
    const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int i = 0; i < 400; ++i)
        p.append(alphabet[(i * 7 + 3) % 62]);
    return p;
}

inline QByteArray RandomBytes(std::size_t size, std::uint32_t seed)
{
    std::mt19937 random(seed);
    QByteArray bytes(static_cast<qsizetype>(size), Qt::Uninitialized);
    for (char& b : bytes)
        b = static_cast<char>(random());
    return bytes;
}

inline void WriteFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        throw std::runtime_error("cannot write " + path.toStdString());
}

inline QByteArray ReadFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

} // namespace embedding_test
