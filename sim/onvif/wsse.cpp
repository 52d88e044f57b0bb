// SPDX-License-Identifier: GPL-2.0-or-later
#include "wsse.h"

#include "soap_xml.h"

#include <fstream>
#include <glib.h>

namespace wsa::onvif {

namespace {

constexpr gint64 kFreshness = 5 * 60 * G_USEC_PER_SEC;
constexpr size_t kMaxSeen = 4096;

bool equal_in_constant_time(const std::string &a, const std::string &b) {
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

} // namespace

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

bool Credentials::check(const xmlNode *header) {
    const xmlNode *security = first_child(header, kWsseNs, "Security");
    const xmlNode *token = first_child(security, kWsseNs, "UsernameToken");
    const xmlNode *user = first_child(token, kWsseNs, "Username");
    const xmlNode *password = first_child(token, kWsseNs, "Password");
    const xmlNode *nonce = first_child(token, kWsseNs, "Nonce");
    const xmlNode *created = first_child(token, kWsuNs, "Created");
    if (!user || !password || !nonce || !created)
        return false;
    // Only the digest: a password in the clear is not accepted.
    if (!g_str_has_suffix(attribute(password, "Type").c_str(), "#PasswordDigest"))
        return false;
    const auto known = users_.find(text_of(user));
    if (known == users_.end())
        return false;

    const std::string created_text = text_of(created);
    GDateTime *when = g_date_time_new_from_iso8601(created_text.c_str(), nullptr);
    if (!when)
        return false;
    const gint64 at = g_date_time_to_unix(when) * G_USEC_PER_SEC;
    g_date_time_unref(when);
    const gint64 now = g_get_real_time();
    if (at > now + kFreshness || at < now - kFreshness)
        return false;

    const std::string nonce_text = text_of(nonce);
    gsize nonce_length = 0;
    guchar *nonce_bytes = g_base64_decode(nonce_text.c_str(), &nonce_length);
    GChecksum *sha1 = g_checksum_new(G_CHECKSUM_SHA1);
    g_checksum_update(sha1, nonce_bytes, nonce_length);
    g_free(nonce_bytes);
    g_checksum_update(sha1, reinterpret_cast<const guchar *>(created_text.data()),
                      created_text.size());
    g_checksum_update(sha1, reinterpret_cast<const guchar *>(known->second.data()),
                      known->second.size());
    guint8 digest[20];
    gsize digest_length = sizeof digest;
    g_checksum_get_digest(sha1, digest, &digest_length);
    g_checksum_free(sha1);
    gchar *expected = g_base64_encode(digest, digest_length);
    const bool match = equal_in_constant_time(expected, text_of(password));
    g_free(expected);
    if (!match)
        return false;

    std::lock_guard<std::mutex> hold(seen_lock_);
    while (!seen_order_.empty() &&
           (seen_order_.front().first < now - 2 * kFreshness || seen_order_.size() >= kMaxSeen)) {
        seen_.erase(seen_order_.front().second);
        seen_order_.pop_front();
    }
    if (!seen_.insert(nonce_text).second)
        return false;
    seen_order_.emplace_back(now, nonce_text);
    return true;
}

} // namespace wsa::onvif
