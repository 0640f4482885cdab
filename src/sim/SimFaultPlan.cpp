#include "SimFaultPlan.h"

#include <QStringList>

namespace {

struct KindInfo
{
    const char* name;
    SimFault::Kind kind;
    enum
    {
        NoValue,
        Text,
        Number
    } value;
    const char* help;
};

const KindInfo Kinds[] = {
    {"refuse", SimFault::Kind::Refuse, KindInfo::NoValue, "the device does not listen: connections are refused"},
    {"no-handshake", SimFault::Kind::NoHandshake, KindInfo::NoValue,
     "close the connection at once, before any handshake byte"},
    {"short-handshake", SimFault::Kind::ShortHandshake, KindInfo::Number,
     "=B: send only the first B handshake bytes, then close"},
    {"handshake-header", SimFault::Kind::HandshakeHeader, KindInfo::NoValue, "the handshake begins 01 04 00 01"},
    {"handshake-length", SimFault::Kind::HandshakeLength, KindInfo::NoValue, "the handshake's length field is 23"},
    {"handshake-iv", SimFault::Kind::HandshakeIv, KindInfo::NoValue, "the connection IV's last byte is 1"},
    {"late-handshake", SimFault::Kind::LateHandshake, KindInfo::Number, "=MS: send the handshake MS milliseconds late"},
    {"no-reply", SimFault::Kind::NoReply, KindInfo::NoValue, "send no reply; the connection stays open"},
    {"late-reply", SimFault::Kind::LateReply, KindInfo::Number, "=MS: send the reply MS milliseconds late"},
    {"drop", SimFault::Kind::Drop, KindInfo::NoValue, "close the connection instead of replying"},
    {"bad-crc", SimFault::Kind::BadCrc, KindInfo::NoValue,
     "flip one bit of the reply's encrypted body (its check fails)"},
    {"counter", SimFault::Kind::Counter, KindInfo::Number,
     "=N: the reply frame carries counter N; later ones count on"},
    {"replay", SimFault::Kind::Replay, KindInfo::NoValue, "the reply frame repeats the counter of the previous reply"},
    {"bad-header", SimFault::Kind::BadHeader, KindInfo::NoValue, "the reply frame begins 01 02 00 03"},
    {"frame-length", SimFault::Kind::FrameLength, KindInfo::Number,
     "=L: a reply frame of L bytes, length field L: the message padded\n"
     "                         with blanks where L leaves room, otherwise a body of L-24 bytes\n"
     "                         that fails the check (L <= 24: the header alone); of a longer\n"
     "                         frame only the first 65536 bytes are sent"},
    {"malformed-json", SimFault::Kind::MalformedJson, KindInfo::NoValue, "the reply text is not JSON"},
    {"wrong-cmd", SimFault::Kind::WrongCmd, KindInfo::Text, "=TEXT: the reply's cmd is TEXT"},
    {"wrong-cat", SimFault::Kind::WrongCat, KindInfo::Text, "=TEXT: the reply's cat is TEXT"},
    {"items", SimFault::Kind::Items, KindInfo::Number, "=N: the reply has N data items (cut, or padded with \"x\")"},
    {"reply", SimFault::Kind::Reply, KindInfo::Text, "=TEXT: send TEXT (rest of the argument) as the reply"},
    {"truncate", SimFault::Kind::Truncate, KindInfo::Number,
     "=B: send only the first B bytes of the reply frame; the connection stays open"},
    {"split", SimFault::Kind::Split, KindInfo::Number,
     "=B: send the first B bytes of the reply frame, the rest 50 ms later"},
    {"trickle", SimFault::Kind::Trickle, KindInfo::Number, "=MS: send the reply frame one byte every MS milliseconds"},
    {"twice", SimFault::Kind::Twice, KindInfo::NoValue,
     "send the answer twice (channel: a second frame with the next counter,\n"
     "                         both in one write)"},
    {"twice-late", SimFault::Kind::TwiceLate, KindInfo::NoValue,
     "send the answer again when the next request on the connection has come,\n"
     "                         in one write just before its reply (a duplicate that arrives late)"},
    {"reset", SimFault::Kind::Reset, KindInfo::NoValue,
     "send the reply, then reset the connection (TCP RST), as a device that restarts"},
    {"empty", SimFault::Kind::Empty, KindInfo::NoValue, "discovery: send an empty datagram as the answer"},
    {"flood", SimFault::Kind::Flood, KindInfo::Number,
     "=N: discovery: send the answer N times (at most 1000000), a flood of answers"},
};

} // namespace

// Accepts exactly "all", or a comma-separated list in which each part is a number or a range:
// "1,3,5-7" gives 1, 3, 5, 6 and 7. Overlaps merge in the set. An empty part fails the number
// conversion, so "1,,3" and an empty text are rejected.
std::optional<SimDeviceSelector> SimDeviceSelector::Parse(const QString& text)
{
    SimDeviceSelector s;
    if (text == QLatin1String("all")) {
        s.m_all = true;
        return s;
    }
    for (const QString& part : text.split(u',')) {
        const qsizetype dash = part.indexOf(u'-');
        bool ok1 = false, ok2 = false;
        const int from = (dash < 0 ? part : part.left(dash)).toInt(&ok1);
        const int to = dash < 0 ? from : part.mid(dash + 1).toInt(&ok2);
        // ok2 counts only when there is a dash, because a single number leaves it false. The tests
        // on from and to come before the subtraction, which therefore cannot overflow. The limit
        // bounds what one range can insert: 1-100001 passes, 1-100002 does not.
        if (!ok1 || (dash >= 0 && !ok2) || from < 1 || to < from || to - from > 100000)
            return std::nullopt;
        for (int d = from; d <= to; ++d)
            s.m_devices.insert(d);
    }
    return s;
}

// Traced on "2:late-reply@info#3=500": selector "2", value "500", occurrence 3, command "info",
// and the name "late-reply", whose kind takes a number, so Number becomes 500.
std::optional<SimFault> SimFault::Parse(const QString& text, QString& error)
{
    error.clear();
    const qsizetype colon = text.indexOf(u':');
    if (colon < 0) {
        error = QStringLiteral("expected SEL:KIND[@CMD][#N][=VALUE]");
        return std::nullopt;
    }
    SimFault f;
    const auto devices = SimDeviceSelector::Parse(text.left(colon));
    if (!devices) {
        error = QStringLiteral("bad device selector \"%1\"").arg(text.left(colon));
        return std::nullopt;
    }
    f.Devices = *devices;

    // The value is cut off first, at the first "=", so that it may itself contain "#", "@", ":" or
    // more "=" signs, as a JSON reply text can.
    QString rest = text.mid(colon + 1);
    const qsizetype eq = rest.indexOf(u'=');
    // Kept apart from f.Value, because "=" with nothing after it still counts as a value given; a
    // text kind accepts that, a number kind fails to convert it.
    bool hasValue = eq >= 0;
    if (hasValue) {
        f.Value = rest.mid(eq + 1);
        rest = rest.left(eq);
    }
    // The occurrence is cut before the command, so it has to come after it: in "#3@info" the text
    // "3@info" is no number and is rejected. Zero is refused too, as it stands for every
    // occurrence.
    const qsizetype hash = rest.indexOf(u'#');
    if (hash >= 0) {
        bool ok = false;
        f.Occurrence = rest.mid(hash + 1).toInt(&ok);
        if (!ok || f.Occurrence < 1) {
            error = QStringLiteral("bad occurrence in \"%1\"").arg(text);
            return std::nullopt;
        }
        rest = rest.left(hash);
    }
    const qsizetype at = rest.indexOf(u'@');
    if (at >= 0) {
        f.Command = rest.mid(at + 1);
        rest = rest.left(at);
        // An empty Command means every command, so a bare "@" must not pass as one.
        if (f.Command.isEmpty()) {
            error = QStringLiteral("empty command in \"%1\"").arg(text);
            return std::nullopt;
        }
    }
    f.Name = rest;
    for (const KindInfo& k : Kinds) {
        if (rest != QLatin1String(k.name))
            continue;
        f.FaultKind = k.kind;
        if (k.value == KindInfo::NoValue && hasValue) {
            error = QStringLiteral("fault \"%1\" takes no value").arg(rest);
            return std::nullopt;
        }
        if (k.value != KindInfo::NoValue && !hasValue) {
            error = QStringLiteral("fault \"%1\" needs =VALUE").arg(rest);
            return std::nullopt;
        }
        if (k.value == KindInfo::Number) {
            bool ok = false;
            f.Number = f.Value.toLongLong(&ok);
            if (!ok || f.Number < 0 || f.Number > 0xFFFFFFFFll) {
                error = QStringLiteral("fault \"%1\" needs a number from 0 to 4294967295").arg(rest);
                return std::nullopt;
            }
        }
        // Zero passes the general number check above, so flood needs its own lower bound as well
        // as a smaller upper one.
        if (f.FaultKind == Kind::Flood && (f.Number < 1 || f.Number > 1000000)) {
            error = QStringLiteral("fault \"flood\" needs a number from 1 to 1000000");
            return std::nullopt;
        }
        if (f.IsConnectionFault() && !f.Command.isEmpty()) {
            error = QStringLiteral("fault \"%1\" concerns connections, not commands").arg(rest);
            return std::nullopt;
        }
        // SimNetwork::Listen creates no server for a device with this fault, so there are no
        // connections to count.
        if (f.FaultKind == Kind::Refuse && f.Occurrence) {
            error = QStringLiteral("fault \"refuse\" takes no occurrence");
            return std::nullopt;
        }
        return f;
    }
    error = QStringLiteral("unknown fault \"%1\"").arg(rest);
    return std::nullopt;
}

// Names are padded to 20 columns, so descriptions start at column 25 (4 + 20 + 1 characters before
// them); the continuation lines in the table are indented to match.
QString SimFault::Help()
{
    QString text;
    for (const KindInfo& k : Kinds) {
        QString name = QLatin1String(k.name);
        if (k.kind == Kind::NoReply)
            text += QStringLiteral("  Reply faults (@CMD: only requests with that command; #N: only the N-th of\n"
                                   "  them on each connection, or to the device in discovery; in discovery only\n"
                                   "  no-reply, late-reply, wrong-cmd, wrong-cat, items, malformed-json, reply,\n"
                                   "  twice, empty and flood apply):\n");
        text += QStringLiteral("    %1 %2\n").arg(name, -20).arg(QLatin1String(k.help));
    }
    return QStringLiteral("  Connection faults (#N: only the N-th connection to the device):\n") + text;
}
