#include "dgcm/CDGCM.h"

#include "common/Base64.h"
#include "common/CException.h"
#include "common/JsonText.h"

#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

namespace {

const QString ParseAnswerName = QStringLiteral("CDGCM::ParseAnswer");

[[noreturn]] void FailParse(const char* reason)
{
    throw CException(ParseAnswerName + QLatin1String(reason), ErrorKind::BadReply);
}

template <std::size_t N>
char* WriteLiteral(char* o, const char (&text)[N])
{
    std::memcpy(o, text, N - 1);
    return o + (N - 1);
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
    case element_type::STRING: return FromView(std::string_view(e.get_string().value_unsafe()));
    case element_type::INT64: return QString::number(e.get_int64().value_unsafe());
    case element_type::UINT64: return QString::number(e.get_uint64().value_unsafe());
    case element_type::DOUBLE: return DoubleText(e.get_double().value_unsafe());
    case element_type::BOOL: return e.get_bool().value_unsafe() ? QStringLiteral("true") : QStringLiteral("false");
    case element_type::NULL_VALUE: return QStringLiteral("null");
    case element_type::ARRAY:
    case element_type::OBJECT: return {};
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
                              const QByteArrayView* items, qsizetype itemCount, const Chunk* chunk)
{
    // Room for the worst case (every byte escaped to 6); the buffer keeps it for
    // the next request, and the text is cut to its length at the end.
    qsizetype room = 96 + 6 * (category.size() + command.size());
    for (qsizetype i = 0; i < itemCount; ++i)
        room += 6 * items[i].size() + 3;
    if (chunk)
        room += qsizetype(Base64::EncodedSize(chunk->size())) + 3;
    const qsizetype start = out.size();
    out.resize(start + room);
    char* const begin = out.data() + start;
    char* o = WriteLiteral(begin, "{\"type\":\"dgcm\",\"ver\":1,\"id\":");
    o = std::to_chars(o, o + 16, id).ptr;
    o = WriteLiteral(o, ",\"cat\":\"");
    o = WriteJsonStringContents(o, category);
    o = WriteLiteral(o, "\",\"cmd\":\"");
    o = WriteJsonStringContents(o, command);
    *o++ = '"';
    if (itemCount >= 0 || chunk) {
        o = WriteLiteral(o, ", \"data\":[");
        for (qsizetype i = 0; i < itemCount; ++i) {
            if (i)
                *o++ = ',';
            *o++ = '"';
            o = WriteJsonStringContents(o, items[i]);
            *o++ = '"';
        }
        if (chunk) {
            if (itemCount > 0)
                *o++ = ',';
            *o++ = '"';
            // Base64 needs no escaping.
            o += Base64::Encode(chunk->data(), chunk->size(), o);
            *o++ = '"';
        }
        *o++ = ']';
    }
    o = WriteLiteral(o, "}\r\n");
    out.resize(start + (o - begin));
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

QString CDGCM::BuildRequestText(std::int32_t id, const QString& category, const QString& command, const Items& items)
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

namespace {

const char* const PrimaryValidationText = "CDGCM::SendGetReply: DGCM Reply fails primary validation.";

// A parser lent for one reply: parsers are kept once made and lent again, so parsing
// allocates its buffers once per parser and reuses them. (A parser per thread would
// do the same, but a thread-local object with a destructor is not safe where the C++
// runtime runs such destructors after the thread's storage is gone, as mingw-w64's
// does on Windows.)
class LentParser
{
public:
    LentParser()
    {
        std::lock_guard lock(Mutex());
        auto& kept = Kept();
        if (!kept.empty()) {
            m_parser = std::move(kept.back());
            kept.pop_back();
        } else {
            m_parser = std::make_unique<simdjson::dom::parser>();
        }
    }
    ~LentParser()
    {
        std::lock_guard lock(Mutex());
        Kept().push_back(std::move(m_parser));
    }
    LentParser(const LentParser&) = delete;
    LentParser& operator=(const LentParser&) = delete;

    simdjson::dom::parser& Parser() { return *m_parser; }

private:
    static std::mutex& Mutex()
    {
        static std::mutex mutex;
        return mutex;
    }
    static std::vector<std::unique_ptr<simdjson::dom::parser>>& Kept()
    {
        static std::vector<std::unique_ptr<simdjson::dom::parser>> kept;
        return kept;
    }

    std::unique_ptr<simdjson::dom::parser> m_parser;
};

// The members of a reply that the message layer reads, once the reply has passed
// every check of ParseAnswer. The elements live in the lent parser until it parses
// again.
struct ReplyMembers
{
    simdjson::dom::element Type, Ver, Id, ReplyId, Cat, Cmd, Data;
    bool HasReplyId = false;
    bool HasData = false;
    std::int32_t IdValue = 0;
    std::int32_t ReplyIdValue = -1;
};

ReplyMembers ParseMembers(simdjson::dom::parser& parser, QByteArrayView utf8)
{
    simdjson::dom::element root;
    simdjson::dom::object object;
    if (utf8.isEmpty() || parser.parse(utf8.data(), static_cast<size_t>(utf8.size()), true).get(root)
        || root.get_object().get(object))
        FailParse(": JSON Parser failure.");

    // Members by exact name; with duplicates the first occurrence counts.
    ReplyMembers m;
    bool hasType = false, hasVer = false, hasId = false, hasCat = false, hasCmd = false;
    const auto take = [](bool& has, simdjson::dom::element& out, simdjson::dom::element value) {
        if (!has) {
            has = true;
            out = value;
        }
    };
    for (const auto field : object) {
        const std::string_view key = field.key;
        if (key == "type")
            take(hasType, m.Type, field.value);
        else if (key == "ver")
            take(hasVer, m.Ver, field.value);
        else if (key == "id")
            take(hasId, m.Id, field.value);
        else if (key == "replyid")
            take(m.HasReplyId, m.ReplyId, field.value);
        else if (key == "cat")
            take(hasCat, m.Cat, field.value);
        else if (key == "cmd")
            take(hasCmd, m.Cmd, field.value);
        else if (key == "data")
            take(m.HasData, m.Data, field.value);
    }
    if (!hasType || !hasVer || !hasId || !hasCat || !hasCmd)
        FailParse(": Badly formed JSON from controller.");
    if (!IntegerValue(m.Id, m.IdValue) || (m.HasReplyId && !IntegerValue(m.ReplyId, m.ReplyIdValue))
        || (m.HasData && m.Data.type() != simdjson::dom::element_type::ARRAY))
        FailParse(": Could not decode JSON values.");
    return m;
}

// Whether the value text of e (as a reply field gets it) is the UTF-8 text given.
bool ValueTextIs(simdjson::dom::element e, QByteArrayView expected)
{
    if (e.type() == simdjson::dom::element_type::STRING) {
        const std::string_view s = e.get_string().value_unsafe();
        return QByteArrayView(s.data(), static_cast<qsizetype>(s.size())) == expected;
    }
    return ValueText(e).toUtf8() == expected;
}

} // namespace

std::unique_ptr<CDGCM::CDGCM_Reply> CDGCM::SendGetReply(const QString& category, const QString& command,
                                                        const Items& items)
{
    SendRequest(category, command, items);
    auto reply = ParseAnswerUtf8(ReceiveUtf8());
    if (reply->Type != QLatin1String("dgcm") || reply->Ver != QLatin1String("1") || reply->Cat != category)
        throw CException(QLatin1String(PrimaryValidationText), ErrorKind::BadReply);
    return reply;
}

QByteArrayView CDGCM::ExchangeUtf8(QByteArrayView category, QByteArrayView command, const QByteArrayView* items,
                                   qsizetype itemCount, const Chunk* chunk)
{
    m_request.resize(0);
    AppendRequestUtf8(m_request, m_nextId, category, command, items, itemCount, chunk);
    ++m_nextId;
    SendUtf8(m_request);
    return ReceiveUtf8();
}

std::unique_ptr<CDGCM::CDGCM_Reply> CDGCM::SendGetReplyUtf8(QByteArrayView category, QByteArrayView command,
                                                            const QByteArrayView* items, qsizetype itemCount)
{
    auto reply = ParseAnswerUtf8(ExchangeUtf8(category, command, items, itemCount));
    if (reply->Type != QLatin1String("dgcm") || reply->Ver != QLatin1String("1")
        || !QAnyStringView::equal(reply->Cat, QUtf8StringView(category)))
        throw CException(QLatin1String(PrimaryValidationText), ErrorKind::BadReply);
    return reply;
}

bool CDGCM::SendGetReplyCmdIs(QByteArrayView category, QByteArrayView command, const QByteArrayView* items,
                              qsizetype itemCount, QByteArrayView expectedCmd, const Chunk* chunk)
{
    LentParser parser;
    const ReplyMembers m = ParseMembers(parser.Parser(), ExchangeUtf8(category, command, items, itemCount, chunk));
    if (!ValueTextIs(m.Type, "dgcm") || !ValueTextIs(m.Ver, "1") || !ValueTextIs(m.Cat, category))
        throw CException(QLatin1String(PrimaryValidationText), ErrorKind::BadReply);
    return ValueTextIs(m.Cmd, expectedCmd);
}

void CDGCM::SendUtf8(const QByteArray& utf8)
{
    SendText(QString::fromUtf8(utf8));
}

QByteArrayView CDGCM::ReceiveUtf8()
{
    m_reply = ReceiveText().toUtf8();
    return m_reply;
}

std::unique_ptr<CDGCM::CDGCM_Reply> CDGCM::ParseAnswer(const QString& text)
{
    return ParseAnswerUtf8(text.toUtf8());
}

std::unique_ptr<CDGCM::CDGCM_Reply> CDGCM::ParseAnswer(const QByteArray& utf8)
{
    return ParseAnswerUtf8(utf8);
}

std::unique_ptr<CDGCM::CDGCM_Reply> CDGCM::ParseAnswerUtf8(QByteArrayView utf8)
{
    LentParser parser;
    const ReplyMembers m = ParseMembers(parser.Parser(), utf8);
    auto reply = std::make_unique<CDGCM_Reply>();
    reply->Type = ValueText(m.Type);
    reply->Ver = ValueText(m.Ver);
    reply->Id = m.IdValue;
    reply->ReplyId = m.ReplyIdValue;
    reply->Cat = ValueText(m.Cat);
    reply->Cmd = ValueText(m.Cmd);
    if (m.HasData) {
        simdjson::dom::array array;
        if (m.Data.get_array().get(array))
            FailParse(": Could not decode JSON values.");
        reply->Data.reserve(static_cast<qsizetype>(array.size()));
        for (simdjson::dom::element item : array)
            reply->Data << ValueText(item);
    }
    return reply;
}
