#include "dgcm/CDGCM.h"

#include "common/CException.h"

#include <simdjson.h>

#include <charconv>
#include <cmath>
#include <limits>

namespace {

const QString ParseAnswerName = QStringLiteral("CDGCM::ParseAnswer");

[[noreturn]] void FailParse(const char* reason)
{
    throw CException(ParseAnswerName + QLatin1String(reason));
}

// Appends a text as JSON string contents: quote, backslash and control characters
// escaped, everything else copied unchanged.
void AppendJsonContents(QString& out, const QString& text)
{
    static const char hex[] = "0123456789abcdef";
    for (QChar c : text) {
        const char16_t u = c.unicode();
        if (u == u'"') {
            out += QLatin1String("\\\"");
        } else if (u == u'\\') {
            out += QLatin1String("\\\\");
        } else if (u < 0x20) {
            out += QLatin1String("\\u00");
            out += QLatin1Char(hex[u >> 4]);
            out += QLatin1Char(hex[u & 0xF]);
        } else {
            out += c;
        }
    }
}

QString FromView(std::string_view v)
{
    return QString::fromUtf8(v.data(), static_cast<qsizetype>(v.size()));
}

// Plain decimal text of a floating-point value: no fraction part when it is whole,
// otherwise the shortest text that reads back as the same value.
QString DoubleText(double d)
{
    if (std::isfinite(d) && d == std::floor(d)) {
        if (d == 0)
            return QStringLiteral("0");
        return QString::number(d, 'f', 0);
    }
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, d);
    return QString::fromLatin1(buf, r.ptr - buf);
}

// The value text of a JSON value, as the reply fields and data items use it.
QString ValueText(simdjson::dom::element e)
{
    using simdjson::dom::element_type;
    switch (e.type()) {
    case element_type::STRING:
        return FromView(std::string_view(e.get_string().value_unsafe()));
    case element_type::INT64:
        return QString::number(e.get_int64().value_unsafe());
    case element_type::UINT64:
        return QString::number(e.get_uint64().value_unsafe());
    case element_type::DOUBLE:
        return DoubleText(e.get_double().value_unsafe());
    case element_type::BOOL:
        return e.get_bool().value_unsafe() ? QStringLiteral("true") : QStringLiteral("false");
    case element_type::NULL_VALUE:
        return QStringLiteral("null");
    case element_type::ARRAY:
    case element_type::OBJECT:
        return {};
    }
    return {};
}

// The value read as a decimal integer from its JSON text: only a JSON integer
// within the 32-bit signed range qualifies (no fraction, exponent or string).
bool IntegerValue(simdjson::dom::element e, std::int32_t& out)
{
    using simdjson::dom::element_type;
    if (e.type() != element_type::INT64)
        return false;
    const std::int64_t v = e.get_int64().value_unsafe();
    if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
        return false;
    out = static_cast<std::int32_t>(v);
    return true;
}

} // namespace

CDGCM::CDGCM() = default;
CDGCM::~CDGCM() = default;

QString CDGCM::BuildRequestText(std::int32_t id, const QString& category, const QString& command,
                                const Items& items)
{
    QString text;
    text.reserve(96 + category.size() + command.size()
                 + (items ? [&] { qsizetype n = 0; for (const auto& i : *items) n += i.size() + 3; return n; }() : 0));
    text += QLatin1String("{\"type\":\"dgcm\",\"ver\":1,\"id\":");
    text += QString::number(id);
    text += QLatin1String(",\"cat\":\"");
    AppendJsonContents(text, category);
    text += QLatin1String("\",\"cmd\":\"");
    AppendJsonContents(text, command);
    text += QLatin1Char('"');
    if (items) {
        text += QLatin1String(", \"data\":[");
        bool first = true;
        for (const QString& item : *items) {
            if (!first)
                text += QLatin1Char(',');
            first = false;
            text += QLatin1Char('"');
            AppendJsonContents(text, item);
            text += QLatin1Char('"');
        }
        text += QLatin1Char(']');
    }
    text += QLatin1String("}\r\n");
    return text;
}

void CDGCM::SendRequest(const QString& category, const QString& command, const Items& items)
{
    const QString text = BuildRequestText(m_nextId, category, command, items);
    // The id is used up even when sending fails.
    ++m_nextId;
    SendText(text);
}

std::unique_ptr<CDGCM::CDGCM_Reply> CDGCM::SendGetReply(const QString& category, const QString& command,
                                                        const Items& items)
{
    SendRequest(category, command, items);
    auto reply = ParseAnswer(ReceiveText());
    if (reply->Type != QLatin1String("dgcm") || reply->Ver != QLatin1String("1") || reply->Cat != category)
        throw CException(QStringLiteral("CDGCM::SendGetReply: DGCM Reply fails primary validation."));
    return reply;
}

std::unique_ptr<CDGCM::CDGCM_Reply> CDGCM::ParseAnswer(const QString& text)
{
    return ParseAnswer(text.toUtf8());
}

std::unique_ptr<CDGCM::CDGCM_Reply> CDGCM::ParseAnswer(const QByteArray& utf8)
{
    // One parser per thread: parsing allocates its buffers once and reuses them.
    thread_local simdjson::dom::parser parser;
    simdjson::dom::element root;
    simdjson::dom::object object;
    if (parser.parse(utf8.constData(), static_cast<size_t>(utf8.size()), true).get(root)
        || root.get_object().get(object))
        FailParse(": JSON Parser failure.");

    // Members by exact name; with duplicates the first occurrence counts.
    auto member = [&](std::string_view key, simdjson::dom::element& out) {
        for (auto field : object) {
            if (field.key == key) {
                out = field.value;
                return true;
            }
        }
        return false;
    };

    simdjson::dom::element type, ver, id, replyid, cat, cmd, data;
    const bool hasType = member("type", type);
    const bool hasVer = member("ver", ver);
    const bool hasId = member("id", id);
    const bool hasReplyId = member("replyid", replyid);
    const bool hasCat = member("cat", cat);
    const bool hasCmd = member("cmd", cmd);
    const bool hasData = member("data", data);
    if (!hasType || !hasVer || !hasId || !hasCat || !hasCmd)
        FailParse(": Badly formed JSON from controller.");

    auto reply = std::make_unique<CDGCM_Reply>();
    reply->Type = ValueText(type);
    reply->Ver = ValueText(ver);
    if (!IntegerValue(id, reply->Id))
        FailParse(": Could not decode JSON values.");
    if (hasReplyId && !IntegerValue(replyid, reply->ReplyId))
        FailParse(": Could not decode JSON values.");
    reply->Cat = ValueText(cat);
    reply->Cmd = ValueText(cmd);
    if (hasData) {
        if (data.type() != simdjson::dom::element_type::ARRAY)
            FailParse(": Could not decode JSON values.");
        simdjson::dom::array array;
        if (data.get_array().get(array))
            FailParse(": Could not decode JSON values.");
        reply->Data.reserve(static_cast<qsizetype>(array.size()));
        for (simdjson::dom::element item : array)
            reply->Data << ValueText(item);
    }
    return reply;
}
