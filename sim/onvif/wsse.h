/* SPDX-License-Identifier: GPL-2.0-or-later */
// WS-Security UsernameToken with PasswordDigest, as ONVIF clients send it: read by gSOAP's
// wsseapi plugin, checked here against a bounded memory of the tokens already let in.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>

struct soap;

namespace wsa::onvif {

class Credentials {
  public:
    /// How many tokens are remembered at once against replay unless told otherwise.
    static constexpr size_t kDefaultRememberedTokens = 16384;

    Credentials();
    ~Credentials();
    Credentials(const Credentials &) = delete;
    Credentials &operator=(const Credentials &) = delete;

    /// Reads "USER:PASSWORD" lines (blank lines and lines starting with # ignored).
    /// Returns what is wrong with the file, or "" once loaded.
    std::string load_file(const std::string &path);
    /// One "USER:PASSWORD" pair.
    std::string add(const std::string &pair);
    bool empty() const { return users_.empty(); }
    /// At most `tokens` (at least 1) are remembered at once; before the first check.
    void remember_at_most(size_t tokens);

    /// True when the request's header holds a UsernameToken of a known user whose digest
    /// is Base64(SHA-1(nonce + created + password)), created within the freshness window,
    /// whose nonce is 16 to 64 bytes of strict Base64, and which was not let in before: a
    /// replayed token is refused, however its nonce is spelled. Each token let in is
    /// remembered until it would be refused as stale anyway; while as many as
    /// remember_at_most allows are remembered, new tokens are refused too. A refusal is
    /// logged with the client's address once per client and minute; the rest are counted
    /// and the count logged with the next such line or at exit. Safe from any thread.
    bool check(struct soap *soap);

  private:
    struct Memory;
    std::map<std::string, std::string> users_;
    std::unique_ptr<Memory> memory_;
};

} // namespace wsa::onvif
