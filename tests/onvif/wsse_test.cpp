// SPDX-License-Identifier: GPL-2.0-or-later
// The ONVIF stand-in's WS-Security check as an attacker meets it: nonces of every length,
// a memory of tokens filled to its bound, and what its log says about them.
#include "common/glib_ptr.h"
#include "front_fixture.h"

namespace wsa::test {
namespace {

constexpr const char *kUser = "admin";
constexpr const char *kPassword = "s3cret pass";

std::string base64(const std::string &bytes) {
    return g::Ptr<char>(
               g_base64_encode(reinterpret_cast<const guchar *>(bytes.data()), bytes.size()))
        .get();
}

// A UsernameToken as a client computes it: Base64(SHA-1(nonce + created + password)),
// created `age_s` seconds ago; `nonce_text` replaces the nonce's Base64 when given.
std::string token(const std::string &nonce, gint64 age_s = 0, const std::string &nonce_text = "") {
    GDateTime *at = g_date_time_new_from_unix_utc(g_get_real_time() / G_USEC_PER_SEC - age_s);
    const g::Ptr<char> created(g_date_time_format(at, "%Y-%m-%dT%H:%M:%SZ"));
    g_date_time_unref(at);
    const std::string digested = nonce + created.get() + kPassword;
    guint8 digest[20];
    gsize length = sizeof digest;
    GChecksum *sha1 = g_checksum_new(G_CHECKSUM_SHA1);
    g_checksum_update(sha1, reinterpret_cast<const guchar *>(digested.data()), digested.size());
    g_checksum_get_digest(sha1, digest, &length);
    g_checksum_free(sha1);
    return std::string("<wsse:Security xmlns:wsse=\"http://docs.oasis-open.org/wss/2004/01/"
                       "oasis-200401-wss-wssecurity-secext-1.0.xsd\" xmlns:wsu=\"http://"
                       "docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-"
                       "1.0.xsd\"><wsse:UsernameToken><wsse:Username>") +
           kUser +
           "</wsse:Username><wsse:Password Type=\"http://docs.oasis-open.org/wss/2004/01/"
           "oasis-200401-wss-username-token-profile-1.0#PasswordDigest\">" +
           base64(std::string(reinterpret_cast<char *>(digest), length)) +
           "</wsse:Password><wsse:Nonce EncodingType=\"http://docs.oasis-open.org/wss/2004/01/"
           "oasis-200401-wss-soap-message-security-1.0#Base64Binary\">" +
           (nonce_text.empty() ? base64(nonce) : nonce_text) + "</wsse:Nonce><wsu:Created>" +
           created.get() + "</wsu:Created></wsse:UsernameToken></wsse:Security>";
}

// A nonce of `size` bytes that no other call gives.
std::string nonce_of(size_t size) {
    static unsigned made = 0;
    std::string n = "nonce " + std::to_string(++made) + " ";
    n.resize(size, '.');
    return n.substr(0, size);
}

class OnvifCredentialsTest : public FrontTest {
  protected:
    void start(std::vector<std::string> options = {}) {
        TempDir dir;
        options.insert(options.begin(),
                       {"--credentials", dir.write("users", std::string(kUser) + ":" + kPassword)});
        start_front(options);
    }

    // GetDeviceInformation with `header`: true when let in, false on the camera's refusal,
    // and a failure for any other answer.
    bool let_in(const std::string &header, const char *from = "127.0.0.1",
                const std::string &http_headers = "") {
        const FrontReply r = post_to(
            port_, "/onvif/device_service",
            "<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope "
            "xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Header>" +
                header +
                "</s:Header><s:Body><tds:GetDeviceInformation "
                "xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\"/></s:Body></s:Envelope>",
            from, http_headers);
        if (r.status == 200) {
            EXPECT_TRUE(r.has("GetDeviceInformationResponse")) << r.body;
            return true;
        }
        ++refused_;
        EXPECT_EQ(r.status, 400) << r.body;
        EXPECT_TRUE(r.has("<SOAP-ENV:Value>SOAP-ENV:Sender</SOAP-ENV:Value>")) << r.body;
        EXPECT_TRUE(r.has("<SOAP-ENV:Value>ter:NotAuthorized</SOAP-ENV:Value>")) << r.body;
        EXPECT_TRUE(r.has("Sender not Authorized")) << r.body;
        return false;
    }

    // Once stopped: the refusals the log names one by one and those its summaries count add
    // up to all of them, and only the first of each client and minute is named: for each
    // client, its address and why its first request was refused.
    void expect_refusals_logged(const std::vector<std::pair<std::string, std::string>> &firsts,
                                gint64 started_us) {
        const gint64 minutes = (g_get_monotonic_time() - started_us) / (60 * G_USEC_PER_SEC);
        stop_front();
        const auto named = log_lines("Refused the credentials of a client at ");
        for (const auto &[client, reason] : firsts) {
            const auto its = log_lines("Refused the credentials of a client at " + client + ":");
            ASSERT_FALSE(its.empty()) << client << "\n" << log_text();
            EXPECT_LE(its.size(), size_t(minutes + 1)) << log_text();
            EXPECT_NE(its.front().find("** Message: "), std::string::npos) << its.front();
            EXPECT_EQ(its.front().substr(its.front().find("Refused")),
                      "Refused the credentials of a client at " + client + ": " + reason);
        }
        unsigned counted = 0;
        const char *summary = "Refused the credentials of ([0-9]+) more requests in the minute "
                              "from [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z$";
        for (const std::string &line : log_lines(" more requests in the minute from ")) {
            EXPECT_TRUE(g_regex_match_simple(summary, line.c_str(), GRegexCompileFlags(0),
                                             GRegexMatchFlags(0)))
                << line;
            counted +=
                unsigned(std::stoul(line.substr(line.find("Refused the credentials of ") + 27)));
        }
        EXPECT_EQ(named.size() + counted, refused_) << log_text();
    }

    unsigned refused_ = 0;
};

TEST_F(OnvifCredentialsTest, NoncesOutsideSixteenToSixtyFourBytesAreRefused) {
    start();
    const gint64 started = g_get_monotonic_time();
    const struct {
        size_t bytes;
        bool let_in;
    } cases[] = {{15, false}, {16, true}, {64, true}, {65, false}, {700 * 1024, false}, {0, false}};
    for (const auto &c : cases) {
        const std::string nonce = nonce_of(c.bytes);
        const std::string t = token(nonce);
        EXPECT_EQ(let_in(t), c.let_in) << c.bytes << " bytes";
        // A token let in is good once.
        if (c.let_in) {
            EXPECT_FALSE(let_in(t)) << c.bytes << " bytes, again";
        }
    }
    // 16 bytes but no strict Base64: a space, a stray character, padding inside.
    const std::string nonce = nonce_of(16);
    const std::string text = base64(nonce);
    for (const std::string &spelt : {" " + text, text.substr(0, 4) + "*" + text.substr(5),
                                     text.substr(0, 4) + "====" + text.substr(8)})
        EXPECT_FALSE(let_in(token(nonce, 0, spelt))) << spelt;
    EXPECT_TRUE(let_in(token(nonce)));
    // Another client is named on its own, by its own address.
    for (int i = 0; i < 2; ++i)
        EXPECT_FALSE(let_in(token(nonce_of(20), 0, "bm9uY2U="), "127.0.0.2"));
    const std::string why = "nonce not 16 to 64 bytes of Base64";
    expect_refusals_logged({{"127.0.0.1", why}, {"127.0.0.2", why}}, started);
}

// The log names the client by the address lighttpd saw, never by one the client claims
// in its own X-Forwarded-For.
TEST_F(OnvifCredentialsTest, AClientIsNamedByItsOwnAddress) {
    start();
    const gint64 started = g_get_monotonic_time();
    EXPECT_FALSE(
        let_in(token(nonce_of(20), 0, "bm9uY2U="), "127.0.0.3", "X-Forwarded-For: 10.9.9.9\r\n"));
    expect_refusals_logged({{"127.0.0.3", "nonce not 16 to 64 bytes of Base64"}}, started);
    EXPECT_EQ(log_text().find("10.9.9.9"), std::string::npos) << log_text();
}

// The memory holds three tokens: a fourth is refused while they are fresh, however right,
// and let in once they are stale; a stale token stays refused.
TEST_F(OnvifCredentialsTest, TheMemoryOfTokensIsBoundedAndForgetsStaleOnes) {
    start({"--remembered-tokens", "3"});
    const gint64 started = g_get_monotonic_time();
    // Fresh for a few seconds more (more where the test runs slowed down).
    const gint64 margin_s = 5 * deadline_scale();
    std::vector<std::string> old;
    for (int i = 0; i < 3; ++i) {
        old.push_back(token(nonce_of(20), 300 - margin_s));
        EXPECT_TRUE(let_in(old.back()));
    }
    EXPECT_FALSE(let_in(token(nonce_of(20))));
    EXPECT_FALSE(let_in(old.front())); // a replay while it is remembered
    EXPECT_TRUE(spin_until([&] { return let_in(token(nonce_of(20))); }, int(margin_s + 5) * 1000));
    EXPECT_FALSE(let_in(old.front())); // forgotten, but stale
    EXPECT_TRUE(let_in(token(nonce_of(20))));
    EXPECT_TRUE(let_in(token(nonce_of(20))));
    EXPECT_FALSE(let_in(token(nonce_of(20)))); // three fresh ones again
    expect_refusals_logged({{"127.0.0.1", "too many recent tokens to remember"}}, started);
}

} // namespace
} // namespace wsa::test
