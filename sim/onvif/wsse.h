/* SPDX-License-Identifier: GPL-2.0-or-later */
// WS-Security UsernameToken with PasswordDigest, as ONVIF clients send it.
#pragma once

#include <deque>
#include <glib.h>
#include <libxml/tree.h>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace wsa::onvif {

class Credentials {
  public:
    /// Reads "USER:PASSWORD" lines (blank lines and lines starting with # ignored).
    /// Returns what is wrong with the file, or "" once loaded.
    std::string load_file(const std::string &path);
    /// One "USER:PASSWORD" pair.
    std::string add(const std::string &pair);
    bool empty() const { return users_.empty(); }

    /// True when the envelope's header holds a UsernameToken of a known user whose
    /// digest is Base64(SHA-1(nonce + created + password)), created within five minutes
    /// of now, and whose nonce was not seen within that time (a replayed token is refused).
    bool check(const xmlNode *header);

  private:
    std::map<std::string, std::string> users_;
    std::mutex seen_lock_; // guards the two below; taken by request threads
    std::set<std::string> seen_;
    std::deque<std::pair<gint64, std::string>> seen_order_;
};

} // namespace wsa::onvif
