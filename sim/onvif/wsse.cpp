// SPDX-License-Identifier: GPL-2.0-or-later
#include "wsse.h"

#include "gsoap.h"

#include <fstream>
#include <glib.h>

namespace wsa::onvif {

namespace {

// A token created further from now than this, either way, is refused. wsseapi keeps what
// it has seen until longer after creation than that, so every token it lets in stays
// known until it would be refused anyway.
constexpr gint64 kFreshnessSeconds = 5 * 60;

// The nonce's bytes, from a strict Base64 text: no spaces, no stray characters, padding
// only at the end. Empty when the text is not that or holds nothing.
std::string decoded_nonce(const char *text) {
    const std::string s = text ? text : "";
    if (s.empty() || s.size() % 4 != 0)
        return "";
    const size_t padding = s.size() - s.find_last_not_of('=') - 1;
    if (padding > 2)
        return "";
    for (size_t i = 0; i < s.size() - padding; ++i)
        if (!g_ascii_isalnum(s[i]) && s[i] != '+' && s[i] != '/')
            return "";
    gsize length = 0;
    guchar *bytes = g_base64_decode(s.c_str(), &length);
    std::string decoded(reinterpret_cast<char *>(bytes), length);
    g_free(bytes);
    return decoded;
}

bool fresh(struct soap *soap, const char *created) {
    time_t at = 0;
    if (!created || soap_s2dateTime(soap, created, &at) != SOAP_OK)
        return false;
    const gint64 now = g_get_real_time() / G_USEC_PER_SEC;
    return at <= now + kFreshnessSeconds && at >= now - kFreshnessSeconds;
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

bool Credentials::check(struct soap *soap) const {
    _wsse__UsernameToken *token = soap_wsse_UsernameToken(soap, nullptr);
    if (!token || !token->Username || !token->Password || !token->Nonce || !token->wsu__Created)
        return false;
    // Only the digest: a password in the clear is not accepted.
    if (!token->Password->Type || strcmp(token->Password->Type, wsse_PasswordDigestURI) != 0)
        return false;
    if (token->Nonce->EncodingType && strcmp(token->Nonce->EncodingType, wsse_Base64BinaryURI))
        return false;
    const auto known = users_.find(token->Username);
    if (known == users_.end() || !fresh(soap, token->wsu__Created))
        return false;
    // wsseapi remembers a nonce by its text while the digest takes its bytes: the text is
    // made canonical first, so that another spelling of the same bytes is the same nonce.
    const std::string nonce = decoded_nonce(token->Nonce->__item);
    if (nonce.empty())
        return false;
    gchar *canonical =
        g_base64_encode(reinterpret_cast<const guchar *>(nonce.data()), nonce.size());
    token->Nonce->__item = soap_strdup(soap, canonical);
    g_free(canonical);
    return soap_wsse_verify_Password(soap, known->second.c_str()) == SOAP_OK;
}

} // namespace wsa::onvif
