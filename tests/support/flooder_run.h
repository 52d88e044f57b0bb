/* SPDX-License-Identifier: GPL-2.0-or-later */
// An app that takes more than its share (wsa-sim-flooder) run as another user: started,
// read until it has made every registration, and sent away.
#pragma once

#include "common/glib_ptr.h"
#include "other_user.h"

#include <gio/gio.h>
#include <map>
#include <string>
#include <vector>

namespace wsa::test {

/// How a flooder's registrations were answered, and the RulesChanged it sent from the
/// objects it registered types on.
struct Flood {
    int registered = 0;
    std::map<std::string, int> refused; // error name -> how many
    long signalled = 0;
};

class FlooderRun {
  public:
    FlooderRun() = default;
    FlooderRun(const FlooderRun &) = delete;
    FlooderRun &operator=(const FlooderRun &) = delete;
    FlooderRun(FlooderRun &&) = default;
    FlooderRun &operator=(FlooderRun &&) = default;
    /// Stopped if it is still running.
    ~FlooderRun();

    /// Starts `program` with `args` as `user` and spins the thread-default main context
    /// until it has registered and signalled all it would (at most `timeout_ms`); "" then,
    /// else why not. It stays on the bus until leave().
    std::string start(const OtherUser &user, const std::string &program,
                      const std::vector<std::string> &args, int timeout_ms = 60000);
    const Flood &flood() const { return flood_; }
    /// It leaves the bus: its standard input is closed and it is waited for. False when
    /// it did not end well.
    bool leave();

  private:
    g::Ptr<GSubprocess> process_;
    Flood flood_;
};

} // namespace wsa::test
