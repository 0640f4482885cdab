#include "dgcm/CDGCM.h"
#include "ErrorText.h"

#include "common/CException.h"

#include <gtest/gtest.h>

#include <deque>

namespace {

// A transport that records what is sent and replays scripted replies.
class FakeTransport : public CDGCM
{
public:
    QStringList sent;
    std::deque<QString> replies;
    // Makes SendText throw before it records anything.
    bool failSend = false;

protected:
    void SendText(const QString& text) override
    {
        if (failSend)
            throw CTransportError("send failed");
        sent << text;
    }
    QString ReceiveText() override
    {
        // An empty queue gives an empty text, which the parser then refuses like other replies
        // that are not JSON.
        if (replies.empty())
            return {};
        QString r = replies.front();
        replies.pop_front();
        return r;
    }
};

TEST(DgcmRequest, TextsAndIds)
{
    FakeTransport t;
    t.SendRequest("discovery", "find_all");
    t.SendRequest("discovery", "identify_ip_start", QStringList{"192.168.1.20"});
    // An empty list is not the same as no list: it writes an empty data array, while the calls
    // without a list write no data key.
    t.SendRequest("system", "x", QStringList{});
    t.SendRequest("system", "file_transfer", QStringList{"a", "1", "2"});
    ASSERT_EQ(t.sent.size(), 4);
    EXPECT_EQ(t.sent[0], "{\"type\":\"dgcm\",\"ver\":1,\"id\":1,\"cat\":\"discovery\",\"cmd\":\"find_all\"}\r\n");
    EXPECT_EQ(t.sent[0].size(), 67);
    EXPECT_EQ(t.sent[1], "{\"type\":\"dgcm\",\"ver\":1,\"id\":2,\"cat\":\"discovery\",\"cmd\":\"identify_ip_start\", "
                         "\"data\":[\"192.168.1.20\"]}\r\n");
    EXPECT_TRUE(t.sent[2].endsWith(", \"data\":[]}\r\n"));
    EXPECT_TRUE(t.sent[3].endsWith("\"cmd\":\"file_transfer\", \"data\":[\"a\",\"1\",\"2\"]}\r\n"));
    // Ids start at 1 and go up by one for each request, so 5 comes after four.
    EXPECT_EQ(t.NextId(), 5);
}

TEST(DgcmRequest, EscapesQuoteBackslashAndControlCharacters)
{
    const QString text =
        CDGCM::BuildRequestText(7, "c\"at", "c\\md", QStringList{QString("a\nb\x01") + QChar(0x1F) + "é"});
    EXPECT_EQ(text, QString("{\"type\":\"dgcm\",\"ver\":1,\"id\":7,\"cat\":\"c\\\"at\",\"cmd\":\"c\\\\md\", "
                            "\"data\":[\"a\\u000ab\\u0001\\u001fé\"]}\r\n"));
    // What we escape must read back as the original through the reply parser.
    auto r = CDGCM::ParseAnswer(
        QString("{\"type\":\"a\\u000ab\\u0001\\u001fé\",\"ver\":1,\"id\":1,\"cat\":\"\",\"cmd\":\"\"}"));
    EXPECT_EQ(r->Type, QString("a\nb\x01") + QChar(0x1F) + "é");
}

TEST(DgcmRequest, FailedSendUsesUpItsId)
{
    FakeTransport t;
    t.failSend = true;
    EXPECT_THROW(t.SendRequest("discovery", "find_all"), CTransportError);
    t.failSend = false;
    t.SendRequest("discovery", "find_all");
    // The failed request was never recorded, so the first entry is the second request; id 1 is
    // gone and not reused.
    EXPECT_TRUE(t.sent[0].contains("\"id\":2,"));
}

TEST(DgcmParse, FullReply)
{
    auto r =
        CDGCM::ParseAnswer(QString("{\"type\":\"dgcm\",\"ver\":1,\"id\":9,\"cat\":\"system\",\"cmd\":\"ok\"}\r\n"));
    EXPECT_EQ(r->Type, "dgcm");
    EXPECT_EQ(r->Ver, "1");
    EXPECT_EQ(r->Id, 9);
    EXPECT_EQ(r->ReplyId, -1);
    EXPECT_EQ(r->Cat, "system");
    EXPECT_EQ(r->Cmd, "ok");
    EXPECT_TRUE(r->Data.isEmpty());
}

TEST(DgcmParse, ValueTextsDuplicatesAndReplyId)
{
    auto r = CDGCM::ParseAnswer(
        QString("{\"type\":\"dgcm\",\"type\":\"other\",\"ver\":1e0,\"id\":-5,\"replyid\":2147483647,\"cat\":\"s\","
                "\"cmd\":\"c\","
                "\"extra\":{},\"data\":[1,\"a\",true,null,[2],{\"k\":1},1.0,2.5,-7,false,\"\\u00e9\\\"\"]}"));
    EXPECT_EQ(r->Type, "dgcm");
    EXPECT_EQ(r->Ver, "1");
    EXPECT_EQ(r->Id, -5);
    EXPECT_EQ(r->ReplyId, 2147483647);
    EXPECT_EQ(r->Data, (QStringList{"1", "a", "true", "null", "", "", "1", "2.5", "-7", "false", "é\""}));
}

TEST(DgcmParse, FailureTexts)
{
    struct Case
    {
        const char* text;
        const char* reason;
    };
    const Case cases[] = {
        {"", ": JSON Parser failure."},
        {"   \r\n", ": JSON Parser failure."},
        {"[1,2]", ": JSON Parser failure."},
        {"\"x\"", ": JSON Parser failure."},
        {"{\"type\":\"dgcm\",\"ver\":1,\"id\":1,\"cat\":\"s\",\"cmd\":\"c\"} x", ": JSON Parser failure."},
        {"{\"type\":\"dgcm\",\"ver\":1,\"id\":1,\"cat\":\"s\",\"cmd\":\"c\"}{}", ": JSON Parser failure."},
        {"{\"type\":\"dgcm\",\"ver\":1,\"id\":1,\"cat\":\"s\",\"cmd\":\"c\"", ": JSON Parser failure."},
        {"{\"type\":\"dgcm\",\"ver\":1,\"id\":1,\"cat\":\"s\"}", ": Badly formed JSON from controller."},
        {"{\"type\":\"dgcm\",\"ver\":1,\"cat\":\"s\",\"cmd\":\"c\"}", ": Badly formed JSON from controller."},
        {"{\"Type\":\"dgcm\",\"ver\":1,\"id\":1,\"cat\":\"s\",\"cmd\":\"c\"}", ": Badly formed JSON from controller."},
        {"{\"type\":\"dgcm\",\"ver\":1,\"id\":\"5\",\"cat\":\"s\",\"cmd\":\"c\"}", ": Could not decode JSON values."},
        {"{\"type\":\"dgcm\",\"ver\":1,\"id\":5.0,\"cat\":\"s\",\"cmd\":\"c\"}", ": Could not decode JSON values."},
        {"{\"type\":\"dgcm\",\"ver\":1,\"id\":1e2,\"cat\":\"s\",\"cmd\":\"c\"}", ": Could not decode JSON values."},
        {"{\"type\":\"dgcm\",\"ver\":1,\"id\":2147483648,\"cat\":\"s\",\"cmd\":\"c\"}",
         ": Could not decode JSON values."},
        {"{\"type\":\"dgcm\",\"ver\":1,\"id\":1,\"replyid\":null,\"cat\":\"s\",\"cmd\":\"c\"}",
         ": Could not decode JSON values."},
        {"{\"type\":\"dgcm\",\"ver\":1,\"id\":1,\"cat\":\"s\",\"cmd\":\"c\",\"data\":\"a\"}",
         ": Could not decode JSON values."},
        {"{\"type\":\"dgcm\",\"ver\":1,\"id\":1,\"cat\":\"s\",\"cmd\":\"c\",\"data\":null}",
         ": Could not decode JSON values."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ErrorOf([&] { CDGCM::ParseAnswer(QString::fromUtf8(c.text)); }),
                  QString("CDGCM::ParseAnswer") + c.reason)
            << c.text;
    // A NUL inside the text is not JSON.
    EXPECT_EQ(ErrorOf([] {
                  CDGCM::ParseAnswer(
                      QByteArray("{\"type\":\"d\",\"ver\":1,\"id\":1,\"cat\":\"s\",\"cmd\":\"c\"}\0", 49));
              }),
              "CDGCM::ParseAnswer: JSON Parser failure.");
}

TEST(DgcmSendGetReply, PrimaryValidation)
{
    struct Case
    {
        const char* reply;
        bool ok;
    };
    const Case cases[] = {
        {"{\"type\":\"dgcm\",\"ver\":\"1\",\"id\":77,\"cat\":\"system\",\"cmd\":\"ok\"}", true},
        {"{\"type\":\"dgcm\",\"ver\":1.0,\"id\":1,\"cat\":\"system\",\"cmd\":\"ok\"}", true},
        {"{\"type\":\"dgcm\",\"ver\":2,\"id\":1,\"cat\":\"system\",\"cmd\":\"ok\"}", false},
        {"{\"type\":\"DGCM\",\"ver\":1,\"id\":1,\"cat\":\"system\",\"cmd\":\"ok\"}", false},
        {"{\"type\":\"dgcm\",\"ver\":1,\"id\":1,\"cat\":\"System\",\"cmd\":\"ok\"}", false},
    };
    for (const Case& c : cases) {
        FakeTransport t;
        t.replies.push_back(QString::fromUtf8(c.reply));
        const QString error = ErrorOf([&] { t.SendGetReply("system", "ok_please"); });
        EXPECT_EQ(error,
                  c.ok ? QString("<no error>") : QString("CDGCM::SendGetReply: DGCM Reply fails primary validation."))
            << c.reply;
    }
    // No reply at all is an empty text, which is no JSON.
    FakeTransport t;
    EXPECT_EQ(ErrorOf([&] { t.SendGetReply("system", "x"); }), "CDGCM::ParseAnswer: JSON Parser failure.");
}

// The byte-level path used for file chunks must send the same text, use up ids the
// same way and validate the same as the text path.
TEST(DgcmSendGetReply, ByteLevelPathMatchesTextPath)
{
    class BytePath : public FakeTransport
    {
    public:
        using CDGCM::SendGetReplyCmdIs;
        using CDGCM::SendGetReplyUtf8;
    };
    const QByteArray name = QString("na\"mé").toUtf8();
    const QByteArrayView items[] = {name, "1", "2", "QUJD"};
    BytePath bytes;
    FakeTransport text;
    // The reply names the category system, so the second round fails validation on both paths. Its
    // request was sent all the same and still used up an id.
    for (const char* cat : {"system", "System"}) {
        const QString reply = "{\"type\":\"dgcm\",\"ver\":1,\"id\":4,\"cat\":\"system\",\"cmd\":\"ok\"}\r\n";
        bytes.replies.push_back(reply);
        text.replies.push_back(reply);
        const QString byteError = ErrorOf([&] { bytes.SendGetReplyUtf8(cat, "file_transfer", items, 4); });
        const QString textError = ErrorOf([&] {
            text.SendGetReply(cat, "file_transfer", QStringList{"na\"mé", "1", "2", "QUJD"});
        });
        EXPECT_EQ(byteError, textError) << cat;
    }
    bytes.replies.push_back("x");
    // A null list with count -1 means no data key at all, matching SendRequest without a list
    // below.
    EXPECT_EQ(ErrorOf([&] { bytes.SendGetReplyUtf8("system", "presult", nullptr, -1); }),
              "CDGCM::ParseAnswer: JSON Parser failure.");
    text.SendRequest("system", "presult");
    EXPECT_EQ(bytes.sent, text.sent);
    EXPECT_EQ(bytes.sent[0], "{\"type\":\"dgcm\",\"ver\":1,\"id\":1,\"cat\":\"system\",\"cmd\":\"file_transfer\", "
                             "\"data\":[\"na\\\"mé\",\"1\",\"2\",\"QUJD\"]}\r\n");
    // Three requests, two of them ending in an error, have used ids 1 to 3.
    EXPECT_EQ(bytes.NextId(), 4);
}

// The check a file chunk's reply gets (Cmd only, no reply record) must fail, pass
// and answer exactly as the full parse and primary validation would; its request
// carries the chunk's Base64 text as the last item.
TEST(DgcmSendGetReply, CmdCheckMatchesTheFullPath)
{
    class BytePath : public FakeTransport
    {
    public:
        using CDGCM::SendGetReplyCmdIs;
    };
    const char* const replies[] = {
        R"({"type":"dgcm","ver":1,"id":4,"cat":"system","cmd":"ok"})",
        R"({"type":"dgcm","ver":"1","id":4,"replyid":2,"cat":"system","cmd":"ok","data":[1,[2]]})",
        R"({"type":"dgcm","ver":1.0,"id":4,"cat":"system","cmd":"nak"})",
        R"({"cmd":"ok","cat":"system","id":-7,"ver":1,"type":"dgcm","cmd":"nak"})",
        R"({"type":"dgcm","ver":1,"id":4,"cat":"system","cmd":true})",
        R"({"type":"dgcm","ver":1,"id":4,"cat":"system","cmd":"o\u006b"})",
        R"({"type":"dgcm","ver":2,"id":4,"cat":"system","cmd":"ok"})",
        R"({"type":"dgcm","ver":1,"id":4,"cat":"System","cmd":"ok"})",
        R"({"type":"dgcm","ver":1,"id":4,"cat":"system"})",
        R"({"type":"dgcm","ver":1,"id":"4","cat":"system","cmd":"ok"})",
        R"({"type":"dgcm","ver":1,"id":4,"replyid":1.5,"cat":"system","cmd":"ok"})",
        R"({"type":"dgcm","ver":1,"id":4,"cat":"system","cmd":"ok","data":"a"})",
        R"({"type":"dgcm","ver":1,"id":4,"cat":"system","cmd":"ok"} x)",
        R"([1])",
        "",
    };
    // Five bytes make one full group and a remainder of two: 41 42 43 gives QUJD and 44 FF gives
    // RP8=, together the last item that the full path sends below.
    const std::uint8_t bytes[] = {'A', 'B', 'C', 'D', 0xFF};
    const CDGCM::Chunk chunk(bytes, sizeof bytes);
    const QByteArrayView items[] = {"name", "3", "9"};
    for (const char* reply : replies) {
        for (const char* expected : {"ok", "nak", "true"}) {
            BytePath fast;
            FakeTransport full;
            fast.replies.push_back(QString::fromUtf8(reply));
            full.replies.push_back(QString::fromUtf8(reply));
            bool is = false;
            const QString fastError =
                ErrorOf([&] { is = fast.SendGetReplyCmdIs("system", "file_transfer", items, 3, expected, &chunk); });
            QString cmd;
            const QString fullError = ErrorOf([&] {
                cmd = full.SendGetReply("system", "file_transfer", QStringList{"name", "3", "9", "QUJDRP8="})->Cmd;
            });
            EXPECT_EQ(fastError, fullError) << reply;
            // After an error cmd is still empty and there is no answer to check, so the two are
            // compared only when the full path went through.
            if (fullError == "<no error>") {
                EXPECT_EQ(is, cmd == QLatin1String(expected)) << reply << " " << expected;
            }
            EXPECT_EQ(fast.sent, full.sent);
        }
    }
}

// Escaping scans long texts a word at a time: an escape at any position, in any
// word, must still be found.
TEST(DgcmRequest, EscapesAtEveryPosition)
{
    const auto reference = [](const QByteArray& text) {
        QByteArray out;
        for (char c : text) {
            const auto u = static_cast<unsigned char>(c);
            if (c == '"' || c == '\\')
                out += QByteArray("\\") + c;
            else if (u < 0x20)
                out += QByteArray("\\u00") + QByteArray::number(u, 16).rightJustified(2, '0');
            else
                out += c;
        }
        return out;
    };
    for (char special : {'"', '\\', '\0', '\x1f', '\n'}) {
        for (int length : {1, 7, 8, 9, 16, 31, 33}) {
            for (int at = 0; at < length; ++at) {
                QByteArray item(length, 'A');
                for (int i = 0; i < length; ++i)
                    item[i] = char("AZaz09+/\xc3\xa9~ "[i % 12]);
                item[at] = special;
                QByteArray out;
                const QByteArrayView items[] = {item};
                CDGCM::AppendRequestUtf8(out, 1, "c", "d", items, 1);
                const QByteArray expected =
                    "{\"type\":\"dgcm\",\"ver\":1,\"id\":1,\"cat\":\"c\",\"cmd\":\"d\", \"data\":[\"" + reference(item)
                    + "\"]}\r\n";
                ASSERT_EQ(out, expected) << int(special) << " " << length << " " << at;
            }
        }
    }
}

} // namespace
