/* SPDX-License-Identifier: GPL-2.0-or-later */
// WS-Security UsernameToken with PasswordDigest, as ONVIF clients send it, checked by
// gSOAP's wsseapi plugin.
#pragma once

#include <map>
#include <string>

struct soap;

namespace wsa::onvif {

class Credentials {
  public:
    /// Reads "USER:PASSWORD" lines (blank lines and lines starting with # ignored).
    /// Returns what is wrong with the file, or "" once loaded.
    std::string load_file(const std::string &path);
    /// One "USER:PASSWORD" pair.
    std::string add(const std::string &pair);
    bool empty() const { return users_.empty(); }

    /// True when the request's header holds a UsernameToken of a known user whose digest
    /// is Base64(SHA-1(nonce + created + password)), created within the freshness window,
    /// and whose nonce (its decoded bytes) was not seen in that window: a replayed token is
    /// refused, however its nonce is spelled.
    bool check(struct soap *soap) const;

  private:
    std::map<std::string, std::string> users_;
};

} // namespace wsa::onvif
