#include "dgcm/CDGCM.h"

#include "common/CException.h"

#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <cmath>
#include <limits>

namespace {

const QString ParseAnswerName = QStringLiteral("CDGCM::ParseAnswer");

[[noreturn]] void FailParse(const char* reason)
{
    throw CException(ParseAnswerName + QLatin1String(reason));
}

// True when one of the 8 bytes is a quote, a backslash or below 0x20.
inline bool NeedsEscape(std::uint64_t x)
{
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    constexpr std::uint64_t highs = 0x8080808080808080ull;
    const std::uint64_t quote = x ^ (ones * '"');
    const std::uint64_t backslash = x ^ (ones * '\\');
    return (((x - ones * 0x20) & ~x) | ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash)) & highs;
}

// Appends UTF-8 text as JSON string contents: quote, backslash and control
// characters escaped, every other byte copied. Bytes of multi-byte UTF-8 sequences
// are all 0x80 or above, so escaping byte by byte equals escaping by character.
// Runs without escapes (a file chunk's Base64 text) are found 8 bytes at a time.
void AppendJsonContents(QByteArray& out, QByteArrayView text)
{
    static const char hex[] = "0123456789abcdef";
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p < end) {
        const char* run = p;
        for (;;) {
            while (end - p >= 8) {
                std::uint64_t word;
                std::memcpy(&word, p, 8);
                if (NeedsEscape(word))
                    break;
                p += 8;
            }
            const char* const stop = std::min(end, p + 8);
            while (p < stop && static_cast<unsigned char>(*p) >= 0x20 && *p != '"' && *p != '\\')
                ++p;
            if (p < stop || p == end)
                break;
        }
        out.append(run, p - run);
        if (p == end)
            break;
        const auto u = static_cast<unsigned char>(*p++);
        if (u == '"') {
            out.append("\\\"", 2);
        } else if (u == '\\') {
            out.append("\\\\", 2);
        } else {
            const char escape[6] = {'\\', 'u', '0', '0', hex[u >> 4], hex[u & 0xF]};
            out.append(escape, 6);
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

void CDGCM::AppendRequestUtf8(QByteArray& out, std::int32_t id, QByteArrayView category, QByteArrayView command,
                              const QByteArrayView* items, qsizetype itemCount)
{
    qsizetype size = 96 + category.size() + command.size();
    for (qsizetype i = 0; i < itemCount; ++i)
        size += items[i].size() + 3;
    out.reserve(out.size() + size);
    out.append("{\"type\":\"dgcm\",\"ver\":1,\"id\":");
    char digits[16];
    const auto r = std::to_chars(digits, digits + sizeof digits, id);
    out.append(digits, r.ptr - digits);
    out.append(",\"cat\":\"");
    AppendJsonContents(out, category);
    out.append("\",\"cmd\":\"");
    AppendJsonContents(out, command);
    out.append('"');
    if (itemCount >= 0) {
        out.append(", \"data\":[");
        for (qsizetype i = 0; i < itemCount; ++i) {
            if (i)
                out.append(',');
            out.append('"');
            AppendJsonContents(out, items[i]);
            out.append('"');
        }
        out.append(']');
    }
    out.append("}\r\n");
}

namespace {

void AppendRequest(QByteArray& out, std::int32_t id, const QString& category, const QString& command,
                   const CDGCM::Items& items)
{
    const QByteArray cat = category.toUtf8();
    const QByteArray cmd = command.toUtf8();
    QList<QByteArray> utf8Items;
    QList<QByteArrayView> views;
    if (items) {
        utf8Items.reserve(items->size());
        views.reserve(items->size());
        for (const QString& item : *items)
            views << utf8Items.emplace_back(item.toUtf8());
    }
    CDGCM::AppendRequestUtf8(out, id, cat, cmd, views.constData(), items ? views.size() : -1);
}

} // namespace

QString CDGCM::BuildRequestText(std::int32_t id, const QString& category, const QString& command,
                                const Items& items)
{
    QByteArray utf8;
    AppendRequest(utf8, id, category, command, items);
    return QString::fromUtf8(utf8);
}

void CDGCM::SendRequest(const QString& category, const QString& command, const Items& items)
{
    m_request.resize(0); // keeps the buffer for the next request
    AppendRequest(m_request, m_nextId, category, command, items);
    // The id is used up even when sending fails.
    ++m_nextId;
    SendUtf8(m_request);
}

std::unique_ptr<CDGCM::CDGCM_Reply> CDGCM::SendGetReply(const QString& category, const QString& command,
                                                        const Items& items)
{
    SendRequest(category, command, items);
    auto reply = ParseAnswer(ReceiveUtf8());
    if (reply->Type != QLatin1String("dgcm") || reply->Ver != QLatin1String("1") || reply->Cat != category)
        throw CException(QStringLiteral("CDGCM::SendGetReply: DGCM Reply fails primary validation."));
    return reply;
}

std::unique_ptr<CDGCM::CDGCM_Reply> CDGCM::SendGetReplyUtf8(QByteArrayView category, QByteArrayView command,
                                                            const QByteArrayView* items, qsizetype itemCount)
{
    m_request.resize(0);
    AppendRequestUtf8(m_request, m_nextId, category, command, items, itemCount);
    ++m_nextId;
    SendUtf8(m_request);
    auto reply = ParseAnswer(ReceiveUtf8());
    if (reply->Type != QLatin1String("dgcm") || reply->Ver != QLatin1String("1")
        || !QAnyStringView::equal(reply->Cat, QUtf8StringView(category)))
        throw CException(QStringLiteral("CDGCM::SendGetReply: DGCM Reply fails primary validation."));
    return reply;
}

void CDGCM::SendUtf8(const QByteArray& utf8)
{
    SendText(QString::fromUtf8(utf8));
}

QByteArray CDGCM::ReceiveUtf8()
{
    return ReceiveText().toUtf8();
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
