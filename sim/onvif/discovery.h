/* SPDX-License-Identifier: GPL-2.0-or-later */
// The camera's WS-Discovery target service, served by gSOAP's wsddapi plugin: a UDP port on
// a loopback address that answers a directed Probe with the camera's ProbeMatch, unicast to
// the sender. It never announces itself (Hello and Bye go to the multicast group) and never
// sends to a group. One thread takes one datagram at a time, each in a gSOAP context of its
// own; the socket's receive buffer is the only queue, so a flood costs a bounded amount, and
// oversize datagrams are dropped.
#pragma once

#include <atomic>
#include <netinet/in.h>
#include <string>
#include <thread>
#include <vector>

struct soap;

namespace wsa::onvif {

struct DiscoveryOptions {
    std::string address;     // an IPv4 loopback address; anything else is refused
    int port = 0;            // 0: the system picks one (see port())
    std::string device_host; // "HOST:PORT" of the device service, for the XAddrs
    // Also answer probes sent to the WS-Discovery group, joined on the loopback interface
    // only. Refused unless the network namespace has no interface but loopback, so that
    // stock clients that only probe the group can be tried where nothing leaves.
    bool group_on_isolated_loopback = false;
};

class Discovery {
  public:
    ~Discovery() { stop(); }
    /// Binds and starts answering; "" on success, else what went wrong.
    std::string start(const DiscoveryOptions &options);
    int port() const { return port_; }
    void stop();

    /// Fixes what the camera announces without opening a socket (start does it first);
    /// "" on success, else what is wrong with the options.
    std::string configure(const DiscoveryOptions &options);
    /// Serves one datagram from `from` exactly as the discovery thread does, but writes the
    /// answer into the returned text instead of to a socket ("" when it answers nothing).
    /// After configure, never beside a started thread.
    std::string answer(const char *datagram, size_t size, const sockaddr_in &from);

    /// What the camera announces, fixed once started; the probe handler reads it.
    struct Target {
        std::string endpoint; // urn:uuid:..., stable for the same device address
        std::string types;    // QNames with the namespace table's prefixes
        std::string scopes;   // the device service's scopes, space-separated
        std::string xaddrs;   // the device service's address
    };

  private:
    void serve_loop();
    void take_datagram(int socket);
    struct soap *new_context(int socket);
    void serve_datagram(int socket, const char *datagram, size_t size, const sockaddr_in &from);

    Target target_;
    std::vector<int> sockets_;
    int port_ = 0;
    int wake_[2] = {-1, -1}; // a pipe: stop() wakes the loop
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

} // namespace wsa::onvif
