// SPDX-License-Identifier: GPL-2.0-or-later
#include "wsse.h"

#include "gsoap.h"
#include "http_server.h"

#include <arpa/inet.h>
#include <array>
#include <fstream>
#include <functional>
#include <glib.h>
#include <mutex>
#include <netinet/in.h>
#include <queue>
#include <set>
#include <string_view>
#include <sys/socket.h>
#include <unordered_set>
#include <utility>
#include <vector>

namespace wsa::onvif {

namespace {

// A token created further from now than this, either way, is refused.
constexpr gint64 kFreshnessSeconds = 5 * 60;
// Nonces shorter than this many bytes are too easily repeated; longer ones only cost.
constexpr size_t kLeastNonceBytes = 16;
constexpr size_t kMostNonceBytes = 64;
constexpr size_t kMostNonceText = (kMostNonceBytes + 2) / 3 * 4;
constexpr size_t kDigestText = 28; // Base64 of SHA-1's 20 bytes
// Refusals are logged once per client within this window; past this many clients in one
// window, the others are only counted.
constexpr gint64 kLogWindowSeconds = 60;
constexpr size_t kMostNamedClients = 32;

using Digest = std::array<guint8, 20>;

// Bytes from a strict Base64 text of at most `most_text` characters: no spaces, no stray
// characters, padding only at the end. Empty when the text is not that or holds nothing.
std::string decoded_base64(const char *text, size_t most_text) {
    const size_t size = text ? strnlen(text, most_text + 1) : 0;
    if (size == 0 || size > most_text || size % 4 != 0)
        return "";
    const std::string_view s(text, size);
    const size_t padding = s.size() - s.find_last_not_of('=') - 1;
    if (padding > 2)
        return "";
    for (size_t i = 0; i < s.size() - padding; ++i)
        if (!g_ascii_isalnum(s[i]) && s[i] != '+' && s[i] != '/')
            return "";
    gsize length = 0;
    guchar *bytes = g_base64_decode(text, &length);
    std::string decoded(reinterpret_cast<char *>(bytes), length);
    g_free(bytes);
    return decoded;
}

// The token's creation in seconds since the epoch; 0 when it does not parse.
time_t created_at(struct soap *soap, const char *created) {
    time_t at = 0;
    if (!created || soap_s2dateTime(soap, created, &at) != SOAP_OK)
        return 0;
    return at;
}

Digest password_digest(const std::string &nonce, const char *created, const std::string &password) {
    GChecksum *sha1 = g_checksum_new(G_CHECKSUM_SHA1);
    g_checksum_update(sha1, reinterpret_cast<const guchar *>(nonce.data()), nonce.size());
    g_checksum_update(sha1, reinterpret_cast<const guchar *>(created), strlen(created));
    g_checksum_update(sha1, reinterpret_cast<const guchar *>(password.data()), password.size());
    Digest digest{};
    gsize length = digest.size();
    g_checksum_get_digest(sha1, digest.data(), &length);
    g_checksum_free(sha1);
    return digest;
}

// Compares without stopping at the first difference: how long it takes tells nothing.
bool same_digest(const Digest &a, const std::string &b) {
    if (b.size() != a.size())
        return false;
    unsigned char differ = 0;
    for (size_t i = 0; i < a.size(); ++i)
        differ |= a[i] ^ static_cast<unsigned char>(b[i]);
    return differ == 0;
}

// Where the request came from: the client lighttpd names, the peer of its connection, or
// gSOAP's host field where the connection is no IP socket.
std::string client_of(struct soap *soap) {
    if (std::string forwarded = forwarded_client(soap); !forwarded.empty())
        return forwarded;
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    char text[INET6_ADDRSTRLEN] = "";
    if (soap_valid_socket(soap->socket) &&
        getpeername(soap->socket, reinterpret_cast<sockaddr *>(&peer), &size) == 0) {
        if (peer.ss_family == AF_INET)
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(&peer)->sin_addr, text,
                      sizeof text);
        else if (peer.ss_family == AF_INET6)
            inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6 *>(&peer)->sin6_addr, text,
                      sizeof text);
    }
    if (!text[0] && soap->host[0])
        return soap->host;
    return text[0] ? text : "an unknown address";
}

std::string utc_text(gint64 seconds) {
    GDateTime *at = g_date_time_new_from_unix_utc(seconds);
    gchar *text = at ? g_date_time_format(at, "%Y-%m-%dT%H:%M:%SZ") : nullptr;
    std::string copy = text ? text : "?";
    g_free(text);
    if (at)
        g_date_time_unref(at);
    return copy;
}

// Spreads digests over the buckets by a secret of this run, so that an account's holder
// cannot choose nonces whose digests pile into one bucket.
struct KeyedHash {
    std::array<guint32, 2> key{g_random_int(), g_random_int()};
    size_t operator()(const Digest &d) const noexcept {
        std::array<char, sizeof key + sizeof(Digest)> keyed;
        memcpy(keyed.data(), key.data(), sizeof key);
        memcpy(keyed.data() + sizeof key, d.data(), d.size());
        return std::hash<std::string_view>{}(std::string_view(keyed.data(), keyed.size()));
    }
};

} // namespace

// wsseapi's own replay check keeps every nonce's text, however long, in a list it walks
// whole for each token and prunes only now and then. The digest is checked here instead
// (wsseapi only reads the header), so its list stays empty: what is remembered is each
// token's digest, which covers its nonce, creation and password, in a hash set of bounded
// size, until the token would be refused as stale anyway.
struct Credentials::Memory {
    enum class Seen { kNew, kReplay, kFull };

    // Guards `tokens` and `expiries`; taken by each check that got past the digest, for a
    // lookup and an insert, never while logging.
    std::mutex lock;
    size_t most = kDefaultRememberedTokens;
    std::unordered_set<Digest, KeyedHash> tokens;
    using Expiry = std::pair<gint64, Digest>; // the last second the token is fresh
    std::priority_queue<Expiry, std::vector<Expiry>, std::greater<Expiry>> expiries;

    // Guards the refusal log's window below; never held while logging.
    std::mutex log_lock;
    gint64 window_start = 0; // seconds since the epoch; 0: no refusal yet
    std::set<std::string> named;
    unsigned unnamed = 0;

    ~Memory() { log_summary(take_summary()); }

    Seen note(const Digest &digest, gint64 fresh_until, gint64 now) {
        std::lock_guard<std::mutex> hold(lock);
        while (!expiries.empty() && expiries.top().first < now) {
            tokens.erase(expiries.top().second);
            expiries.pop();
        }
        if (tokens.count(digest))
            return Seen::kReplay;
        if (tokens.size() >= most)
            return Seen::kFull;
        tokens.insert(digest);
        expiries.emplace(fresh_until, digest);
        return Seen::kNew;
    }

    using Summary = std::pair<unsigned, gint64>; // refusals not logged, since when
    Summary take_summary() {
        std::lock_guard<std::mutex> hold(log_lock);
        const Summary s{unnamed, window_start};
        unnamed = 0;
        return s;
    }

    static void log_summary(const Summary &s) {
        if (s.first > 0)
            g_message("Refused the credentials of %u more requests in the minute from %s", s.first,
                      utc_text(s.second).c_str());
    }

    void refused(const std::string &client, const char *why) {
        const gint64 now = g_get_real_time() / G_USEC_PER_SEC;
        Summary ended{0, 0};
        bool name = false;
        {
            std::lock_guard<std::mutex> hold(log_lock);
            if (window_start == 0 || now >= window_start + kLogWindowSeconds ||
                now < window_start) {
                ended = {unnamed, window_start};
                window_start = now;
                named.clear();
                unnamed = 0;
            }
            name = named.size() < kMostNamedClients && named.insert(client).second;
            if (!name)
                ++unnamed;
        }
        log_summary(ended);
        if (name)
            g_message("Refused the credentials of a client at %s: %s", client.c_str(), why);
    }
};

Credentials::Credentials() : memory_(std::make_unique<Memory>()) {}
Credentials::~Credentials() = default;

void Credentials::remember_at_most(size_t tokens) {
    memory_->most = tokens > 0 ? tokens : 1;
}

std::string Credentials::add(const std::string &pair) {
    const auto colon = pair.find(':');
    if (colon == std::string::npos || colon == 0)
        return "a credential is USER:PASSWORD";
    users_[pair.substr(0, colon)] = pair.substr(colon + 1);
    return "";
}

std::string Credentials::load_file(const std::string &path) {
    std::ifstream in(path);
    if (!in)
        return "cannot read " + path;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        std::string why = add(line);
        if (!why.empty())
            return path + ": " + why;
    }
    return users_.empty() ? path + ": no credentials" : "";
}

bool Credentials::check(struct soap *soap) {
    const char *why = nullptr;
    _wsse__UsernameToken *token = soap_wsse_UsernameToken(soap, nullptr);
    const auto known = token && token->Username ? users_.find(token->Username) : users_.end();
    const gint64 now = g_get_real_time() / G_USEC_PER_SEC;
    const time_t created = token ? created_at(soap, token->wsu__Created) : 0;
    std::string nonce;
    if (!token || !token->Username || !token->Password || !token->Nonce || !token->wsu__Created ||
        !token->Password->Type || strcmp(token->Password->Type, wsse_PasswordDigestURI) != 0 ||
        (token->Nonce->EncodingType &&
         strcmp(token->Nonce->EncodingType, wsse_Base64BinaryURI) != 0)) {
        // Only the digest: a password in the clear is not accepted.
        why = "no UsernameToken with a password digest";
    } else if (known == users_.end()) {
        why = "unknown user";
    } else if (created == 0 || created > now + kFreshnessSeconds ||
               created < now - kFreshnessSeconds) {
        why = "created more than five minutes from now";
    } else if (nonce = decoded_base64(token->Nonce->__item, kMostNonceText);
               nonce.size() < kLeastNonceBytes || nonce.size() > kMostNonceBytes) {
        why = "nonce not 16 to 64 bytes of Base64";
    } else {
        const Digest digest = password_digest(nonce, token->wsu__Created, known->second);
        if (!same_digest(digest, decoded_base64(token->Password->__item, kDigestText)))
            why = "wrong password digest";
        else if (const Memory::Seen seen = memory_->note(digest, created + kFreshnessSeconds, now);
                 seen == Memory::Seen::kReplay)
            why = "token replayed";
        else if (seen == Memory::Seen::kFull)
            why = "too many recent tokens to remember";
    }
    if (why)
        memory_->refused(client_of(soap), why);
    return !why;
}

} // namespace wsa::onvif
