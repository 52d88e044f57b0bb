// SPDX-License-Identifier: GPL-2.0-or-later
// gSOAP's receive and send callbacks over memory, on a real gSOAP context.
#include "log_capture.h"
#include "soapio/soap_runtime.h"
#include "wsanalytics.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace wsa::test {
namespace {

class MemoryStreams : public ::testing::Test {
  protected:
    void SetUp() override {
        LogCapture::install();
        // Recognisable values, so that a restore that misses one shows.
        ctx.user = &marker;
        ctx.frecv = own_recv;
        ctx.fsend = own_send;
    }
    void TearDown() override {
        for (const auto &c : LogCapture::take_criticals())
            ADD_FAILURE() << "unexpected critical: " << c.message;
    }

    MemoryStream *stream() { return static_cast<MemoryStream *>(ctx.user); }

    // Reads through the context's callback, as gSOAP does, in pieces of at most `piece`.
    std::vector<std::string> read_all(size_t piece) {
        std::vector<std::string> pieces;
        std::string buffer(piece, '\x7f');
        for (size_t n; (n = ctx.frecv(&ctx, buffer.data(), piece)) != 0;)
            pieces.emplace_back(buffer.data(), n);
        return pieces;
    }

    static size_t own_recv(struct soap *, char *, size_t) { return 0; }
    static int own_send(struct soap *, const char *, size_t) { return SOAP_OK; }

    gsoap::Context context;
    struct soap &ctx = *context.get();
    int marker = 0;
};

TEST_F(MemoryStreams, ReceiveDeliversTheTextInPieces) {
    struct Case {
        const char *text;
        size_t length, piece;
        std::vector<std::string> pieces;
    } cases[] = {
        // Length 0: the whole text and then its NUL.
        {"abc", 0, 64, {std::string("abc\0", 4)}},
        {"abc", 0, 1, {"a", "b", "c", std::string(1, '\0')}},
        // An explicit length: exactly that many bytes, NULs included.
        {"a\0b\0c", 5, 64, {std::string("a\0b\0c", 5)}},
        {"abcdefg", 3, 64, {"abc"}},
        {"<tt:Rule/>", 0, 4, {"<tt:", "Rule", std::string("/>\0", 3)}},
    };
    for (const auto &c : cases) {
        frecv_start(&ctx, c.text, c.length);
        ASSERT_EQ(ctx.frecv, frecv_data);
        ASSERT_NE(ctx.user, &marker);
        EXPECT_EQ(stream()->saved_user, &marker);
        EXPECT_EQ(stream()->buffer, c.text); // read in place, not copied
        EXPECT_EQ(read_all(c.piece), c.pieces) << c.text;
        EXPECT_EQ(ctx.frecv(&ctx, nullptr, 64), 0u); // stays at the end
        frecv_end(&ctx);
        EXPECT_EQ(ctx.user, &marker);
        EXPECT_EQ(ctx.frecv, own_recv);
    }
    EXPECT_TRUE(logged().empty());
}

TEST_F(MemoryStreams, SendGrowsByTheLargerOfNeedAndDoubling) {
    fsend_start(&ctx, 2);
    ASSERT_EQ(ctx.fsend, fsend_data);
    EXPECT_EQ(stream()->saved_user, &marker);
    EXPECT_EQ(stream()->size, 2u);
    EXPECT_EQ(ctx.fsend(&ctx, "ab", 2), SOAP_OK);
    EXPECT_EQ(stream()->size, 5u); // max(2 + 2 + 1, 2 * 2)
    EXPECT_EQ(ctx.fsend(&ctx, "cd", 2), SOAP_OK);
    EXPECT_EQ(stream()->size, 5u); // 3 free, not less than 2 + 1
    EXPECT_EQ(stream()->position, 4u);
    EXPECT_EQ(std::string(fsend_get_buf(&ctx), 5), std::string("abcd\0", 5));
    EXPECT_EQ(ctx.fsend(&ctx, "e", 1), SOAP_OK); // 1 free, less than 1 + 1
    EXPECT_EQ(stream()->size, 10u);              // max(5 + 1 + 1, 2 * 5)
    EXPECT_STREQ(fsend_get_buf(&ctx), "abcde");
    fsend_end(&ctx);
    EXPECT_EQ(ctx.user, &marker);
    EXPECT_EQ(ctx.fsend, own_send);

    // A write of nothing into a full buffer still makes room for the NUL.
    fsend_start(&ctx, 0);
    EXPECT_EQ(ctx.fsend(&ctx, "", 0), SOAP_OK);
    EXPECT_EQ(stream()->size, 1u); // max(0 + 0 + 1, 2 * 0)
    EXPECT_STREQ(fsend_get_buf(&ctx), "");
    fsend_end(&ctx);

    fsend_start(&ctx, 0);
    EXPECT_EQ(ctx.fsend(&ctx, "hello", 5), SOAP_OK);
    EXPECT_EQ(stream()->size, 6u); // exactly n + 1 from nothing
    EXPECT_STREQ(fsend_get_buf(&ctx), "hello");
    fsend_end(&ctx);

    fsend_start(&ctx, 4);
    EXPECT_EQ(ctx.fsend(&ctx, "abc", 3), SOAP_OK); // 4 free is not less than 3 + 1
    EXPECT_EQ(stream()->size, 4u);
    EXPECT_EQ(ctx.fsend(&ctx, "", 0), SOAP_OK); // 1 free: no growth, the NUL stays put
    EXPECT_EQ(stream()->size, 4u);
    EXPECT_STREQ(fsend_get_buf(&ctx), "abc");
    fsend_end(&ctx);
    EXPECT_TRUE(logged().empty());
}

TEST_F(MemoryStreams, SendRefusesAWriteWhoseSizeCannotBeHeld) {
    fsend_start(&ctx, 8);
    ASSERT_EQ(ctx.fsend(&ctx, "kept", 4), SOAP_OK);
    // Never read: the size alone is refused before anything is copied.
    EXPECT_EQ(ctx.fsend(&ctx, "x", SIZE_MAX), SOAP_EOM);
    EXPECT_EQ(ctx.fsend(&ctx, "x", SIZE_MAX - 8), SOAP_EOM);
    EXPECT_EQ(stream()->position, 4u);
    EXPECT_STREQ(fsend_get_buf(&ctx), "kept");
    fsend_end(&ctx);
}

TEST_F(MemoryStreams, StreamsNestAndEachEndRestoresItsStart) {
    fsend_start(&ctx, 16);
    MemoryStream *outer = stream();
    ASSERT_EQ(ctx.fsend(&ctx, "<a>", 3), SOAP_OK);
    frecv_start(&ctx, "inner", 0);
    EXPECT_EQ(stream()->saved_user, outer);
    EXPECT_EQ(ctx.fsend, fsend_data); // the send callback is not the receive stream's
    EXPECT_EQ(read_all(64), std::vector<std::string>{std::string("inner\0", 6)});
    frecv_end(&ctx);
    EXPECT_EQ(ctx.user, outer);
    EXPECT_EQ(ctx.frecv, own_recv);
    ASSERT_EQ(ctx.fsend(&ctx, "</a>", 4), SOAP_OK);
    EXPECT_STREQ(fsend_get_buf(&ctx), "<a></a>");

    // A send stream inside the outer send stream.
    fsend_start(&ctx, 1);
    ASSERT_EQ(ctx.fsend(&ctx, "x", 1), SOAP_OK);
    EXPECT_STREQ(fsend_get_buf(&ctx), "x");
    fsend_end(&ctx);
    EXPECT_EQ(ctx.user, outer);
    EXPECT_STREQ(fsend_get_buf(&ctx), "<a></a>");
    fsend_end(&ctx);
    EXPECT_EQ(ctx.user, &marker);
    EXPECT_EQ(ctx.fsend, own_send);
}

TEST_F(MemoryStreams, PreconditionsWarnWithFunctionAndExpression) {
    char byte = 0;
    struct Case {
        const char *critical;
        void (*call)(struct soap *, char *);
    } cases[] = {
        {"frecv_data: assertion 'data' failed",
         [](struct soap *s, char *b) { EXPECT_EQ(frecv_data(s, b, 1), 0u); }},
        {"fsend_data: assertion 'data' failed",
         [](struct soap *s, char *) { EXPECT_EQ(fsend_data(s, "x", 1), 0); }},
        {"frecv_end: assertion 'data' failed", [](struct soap *s, char *) { frecv_end(s); }},
        {"fsend_end: assertion 'data' failed", [](struct soap *s, char *) { fsend_end(s); }},
    };
    for (const auto &c : cases) {
        ctx.user = nullptr;
        c.call(&ctx, &byte);
        EXPECT_EQ(ctx.user, nullptr); // nothing changes
        EXPECT_EQ(ctx.frecv, own_recv);
        EXPECT_EQ(ctx.fsend, own_send);
        auto criticals = LogCapture::take_criticals();
        ASSERT_EQ(criticals.size(), 1u) << c.critical;
        EXPECT_EQ(criticals[0].message, c.critical);
        EXPECT_EQ(criticals[0].domain, "");
    }
    ctx.user = nullptr;
    EXPECT_EQ(fsend_get_buf(&ctx), nullptr); // no message
    EXPECT_TRUE(LogCapture::entries().empty());
}

TEST_F(MemoryStreams, NullTextEndsTheInputAtTheFirstRead) {
    frecv_start(&ctx, nullptr, 0);
    EXPECT_EQ(stream()->size, 0u);
    char byte = 0;
    EXPECT_EQ(ctx.frecv(&ctx, &byte, 1), 0u);
    auto criticals = LogCapture::take_criticals();
    ASSERT_EQ(criticals.size(), 1u);
    EXPECT_EQ(criticals[0].message, "frecv_data: assertion 'data->frecv_buf' failed");
    frecv_end(&ctx);
    EXPECT_EQ(ctx.user, &marker);

    // A send stream whose buffer is gone (as after a failed first allocation).
    fsend_start(&ctx, 8);
    free(stream()->buffer);
    stream()->buffer = nullptr;
    EXPECT_EQ(ctx.fsend(&ctx, "x", 1), SOAP_OK);
    EXPECT_EQ(fsend_get_buf(&ctx), nullptr);
    criticals = LogCapture::take_criticals();
    ASSERT_EQ(criticals.size(), 1u);
    EXPECT_EQ(criticals[0].message, "fsend_data: assertion 'data->fsend_buf' failed");
    fsend_end(&ctx);
    EXPECT_EQ(ctx.user, &marker);
}

// What the streams are for: gSOAP parses a rule list out of memory and serialises it back
// into memory.
TEST_F(MemoryStreams, GsoapReadsAndWritesThroughTheStreams) {
    const char *text = "<tt:Rule Name=\"Entrance line\" Type=\"tt:LineDetector\">"
                       "<tt:Parameters><tt:SimpleItem Name=\"Armed\" Value=\"true\"/>"
                       "</tt:Parameters></tt:Rule>";
    ctx.mode = ctx.imode = SOAP_XML_IGNORENS | SOAP_C_UTFSTRING;
    frecv_start(&ctx, text, 0);
    const soap_dom_element *dom = gsoap::read_dom(&ctx);
    frecv_end(&ctx);
    ASSERT_NE(dom, nullptr);
    EXPECT_STREQ(dom->name, "tt:Rule");
    ASSERT_NE(dom->elts, nullptr);
    EXPECT_STREQ(dom->elts->name, "tt:Parameters");

    fsend_start(&ctx, 16);
    ctx.omode = SOAP_XML_CANONICAL;
    ASSERT_EQ(soap_begin_send(&ctx), SOAP_OK);
    ASSERT_EQ(soap_out_xsd__anyType(&ctx, nullptr, 0, dom, nullptr), SOAP_OK);
    ASSERT_EQ(soap_end_send(&ctx), SOAP_OK);
    const std::string written = fsend_get_buf(&ctx);
    EXPECT_EQ(written.size(), stream()->position);
    fsend_end(&ctx);
    EXPECT_EQ(ctx.user, &marker);
    EXPECT_NE(written.find("<tt:Rule Name=\"Entrance line\" Type=\"tt:LineDetector\">"),
              std::string::npos)
        << written;
    EXPECT_NE(written.find("<tt:SimpleItem Name=\"Armed\" Value=\"true\""), std::string::npos)
        << written;
    soap_end(&ctx);
}

// A write the buffer cannot take (its capacity would no longer fit) is refused with
// SOAP_EOM: gSOAP stops serialising there and reports the error, so the text in the
// buffer is what was written before, never a truncated document passed off as whole.
// The stream is made full after gSOAP's first piece went in whole.
MemoryStream *full_stream = nullptr;
MemoryStream saved_stream;
int writes_after_full = 0;

int send_then_fill(struct soap *soap, const char *data, size_t n) {
    if (full_stream)
        ++writes_after_full;
    const int result = fsend_data(soap, data, n);
    if (!full_stream && result == SOAP_OK) {
        full_stream = static_cast<MemoryStream *>(soap->user);
        saved_stream = *full_stream;
        full_stream->size = SIZE_MAX - 1;
        full_stream->position = full_stream->size - 1;
    }
    return result;
}

TEST_F(MemoryStreams, GsoapStopsWhenTheBufferCannotGrow) {
    std::string text = "<tt:RuleList>";
    for (int i = 0; i < 4000; ++i)
        text += "<tt:Rule Name=\"Rule " + std::to_string(i) +
                "\" Type=\"tt:LineDetector\"><tt:Parameters><tt:SimpleItem Name=\"Direction\" "
                "Value=\"Any\"/></tt:Parameters></tt:Rule>";
    text += "</tt:RuleList>";
    ctx.mode = ctx.imode = SOAP_XML_IGNORENS | SOAP_C_UTFSTRING;
    frecv_start(&ctx, text.c_str(), 0);
    const soap_dom_element *dom = gsoap::read_dom(&ctx);
    frecv_end(&ctx);
    ASSERT_NE(dom, nullptr);

    fsend_start(&ctx, 16);
    ctx.fsend = send_then_fill;
    ASSERT_EQ(soap_begin_send(&ctx), SOAP_OK);
    int result = soap_out_xsd__anyType(&ctx, nullptr, 0, dom, nullptr);
    if (result == SOAP_OK)
        result = soap_end_send(&ctx);
    EXPECT_EQ(result, SOAP_EOM);
    EXPECT_EQ(ctx.error, SOAP_EOM);
    EXPECT_EQ(writes_after_full, 1); // the refused one: nothing was tried after it
    ASSERT_NE(full_stream, nullptr);
    full_stream->size = saved_stream.size;
    full_stream->position = saved_stream.position;
    const std::string written = fsend_get_buf(&ctx);
    EXPECT_EQ(written.size(), saved_stream.position);
    EXPECT_LT(written.size(), text.size());
    EXPECT_EQ(written.find("</tt:RuleList>"), std::string::npos);
    fsend_end(&ctx);
    EXPECT_EQ(ctx.user, &marker);
    soap_end(&ctx);
}

// NUL bytes inside an explicit-length text reach gSOAP as they are; the parse ends cleanly.
TEST_F(MemoryStreams, ExplicitLengthWithNulsParsesCleanly) {
    const std::string texts[] = {
        std::string("<r>a\0b</r>", 10),
        std::string("<r a=\"x\0y\"/>", 12),
        std::string("<r>\0", 4),
        std::string("\0<r/>", 5),
    };
    ctx.mode = ctx.imode = SOAP_XML_IGNORENS | SOAP_C_UTFSTRING;
    for (const auto &text : texts) {
        frecv_start(&ctx, text.data(), text.size());
        gsoap::read_dom(&ctx);
        EXPECT_LE(stream()->position, text.size());
        frecv_end(&ctx);
        EXPECT_EQ(ctx.user, &marker);
        soap_end(&ctx);
    }
}

} // namespace
} // namespace wsa::test
