#pragma once

#include <QList>
#include <QString>

#include <optional>
#include <set>

// Which devices an option applies to: "all", or 1-based numbers and ranges
// ("1,3,5-7").
class SimDeviceSelector
{
public:
    static std::optional<SimDeviceSelector> Parse(const QString& text);
    bool Matches(int device) const { return m_all || m_devices.count(device) != 0; }
    // The highest device number named; 0 for "all".
    int Highest() const { return m_all || m_devices.empty() ? 0 : *m_devices.rbegin(); }

private:
    bool m_all = false;
    std::set<int> m_devices;
};

// One injected misbehaviour, from "--fault SEL:KIND[@CMD][#N][=VALUE]".
struct SimFault
{
    enum class Kind
    {
        // connection faults (#N: the N-th connection to the device)
        Refuse,
        NoHandshake,
        ShortHandshake,
        HandshakeHeader,
        HandshakeLength,
        HandshakeIv,
        LateHandshake,
        // reply faults (@CMD: requests with that command; #N: the N-th of them on a connection)
        NoReply,
        LateReply,
        Drop,
        BadCrc,
        Counter,
        Replay,
        BadHeader,
        FrameLength,
        MalformedJson,
        WrongCmd,
        WrongCat,
        Items,
        Reply,
        Truncate,
        Split,
        Trickle,
        Twice,
        TwiceLate,
        Reset,
        // discovery only
        Empty,
        Flood,
    };

    SimDeviceSelector Devices;
    Kind FaultKind = Kind::NoReply;
    QString Name;       // the kind as written
    QString Command;    // empty: every command
    int Occurrence = 0; // 0: every occurrence
    QString Value;
    qint64 Number = 0; // Value read as a number, for kinds that take one

    bool IsConnectionFault() const { return FaultKind <= Kind::LateHandshake; }

    // Parses one --fault argument; on failure returns nothing and sets error.
    static std::optional<SimFault> Parse(const QString& text, QString& error);
    // The help text describing every kind.
    static QString Help();
};

using SimFaultPlan = QList<SimFault>;
