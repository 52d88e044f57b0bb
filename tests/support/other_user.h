/* SPDX-License-Identifier: GPL-2.0-or-later */
// A user of the system (nobody unless told) as an app of its own: programs of the build
// run as it through setpriv, as another app of the device runs, on a bus whose policy
// lets it in.
#pragma once

#include "common/glib_ptr.h"

#include <gio/gio.h>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace wsa::test {

/// Whether others may pass every folder on the way to `path` and have `mode` on it.
bool others_may(const std::string &path, mode_t mode);

class OtherUser {
  public:
    /// `name` is a user that a fresh system has already (nobody, daemon, bin, sys).
    explicit OtherUser(std::string name = "nobody") : name_(std::move(name)) {}
    /// Why `program` cannot run as the user here, "" when it can: the test must run as
    /// root, setpriv and the user must exist, and others must reach and run it.
    std::string unavailable(const std::string &program);
    /// Starts `program` with `args` as the user, without groups; NULL with `error` when it
    /// cannot be started.
    g::Ptr<GSubprocess> start(const std::string &program, const std::vector<std::string> &args,
                              GSubprocessFlags flags, g::Error &error) const;
    guint32 uid() const { return uid_; }
    const std::string &name() const { return name_; }

  private:
    std::string name_;
    std::string setpriv_;
    guint32 uid_ = 0, gid_ = 0;
};

/// The policy a reference provider run as nobody ships: it may own its names and
/// register its rule types.
std::string nobody_provider_policy();

/// A bus configuration of its own folder: a base configuration and policies on top of
/// it. Both go when the object does.
class PolicyConfig {
  public:
    PolicyConfig() = default;
    PolicyConfig(const PolicyConfig &) = delete;
    PolicyConfig &operator=(const PolicyConfig &) = delete;
    ~PolicyConfig();
    /// Writes `base` included, then `policies` (policy elements); returns the file, or
    /// `base` itself when it could not be written (written() then says false).
    std::string write(const std::string &base, const std::string &policies);
    bool written() const { return !file_.empty(); }

  private:
    std::string dir_, file_;
};

} // namespace wsa::test
