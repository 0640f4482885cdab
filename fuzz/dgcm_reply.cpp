// A device's reply text: CDGCM::ParseAnswer on the bytes as received and on the same
// text as a QString (the discovery path), then the conversions the device layer
// applies to reply items (serial number, salt, decimal result). For valid UTF-8 the
// two overloads must agree.

#include "FuzzSupport.h"

#include "common/CException.h"
#include "device/CConversions.h"
#include "device/UnlockResponse.h"
#include "dgcm/CDGCM.h"

#include <QString>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

struct Outcome
{
    std::unique_ptr<CDGCM::CDGCM_Reply> Reply;
    QString Error;
};

template <typename Input>
Outcome Parse(const Input& input)
{
    Outcome o;
    try {
        o.Reply = CDGCM::ParseAnswer(input);
    } catch (const CException& e) {
        o.Error = e.Message();
    }
    return o;
}

bool Same(const CDGCM::CDGCM_Reply& a, const CDGCM::CDGCM_Reply& b)
{
    return a.Type == b.Type && a.Ver == b.Ver && a.Id == b.Id && a.ReplyId == b.ReplyId && a.Cat == b.Cat
           && a.Cmd == b.Cmd && a.Data == b.Data;
}

void UseItems(const CDGCM::CDGCM_Reply& reply)
{
    const std::uint8_t secret[15] = {};
    for (const QString& item : reply.Data) {
        try {
            CConversions::TextToSerialNumber(item);
        } catch (const CException&) {}
        try {
            UnlockResponse(secret, sizeof secret, item);
        } catch (const CException&) {}
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::QuietQt();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QByteArray bytes = fuzz::Bytes(data, size);
    const Outcome fromBytes = Parse(bytes);
    const QString text = QString::fromUtf8(bytes);
    const Outcome fromText = Parse(text);

    // A valid UTF-8 text reads the same either way; invalid UTF-8 is refused by the
    // byte parser but repaired (U+FFFD) on the way into a QString.
    if (text.toUtf8() == bytes) {
        const bool agree = fromBytes.Reply ? fromText.Reply && Same(*fromBytes.Reply, *fromText.Reply)
                                           : !fromText.Reply && fromBytes.Error == fromText.Error;
        if (!agree) {
            std::fprintf(stderr, "ParseAnswer overloads disagree: bytes \"%s\", text \"%s\"\n",
                         qPrintable(fromBytes.Error), qPrintable(fromText.Error));
            std::abort();
        }
    }
    if (fromBytes.Reply)
        UseItems(*fromBytes.Reply);
    if (fromText.Reply)
        UseItems(*fromText.Reply);
    return 0;
}
