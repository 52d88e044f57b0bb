/* SPDX-License-Identifier: GPL-2.0-or-later */
// An attached console: the commands go to a console that keeps the library running in
// another process (wsa-host --control SOCKET), its output comes back.
#pragma once

namespace wsa::console {

/// Connects to the control socket at `path` and passes standard input there and the
/// output back, with line editing on a terminal, until the input ends (the running
/// console detaches, the library goes on) or the other side goes. Returns the exit status.
int attach(const char *path);

} // namespace wsa::console
