/* SPDX-License-Identifier: GPL-2.0-or-later */
// The web server in front of the camera's SOAP service: lighttpd, run from a configuration
// written here, on a listening socket it inherits (so that port 0 works and the port is
// ours before it starts). It frames every request, holds slow and idle clients, caps heads
// and bodies, and hands each whole request to the SOAP service over a Unix socket, one
// request per connection.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace wsa::onvif {

struct LighttpdOptions {
    std::string program = "lighttpd"; // looked up on PATH, then in /usr/sbin
    std::string run_dir;              // private (0700): its configuration, pages and uploads
    std::string backend;              // the SOAP service's Unix socket
    std::string address;              // of the inherited listening socket
    int port = 0;
    size_t max_body = 1 << 20; // larger bodies get 413
    int timeout_s = 5;         // read, write and keep-alive idle time-outs
    std::string error_log;     // lighttpd's log; "" for its standard error (ours)
    std::string pid_file;      // "" for none
    /// Answers lighttpd gives itself, by status, as bodies with their content type.
    std::vector<std::pair<int, std::string>> pages;
};

/// The configuration lighttpd runs with for these options.
std::string lighttpd_configuration(const LighttpdOptions &options);

class Lighttpd {
  public:
    ~Lighttpd() { stop(); }
    /// Writes the configuration, checks it with lighttpd -tt, and starts lighttpd on
    /// `listening` (a bound, listening socket). "" on success, else what went wrong.
    std::string start(const LighttpdOptions &options, int listening);
    /// Ends lighttpd and waits for it.
    void stop();
    pid_t pid() const { return pid_; }
    const std::string &error_log() const { return error_log_; }

  private:
    pid_t pid_ = -1;
    std::string error_log_;
};

} // namespace wsa::onvif
