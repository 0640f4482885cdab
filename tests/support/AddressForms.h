#pragma once

// Texts that lenient address readers (inet_aton, QHostAddress) take for a given IPv4
// address, while the system's one rule (common/Ipv4Address.h) refuses every one of
// them: each path that takes an address is tested with these, to show that nothing
// reaches the address they seem to name.

#include <QString>
#include <QStringList>

namespace addressforms {

// a.b.c.d with d from 8 to 99, so that its octal form differs from its decimal one.
inline QStringList LenientFormsOf(const QString& address)
{
    const QStringList parts = address.split(QLatin1Char('.'));
    const quint32 a = parts.value(0).toUInt(), b = parts.value(1).toUInt(), c = parts.value(2).toUInt(),
                  d = parts.value(3).toUInt();
    const QString head = QStringLiteral("%1.%2.%3.").arg(a).arg(b).arg(c);
    return {
        head + QStringLiteral("0%1").arg(d, 0, 8),                          // octal: 010 is 8
        head + QStringLiteral("0%1").arg(d),                                // a leading zero
        QStringLiteral("%1.%2.%3").arg(a).arg(b).arg(c << 8 | d),           // a.b.(c*256+d)
        QStringLiteral("%1.%2").arg(a).arg(b << 16 | c << 8 | d),           // a.(b*65536+c*256+d)
        QStringLiteral("0x%1.%2.%3.%4").arg(a, 0, 16).arg(b).arg(c).arg(d), // hexadecimal
        QStringLiteral(" ") + address,                                      // blanks
        address + QStringLiteral(" "),
        address + QStringLiteral("\n"),
        QStringLiteral("+") + address, // a sign
        address + QStringLiteral("."), // a trailing dot
    };
}

} // namespace addressforms
