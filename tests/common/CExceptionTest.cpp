/*
 * Checks that an exception keeps its text through copying and that nested causes can be read back
 * as a list of messages. Both cases let the original scope end first and then look at what the
 * copy or the exception_ptr still holds.
 */
#include "common/CException.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(CException, WhatIsTheMessageInTheLocaleEncodingAndSurvivesCopies)
{
    const QString text = QString::fromUtf8("CLoad: Unable to open ZIP stream: Kein gültiges Archiv");
    CException copy(QStringLiteral("x"));
    {
        CException e(text);
        copy = e;
    }
    // The assigned-from exception is destroyed by now, so what() must return bytes that the copy
    // keeps alive.
    EXPECT_STREQ(copy.what(), text.toLocal8Bit().constData());
    EXPECT_EQ(copy.Message(), text);
}

TEST(CException, ChainKeepsEveryCauseOutermostFirst)
{
    std::exception_ptr chain;
    try {
        try {
            try {
                throw CTransportError("socket write failed");
            } catch (...) {
                throw CException("CZelk::SendFile: File transfer reply not received from Zelk.",
                                 std::current_exception());
            }
        } catch (const CException& inner) {
            // The cause's text also goes into this message, so it shows in texts[0] and again as
            // texts[1].
            throw CException(QString("CLoad: Error sending stream to Zelk:\r\n") + inner.what(),
                             std::current_exception());
        }
    } catch (...) {
        chain = std::current_exception();
    }
    const QStringList texts = ExceptionChain(chain);
    ASSERT_EQ(texts.size(), 3);
    EXPECT_TRUE(texts[0].startsWith("CLoad: Error sending stream to Zelk:\r\nCZelk::SendFile"));
    EXPECT_EQ(texts[1], "CZelk::SendFile: File transfer reply not received from Zelk.");
    EXPECT_EQ(texts[2], "socket write failed");
}

} // namespace
