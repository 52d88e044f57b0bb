// SPDX-License-Identifier: GPL-2.0-or-later
// The camera's WS-Discovery target service over gSOAP's wsddapi: its event handlers, and a
// loop that hands each datagram to wsddapi's dispatcher, which answers a Probe that the
// handler matched with a ProbeMatches datagram to the sender.
#include "discovery.h"

#include "device_service.h"
#include "gsoap.h"

extern "C" {
#include "wsaapi.h"
#include "wsddapi.h"
}

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <fcntl.h>
#include <glib.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace wsa::onvif {
namespace {

// SOAP over UDP allows datagrams up to 64 KiB; a Probe takes well under 2 KiB. Larger
// datagrams are dropped before gSOAP sees them.
constexpr size_t kMostDatagram = 8 * 1024;
// The socket's receive buffer is the only queue: what arrives beyond it, the kernel drops.
constexpr int kReceiveBuffer = 64 * 1024;
constexpr const char *kGroup = "239.255.255.250";
constexpr int kGroupPort = 3702;
constexpr const char *kAnonymous2004 =
    "http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous";
constexpr const char *kRfc3986 = "http://schemas.xmlsoap.org/ws/2005/04/discovery/rfc3986";
constexpr const char *kStrcmp0 = "http://schemas.xmlsoap.org/ws/2005/04/discovery/strcmp0";

// The contexts that serve discovery carry their target in `user`; the HTTP contexts, whose
// dispatcher knows the same operations, never do.
std::atomic<const Discovery::Target *> serving_target{nullptr};

const Discovery::Target *target_of(struct soap *soap) {
    const Discovery::Target *t = serving_target.load();
    return t && soap->user == t ? t : nullptr;
}

std::vector<std::string> words(const char *text) {
    std::vector<std::string> out;
    std::istringstream in(text ? text : "");
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

bool is_loopback(const sockaddr_in &a) {
    return (ntohl(a.sin_addr.s_addr) >> 24) == 127;
}

// Every type the probe names must be one of the camera's (an empty list matches).
bool types_match(const Discovery::Target &target, const char *types) {
    const auto ours = words(target.types.c_str());
    for (const auto &asked : words(types))
        if (std::find(ours.begin(), ours.end(), asked) == ours.end())
            return false;
    return true;
}

std::string lower(std::string s) {
    for (char &c : s)
        c = g_ascii_tolower(c);
    return s;
}

// RFC 3986 matching as WS-Discovery defines it: the same scheme and authority (in any
// case), and the probe's path segments a prefix of the scope's.
bool scope_prefix(const std::string &scope, const std::string &asked) {
    const size_t scheme = asked.find("://");
    if (scheme == std::string::npos)
        return false;
    const size_t path = asked.find('/', scheme + 3);
    const size_t head = path == std::string::npos ? asked.size() : path;
    if (lower(scope.substr(0, head)) != lower(asked.substr(0, head)))
        return false;
    std::string prefix = asked.substr(head);
    while (!prefix.empty() && prefix.back() == '/')
        prefix.pop_back();
    const std::string rest = scope.size() > head ? scope.substr(head) : "";
    return rest.compare(0, prefix.size(), prefix) == 0 &&
           (rest.size() == prefix.size() || rest[prefix.size()] == '/');
}

// Every scope the probe names must match one of the camera's by the rule it names; a rule
// the camera does not know matches nothing.
bool scopes_match(const Discovery::Target &target, const char *scopes, const char *match_by) {
    const bool exact = match_by && strcmp(match_by, kStrcmp0) == 0;
    if (match_by && *match_by && !exact && strcmp(match_by, kRfc3986) != 0)
        return false;
    const auto ours = words(target.scopes.c_str());
    for (const auto &asked : words(scopes)) {
        bool found = false;
        for (const auto &scope : ours)
            found = found || (exact ? scope == asked : scope_prefix(scope, asked));
        if (!found)
            return false;
    }
    return true;
}

// A name-based UUID (version 5 layout) of the device's address: the same camera at the
// same address keeps its endpoint reference across restarts.
std::string endpoint_of(const std::string &device_host) {
    const std::string name = "wsa-sim-onvif " + device_host;
    GChecksum *sum = g_checksum_new(G_CHECKSUM_SHA1);
    g_checksum_update(sum, reinterpret_cast<const guchar *>(name.data()), name.size());
    guint8 digest[20];
    gsize length = sizeof digest;
    g_checksum_get_digest(sum, digest, &length);
    g_checksum_free(sum);
    digest[6] = (digest[6] & 0x0f) | 0x50;
    digest[8] = (digest[8] & 0x3f) | 0x80;
    char text[64];
    snprintf(text, sizeof text,
             "urn:uuid:%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
             digest[0], digest[1], digest[2], digest[3], digest[4], digest[5], digest[6], digest[7],
             digest[8], digest[9], digest[10], digest[11], digest[12], digest[13], digest[14],
             digest[15]);
    return text;
}

// True when every interface of this network namespace is a loopback one: nothing sent
// here can reach another machine.
bool only_loopback_interfaces() {
    struct if_nameindex *all = if_nameindex();
    if (!all)
        return false;
    const int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bool only = probe >= 0;
    for (struct if_nameindex *i = all; only && i->if_index != 0; ++i) {
        ifreq request{};
        g_strlcpy(request.ifr_name, i->if_name, sizeof request.ifr_name);
        only = ioctl(probe, SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags & IFF_LOOPBACK);
    }
    if (probe >= 0)
        close(probe);
    if_freenameindex(all);
    return only;
}

// Bound without SO_REUSEADDR or SO_REUSEPORT: with either, another local program that sets
// it too could bind the same port beside the camera, take the probes meant for it and
// answer with addresses of its own. Joining the group needs neither: the port and group
// socket bind different addresses, which never clash.
int bind_udp(const sockaddr_in &at, std::string &why) {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0)
        return why = std::string("no UDP socket: ") + g_strerror(errno), -1;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
    if (bind(s, reinterpret_cast<const sockaddr *>(&at), sizeof at) != 0) {
        char host[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &at.sin_addr, host, sizeof host);
        why = "cannot bind the discovery port " + std::string(host) + ":" +
              std::to_string(ntohs(at.sin_port)) + ": " + g_strerror(errno);
        close(s);
        return -1;
    }
    return s;
}

// The group, joined on the loopback interface only; the socket sends nothing to it.
int join_group_on_loopback(std::string &why) {
    if (!only_loopback_interfaces())
        return why = "--discovery-group needs a network namespace with nothing but "
                     "loopback (unshare -n)",
               -1;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(kGroupPort);
    inet_pton(AF_INET, kGroup, &at.sin_addr);
    const int s = bind_udp(at, why);
    if (s < 0)
        return -1;
    ip_mreq join{};
    inet_pton(AF_INET, kGroup, &join.imr_multiaddr);
    join.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
    const unsigned char off = 0;
    setsockopt(s, IPPROTO_IP, IP_MULTICAST_LOOP, &off, sizeof off);
    if (setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0) {
        why = std::string("cannot join the WS-Discovery group on loopback: ") + g_strerror(errno) +
              " (ip link set lo multicast on; ip route add 224.0.0.0/4 dev lo)";
        close(s);
        return -1;
    }
    return s;
}

// The camera's namespace table with ONVIF discovery's WS-Addressing (2004/08) first: what
// the discovery port writes is in it, while it still reads the 2005/08 version.
const struct Namespace *discovery_namespaces() {
    static const std::vector<struct Namespace> table = [] {
        std::vector<struct Namespace> t;
        for (const struct Namespace *n = namespaces; n->id; ++n) {
            t.push_back(*n);
            if (strcmp(n->id, "wsa5") == 0) {
                t.back().ns = "http://schemas.xmlsoap.org/ws/2004/08/addressing";
                t.back().in = "http://www.w3.org/2005/08/addressing";
            }
        }
        t.push_back({nullptr, nullptr, nullptr, nullptr});
        return t;
    }();
    return table.data();
}

// The datagram being served: gSOAP reads it from here, not from the socket.
struct Unread {
    const char *at = nullptr;
    size_t left = 0;
};
thread_local Unread unread;
// Where answer() collects what its context writes.
thread_local std::string *answer_sink = nullptr;

// Set by the Probe handler when wsddapi is to send its matches; anything else a listener
// would write (wsaapi answers a header it refuses with an HTTP 202 and a fault, and
// soap_begin_serve faults what does not parse) is dropped, so only ProbeMatches leave.
thread_local bool sending_matches = false;
using Send = int (*)(struct soap *, const char *, size_t);
thread_local Send gsoap_send = nullptr; // gSOAP's own send, as a new context has it

int send_matches_only(struct soap *soap, const char *text, size_t size) {
    return sending_matches ? gsoap_send(soap, text, size) : SOAP_OK;
}

int collect_matches_only(struct soap *, const char *text, size_t size) {
    if (sending_matches && answer_sink)
        answer_sink->append(text, size);
    return SOAP_OK;
}

// Nothing here connects anywhere: wsaapi's fault path connects to the ReplyTo or FaultTo
// address the datagram names.
SOAP_SOCKET connect_nowhere(struct soap *soap, const char *, const char *, int) {
    soap->error = SOAP_TCP_ERROR;
    return SOAP_INVALID_SOCKET;
}

int resolve_nothing(struct soap *, const char *, struct in_addr *) {
    return SOAP_ERR;
}

size_t read_datagram(struct soap *, char *buffer, size_t size) {
    const size_t n = std::min(size, unread.left);
    memcpy(buffer, unread.at, n);
    unread.at += n;
    unread.left -= n;
    return n;
}

} // namespace

std::string Discovery::configure(const DiscoveryOptions &options) {
    sockaddr_in at{};
    if (inet_pton(AF_INET, options.address.c_str(), &at.sin_addr) != 1 || !is_loopback(at))
        return "the discovery port takes an IPv4 loopback address (127.0.0.0/8), not '" +
               options.address + "'";
    if (options.port < 0 || options.port > 65535)
        return "no such discovery port: " + std::to_string(options.port);
    target_ = {};
    target_.endpoint = endpoint_of(options.device_host);
    target_.types = "dn:NetworkVideoTransmitter tds:Device";
    for (const auto &scope : device_scopes())
        target_.scopes += (target_.scopes.empty() ? "" : " ") + scope;
    target_.xaddrs = "http://" + options.device_host + kDeviceServicePath;
    serving_target = &target_;
    // A new instance each start, as WS-Discovery's AppSequence asks.
    soap_wsdd_set_InstanceId(static_cast<unsigned int>(g_get_real_time() / G_USEC_PER_SEC));
    return "";
}

std::string Discovery::start(const DiscoveryOptions &options) {
    if (std::string wrong = configure(options); !wrong.empty())
        return wrong;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<uint16_t>(options.port));
    inet_pton(AF_INET, options.address.c_str(), &at.sin_addr);
    std::string why;
    std::vector<int> sockets;
    sockets.push_back(bind_udp(at, why));
    if (sockets.back() >= 0 && options.group_on_isolated_loopback)
        sockets.push_back(join_group_on_loopback(why));
    if (sockets.back() < 0 || pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        for (int s : sockets)
            if (s >= 0)
                close(s);
        return why.empty() ? std::string("no pipe: ") + g_strerror(errno) : why;
    }
    sockaddr_in bound{};
    socklen_t size = sizeof bound;
    getsockname(sockets.front(), reinterpret_cast<sockaddr *>(&bound), &size);
    port_ = ntohs(bound.sin_port);

    sockets_ = sockets;
    thread_ = std::thread([this] { serve_loop(); });
    return "";
}

// A context for one datagram: gSOAP's error paths leave a context in states of their own
// (a failed connect, another output mode), so no datagram is served by one that served
// another.
struct soap *Discovery::new_context(int socket) {
    struct soap *soap = soap_new1(SOAP_IO_UDP);
    if (!soap)
        return nullptr;
    soap_set_namespaces(soap, discovery_namespaces());
    soap_register_plugin(soap, soap_wsa);
    soap->user = &target_;
    soap->master = soap->socket = socket;
    soap->recv_maxlength = kMostDatagram;
    soap->send_timeout = 1;
    soap->frecv = read_datagram;
    // The socket is the loop's: gSOAP never closes it or shuts it down after an answer (a
    // shut UDP socket receives nothing more and polls readable for good).
    soap->fclosesocket = [](struct soap *, SOAP_SOCKET) { return SOAP_OK; };
    soap->fshutdownsocket = [](struct soap *, SOAP_SOCKET, int) { return SOAP_OK; };
    if (!gsoap_send)
        gsoap_send = soap->fsend;
    soap->fsend = answer_sink ? collect_matches_only : send_matches_only;
    soap->fopen = connect_nowhere;
    soap->fresolve = resolve_nothing;
    return soap;
}

std::string Discovery::answer(const char *datagram, size_t size, const sockaddr_in &from) {
    std::string answer;
    answer_sink = &answer;
    serve_datagram(SOAP_INVALID_SOCKET, datagram, size, from);
    answer_sink = nullptr;
    return answer;
}

void Discovery::stop() {
    if (!thread_.joinable()) {
        serving_target = nullptr;
        return;
    }
    stopping_ = true;
    const char wake = 1;
    if (write(wake_[1], &wake, 1) < 0) {
        // the pipe is never full: one byte wakes the loop for good
    }
    thread_.join();
    for (int s : sockets_)
        close(s);
    sockets_.clear();
    serving_target = nullptr;
    close(wake_[0]);
    close(wake_[1]);
}

void Discovery::serve_loop() {
    std::vector<pollfd> watched;
    for (int s : sockets_)
        watched.push_back({s, POLLIN, 0});
    watched.push_back({wake_[0], POLLIN, 0});
    while (!stopping_) {
        if (poll(watched.data(), watched.size(), -1) < 0 && errno != EINTR)
            break;
        for (size_t i = 0; i < sockets_.size(); ++i)
            if (watched[i].revents & POLLIN)
                take_datagram(sockets_[i]);
    }
}

void Discovery::take_datagram(int socket) {
    char datagram[kMostDatagram + 1];
    sockaddr_in from{};
    socklen_t from_size = sizeof from;
    const ssize_t n = recvfrom(socket, datagram, sizeof datagram - 1, MSG_TRUNC,
                               reinterpret_cast<sockaddr *>(&from), &from_size);
    if (n > 0 && from_size == sizeof from)
        serve_datagram(socket, datagram, size_t(n), from);
}

// One datagram, looked at before gSOAP parses it (its size, its sender, no document type
// declaration), dropped when it fails, else served by wsddapi. Nothing is ever answered
// but a ProbeMatches to the sender: faults stay unsent, as over UDP they go unheard and
// wsaapi would relay them to an address the datagram names.
void Discovery::serve_datagram(int socket, const char *data, size_t size, const sockaddr_in &from) {
    if (size == 0 || size > kMostDatagram || from.sin_family != AF_INET || !is_loopback(from))
        return;
    // gSOAP reads up to the terminating NUL, and the checks below need one.
    static thread_local char datagram[kMostDatagram + 1];
    memcpy(datagram, data, size);
    datagram[size] = '\0';
    if (memchr(datagram, '\0', size) || strstr(datagram, "<!DOCTYPE") ||
        strstr(datagram, "<!ENTITY"))
        return;
    struct soap *soap = new_context(socket);
    if (!soap)
        return;
    memcpy(&soap->peer, &from, sizeof from);
    soap->peerlen = sizeof from;
    unread = {datagram, size};
    soap->keep_alive = 0;
    sending_matches = false;
    // soap_begin_serve's steps without its fault: a datagram it cannot read would be
    // answered with one.
    soap_begin(soap);
    if (soap_begin_recv(soap) == SOAP_OK && soap_envelope_begin_in(soap) == SOAP_OK &&
        soap_recv_header(soap) == SOAP_OK && soap_body_begin_in(soap) == SOAP_OK)
        soap_wsdd_serve_request(soap);
    sending_matches = false;
    unread = {};
    soap->master = soap->socket = SOAP_INVALID_SOCKET;
    soap_destroy(soap);
    soap_end(soap);
    soap_free(soap);
}

} // namespace wsa::onvif

using namespace wsa::onvif;

// wsddapi's event handlers. Only Probe is answered; the camera keeps no view of other
// devices, so Hello, Bye and the matches of others' probes are let go.
extern "C" {

soap_wsdd_mode wsdd_event_Probe(struct soap *soap, const char *, const char *, const char *Types,
                                const char *Scopes, const char *MatchBy,
                                struct wsdd__ProbeMatchesType *matches) {
    const Discovery::Target *target = target_of(soap);
    // Ad hoc, wsddapi sends nothing itself: an unmatched probe goes unanswered.
    if (!target || !types_match(*target, Types) || !scopes_match(*target, Scopes, MatchBy))
        return SOAP_WSDD_ADHOC;
    // The answer goes to the datagram's sender only: a ReplyTo or FaultTo address would
    // make wsaapi connect to wherever the probe says. wsaapi addresses the answer to the
    // probe's From: ONVIF discovery's anonymous address.
    soap->header->wsa5__ReplyTo = nullptr;
    soap->header->wsa5__FaultTo = nullptr;
    auto *from = static_cast<struct wsa5__EndpointReferenceType *>(
        soap_malloc(soap, sizeof(struct wsa5__EndpointReferenceType)));
    if (!from)
        return SOAP_WSDD_ADHOC;
    soap_default_wsa5__EndpointReferenceType(soap, from);
    from->Address = soap_strdup(soap, kAnonymous2004);
    soap->header->wsa5__From = from;
    soap_wsdd_init_ProbeMatches(soap, matches);
    if (soap_wsdd_add_ProbeMatch(soap, matches, target->endpoint.c_str(), target->types.c_str(),
                                 target->scopes.c_str(), nullptr, target->xaddrs.c_str(), 1))
        return SOAP_WSDD_ADHOC;
    sending_matches = true;
    return SOAP_WSDD_MANAGED;
}

soap_wsdd_mode wsdd_event_Resolve(struct soap *, const char *, const char *, const char *,
                                  struct wsdd__ResolveMatchType *) {
    return SOAP_WSDD_ADHOC;
}

void wsdd_event_Hello(struct soap *, unsigned int, const char *, unsigned int, const char *,
                      const char *, const char *, const char *, const char *, const char *,
                      const char *, unsigned int) {}

void wsdd_event_Bye(struct soap *, unsigned int, const char *, unsigned int, const char *,
                    const char *, const char *, const char *, const char *, const char *,
                    const char *, unsigned int *) {}

void wsdd_event_ProbeMatches(struct soap *, unsigned int, const char *, unsigned int, const char *,
                             const char *, struct wsdd__ProbeMatchesType *) {}

void wsdd_event_ResolveMatches(struct soap *, unsigned int, const char *, unsigned int,
                               const char *, const char *, struct wsdd__ResolveMatchType *) {}

} // extern "C"
