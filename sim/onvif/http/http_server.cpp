// SPDX-License-Identifier: GPL-2.0-or-later
#include "http_server.h"

#include "gsoap.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <glib.h>
#include <glib/gstdio.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

namespace wsa::onvif {

namespace {

// Connections refused with 503 that the accepting thread still reads from: lighttpd reads
// the answer once it has written its request, and a socket closed with its request unread
// would reset before lighttpd has read the answer. Past this many, the oldest is closed.
constexpr size_t kMostParting = 64;

// gSOAP's own HTTP writers and readers, which the hooks below run after their check.
int (*gsoap_response)(struct soap *, int, ULONG64) = nullptr;
int (*gsoap_parse_header)(struct soap *, const char *, const char *) = nullptr;
int (*gsoap_put_header)(struct soap *, const char *, const char *) = nullptr;

void remember_defaults(struct soap *soap) {
    gsoap_response = soap->fresponse;
    gsoap_parse_header = soap->fparsehdr;
    gsoap_put_header = soap->fposthdr;
}

// The header fields gSOAP is given, by their exact names: gSOAP matches names loosely
// ("Content_Length" is its Content-Length), so a field lighttpd took for another one must
// never reach it. lighttpd frames the request and gives its length; it never sends a
// chunked body, and has answered Expect itself.
int on_header(struct soap *soap, const char *key, const char *value) {
    static constexpr const char *kTaken[] = {
        "Host",          "Content-Type",    "Content-Length",  "SOAPAction",
        "Connection",    "X-Forwarded-For", "Accept-Encoding", "Content-Encoding",
        "Authorization",
    };
    for (const char *name : kTaken)
        if (strcasecmp(key, name) == 0)
            return gsoap_parse_header(soap, key, value);
    return SOAP_OK;
}

// The status of the answer whose head is being written.
thread_local int sending = 0;
thread_local int forced_status = 0; // an HTTP status that the server's state sets

// Whether the request being served has had an answer begun, and what it gets when gSOAP
// lets it go without one (XML that is no SOAP envelope).
thread_local bool responded = false;
thread_local const std::string *unanswered = nullptr;
// The request thread's server, told once the answer is begun: the thread needs nothing
// more of its connection, and lighttpd may hand the whole answer on (its length known)
// before the thread has shut its side, so that a client that sends its next request after
// reading this answer never finds the thread counted busy.
thread_local std::function<void()> answered;

void tell_answer_begun() {
    if (answered)
        std::exchange(answered, nullptr)();
}

int on_response(struct soap *soap, int status, ULONG64 count) {
    responded = true;
    tell_answer_begun();
    const int s = forced_status ? forced_status : status;
    // gSOAP answers a method it has no handler for with its own code: that is 405.
    sending = s >= SOAP_GET_METHOD && s <= SOAP_HTTP_METHOD ? 405 : s;
    const int e = gsoap_response(soap, sending, count);
    sending = 0;
    return e;
}

// The answer says nothing of the toolkit that wrote it; a 405 says which method is allowed
// (RFC 9110), just before gSOAP ends the head.
int on_put_header(struct soap *soap, const char *key, const char *value) {
    if (key && !soap_tag_cmp(key, "Server"))
        return SOAP_OK;
    if (!key && sending == 405) {
        const int e = gsoap_put_header(soap, "Allow", "POST");
        if (e != SOAP_OK)
            return e;
    }
    return gsoap_put_header(soap, key, value);
}

// The services answer POST only: every other method gets 405 before any credentials are
// asked for (gSOAP would take PUT and PATCH for POST).
int only_post(struct soap *) {
    return 405;
}

// HEAD's answer is the head alone: no fault can follow it.
int head_not_allowed(struct soap *soap) {
    static constexpr char kAnswer[] =
        "HTTP/1.1 405 Method Not Allowed\r\nAllow: POST\r\nContent-Length: 0\r\nConnection: "
        "close\r\n\r\n";
    soap->keep_alive = 0;
    responded = true;
    [[maybe_unused]] const int e = soap->fsend(soap, kAnswer, sizeof kAnswer - 1);
    return soap->error = SOAP_STOP;
}

// An XML message that is no SOAP envelope: gSOAP would let it go unanswered.
int on_other_post(struct soap *soap) {
    soap->version = 2;
    sender_fault(soap, "Tag", nullptr, "The request is not a SOAP 1.2 envelope");
    send_fault_with_status(soap, 400);
    return soap->error = SOAP_STOP;
}

// What the scan of a request's bytes has seen so far: inside a tag, inside a quoted
// value, and how many attributes the tag has.
struct Scan {
    bool in_tag = false;
    char quote = 0;
    size_t attributes = 0;
};
thread_local Scan scan;
// gSOAP's parser takes time quadratic in an element's attributes; no ONVIF message needs
// more than a few dozen on one element.
constexpr size_t kMostAttributes = 256;

// SOAP messages carry no document type declaration, and its entities are never expanded:
// a message with one is refused before anything in it is parsed. Neither is an element
// with more attributes than any message needs.
int on_receive(struct soap *soap, const char *data, size_t length) {
    static constexpr char kDoctype[] = "<!DOCTYPE";
    const char *end = data + length;
    for (const char *p = data; p < end; ++p) {
        const char c = *p;
        if (scan.quote) {
            scan.quote = c == scan.quote ? 0 : scan.quote;
        } else if (c == '<') {
            if (size_t(end - p) >= sizeof kDoctype - 1 &&
                memcmp(p, kDoctype, sizeof kDoctype - 1) == 0)
                return soap->version = 2,
                       sender_fault(soap, "WellFormed", nullptr,
                                    "A document type declaration is not accepted");
            scan.in_tag = true;
            scan.attributes = 0;
        } else if (!scan.in_tag) {
            continue;
        } else if (c == '>') {
            scan.in_tag = false;
        } else if (c == '"' || c == '\'') {
            scan.quote = c;
        } else if (c == '=' && ++scan.attributes > kMostAttributes) {
            return soap->version = 2,
                   sender_fault(soap, "WellFormed", nullptr,
                                "An element has more than " + std::to_string(kMostAttributes) +
                                    " attributes");
        }
    }
    return SOAP_OK;
}

// Ends a connection after its answer without resetting it: our side is shut, and what
// lighttpd still sends (the rest of a body the service refused unread) is read until
// lighttpd, having read the answer, closes its side.
void part_gently(int socket, int timeout_s) {
    shutdown(socket, SHUT_WR);
    const gint64 deadline = g_get_monotonic_time() + timeout_s * G_USEC_PER_SEC;
    char sink[16384];
    for (gint64 now = g_get_monotonic_time(); now < deadline; now = g_get_monotonic_time()) {
        pollfd p{socket, POLLIN, 0};
        if (poll(&p, 1, int((deadline - now + 999) / 1000)) <= 0)
            break;
        if (recv(socket, sink, sizeof sink, MSG_DONTWAIT) <= 0)
            break;
    }
    close(socket);
}

thread_local int part_timeout_s = 5;

// A request gSOAP lets go without an answer gets one before the connection ends.
void answer_if_unanswered(int socket) {
    if (responded || !unanswered)
        return;
    responded = true;
    [[maybe_unused]] ssize_t n = send(socket, unanswered->data(), unanswered->size(), MSG_NOSIGNAL);
}

// The answer is whole, whichever way it was written: the thread no longer counts as busy.
void tell_answered(int socket) {
    answer_if_unanswered(socket);
    tell_answer_begun();
}

int close_gently(struct soap *, SOAP_SOCKET socket) {
    tell_answered(socket);
    part_gently(socket, part_timeout_s);
    return SOAP_OK;
}

// gSOAP shuts both directions before it closes: the reading side stays open for the close.
int on_shutdown(struct soap *, SOAP_SOCKET socket, int how) {
    tell_answered(socket);
    return shutdown(socket, how == SHUT_RDWR ? SHUT_WR : how);
}

void install_hooks(struct soap *soap) {
    soap->fposthdr = on_put_header;
    soap->fresponse = on_response;
    soap->fparsehdr = on_header;
    soap->fget = only_post;
    soap->fput = only_post;
    soap->fpatch = only_post;
    soap->fdel = only_post;
    soap->fopt = only_post;
    soap->fhead = head_not_allowed;
    soap->fpreparerecv = on_receive;
    soap->fform = on_other_post;
    soap->fclosesocket = close_gently;
    soap->fshutdownsocket = on_shutdown;
    // gSOAP looks before writing a fault whether the client is still there: lighttpd is,
    // and the answers rendered ahead have no socket to look at.
    soap->fpoll = nullptr;
}

std::string *rendering = nullptr; // where render_fault()'s context writes

int render_bytes(struct soap *, const char *data, size_t length) {
    rendering->append(data, length);
    return SOAP_OK;
}

} // namespace

int send_fault_with_status(struct soap *soap, int status) {
    const int saved = forced_status;
    forced_status = status;
    const int e = soap_send_fault(soap);
    forced_status = saved;
    return e;
}

std::string forwarded_client(struct soap *soap) {
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    // Trusted only from lighttpd, which alone reaches the private socket.
    if (!soap_valid_socket(soap->socket) ||
        getpeername(soap->socket, reinterpret_cast<sockaddr *>(&peer), &size) != 0 ||
        peer.ss_family != AF_UNIX || !soap->proxy_from)
        return "";
    std::string list = soap->proxy_from;
    const size_t comma = list.rfind(',');
    std::string last = comma == std::string::npos ? list : list.substr(comma + 1);
    const size_t begin = last.find_first_not_of(" \t");
    const size_t end = last.find_last_not_of(" \t");
    return begin == std::string::npos ? "" : last.substr(begin, end - begin + 1);
}

namespace {
// The public socket's port, for the requests lighttpd hands over on the private one.
std::atomic<int> public_port{0};
} // namespace

int arrival_port(struct soap *soap) {
    sockaddr_storage here{};
    socklen_t length = sizeof here;
    if (!soap_valid_socket(soap->socket) ||
        getsockname(soap->socket, reinterpret_cast<sockaddr *>(&here), &length) != 0)
        return 0;
    switch (here.ss_family) {
    case AF_UNIX:
        return public_port.load();
    case AF_INET:
        return ntohs(reinterpret_cast<const sockaddr_in *>(&here)->sin_port);
    case AF_INET6:
        return ntohs(reinterpret_cast<const sockaddr_in6 *>(&here)->sin6_port);
    default:
        return 0;
    }
}

std::string HttpServer::listen(const HttpOptions &options) {
    options_ = options;
    if (options_.address.empty())
        options_.address = "0.0.0.0"; // every address, as lighttpd's configuration names it
    // The public address first: a stand-in that cannot take it ends before anything else.
    addrinfo hints{}, *found = nullptr;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
    const std::string port = std::to_string(options_.port);
    const std::string where = options_.address + ":" + port;
    if (getaddrinfo(options_.address.c_str(), port.c_str(), &hints, &found) != 0 || !found)
        return "cannot listen on " + where + ": not a numeric address";
    public_ = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    if (public_ >= 0)
        setsockopt(public_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const bool bound = public_ >= 0 && bind(public_, found->ai_addr, found->ai_addrlen) == 0 &&
                       ::listen(public_, 128) == 0;
    freeaddrinfo(found);
    if (!bound) {
        std::string why = "cannot listen on " + where + ": " + g_strerror(errno);
        stop();
        return why;
    }
    sockaddr_storage at{};
    socklen_t size = sizeof at;
    getsockname(public_, reinterpret_cast<sockaddr *>(&at), &size);
    port_ = ntohs(at.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&at)->sin6_port
                                           : reinterpret_cast<sockaddr_in *>(&at)->sin_port);
    public_port = port_;

    // The private socket, in a folder only this user reaches.
    GError *error = nullptr;
    gchar *dir = g_dir_make_tmp("wsa-sim-onvif-XXXXXX", &error);
    if (!dir) {
        std::string why = std::string("cannot make a private folder: ") + error->message;
        g_error_free(error);
        stop();
        return why;
    }
    run_dir_ = dir;
    g_free(dir);
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    const std::string path = run_dir_ + "/soap.sock";
    if (path.size() >= sizeof un.sun_path) {
        stop();
        return "the private folder's path is too long for a socket: " + path;
    }
    memcpy(un.sun_path, path.c_str(), path.size() + 1);
    backend_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (backend_ < 0 || bind(backend_, reinterpret_cast<sockaddr *>(&un), sizeof un) != 0 ||
        ::listen(backend_, 128) != 0) {
        std::string why = "cannot listen on " + path + ": " + g_strerror(errno);
        stop();
        return why;
    }
    master_ = soap_new();
    if (!master_) {
        stop();
        return "no gSOAP context";
    }
    remember_defaults(master_);
    master_->master = backend_; // its copies answer in HTTP, not as CGI
    return "";
}

std::string HttpServer::serve(Handler handler) {
    handler_ = std::move(handler);
    busy_answer_ = render_fault(503, true, nullptr, "Too many clients at once; try again later");
    unanswered_answer_ = render_fault(400, false, "Tag", "The request is not a SOAP 1.2 envelope");
    // lighttpd's own refusals, as the service would word them: the bodies alone.
    const auto body = [this](int status, bool receiver, const std::string &reason) {
        const std::string whole = render_fault(status, receiver, nullptr, reason);
        const size_t at = whole.find("\r\n\r\n");
        return at == std::string::npos ? whole : whole.substr(at + 4);
    };
    LighttpdOptions web;
    web.program = options_.lighttpd;
    web.run_dir = run_dir_;
    web.backend = run_dir_ + "/soap.sock";
    web.address = options_.address;
    web.port = port_;
    web.max_body = options_.max_body;
    web.timeout_s = options_.timeout_s;
    web.error_log = options_.error_log;
    web.pid_file = options_.pid_file;
    const size_t kib = (options_.max_body + 1023) / 1024;
    web.pages = {
        {400, body(400, false, "The request is not well-formed HTTP")},
        {404, body(404, false, "The camera has no service at this address")},
        {408, body(408, false, "The request did not arrive in time")},
        {411, body(411, false, "The request does not say its length")},
        {413, body(413, false, "The request body exceeds " + std::to_string(kib) + " KiB")},
        {414, body(414, false, "The request's address is too long")},
        {417, body(417, false, "The request expects what the camera does not do")},
        {431, body(431, false, "The request's header fields are too large")},
        {500, body(500, true, "The service could not answer")},
        {501, body(501, false, "The request asks for what the camera does not implement")},
        {502, body(502, true, "The service could not answer")},
        {503, body(503, true, "Too many clients at once; try again later")},
        {504, body(504, true, "The service did not answer in time")},
        {505, body(505, false, "The camera speaks HTTP/1.0 and HTTP/1.1 only")},
    };
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
        return std::string("cannot make a pipe: ") + g_strerror(errno);
    for (int i = 0; i < options_.threads; ++i)
        workers_.emplace_back([this] { serve_loop(); });
    acceptor_ = std::thread([this] { accept_loop(); });
    return lighttpd_.start(web, public_);
}

void HttpServer::stop() {
    // lighttpd first: no request comes in while the threads end.
    lighttpd_.stop();
    stopping_ = true;
    if (wake_[1] >= 0) {
        const char byte = 1;
        [[maybe_unused]] ssize_t n = write(wake_[1], &byte, 1);
    }
    {
        std::lock_guard<std::mutex> hold(lock_);
        work_.notify_all();
    }
    if (acceptor_.joinable())
        acceptor_.join();
    for (auto &w : workers_)
        w.join();
    workers_.clear();
    for (int s : waiting_)
        close(s);
    waiting_.clear();
    for (int &end : wake_)
        if (end >= 0)
            close(std::exchange(end, -1));
    for (int *s : {&public_, &backend_})
        if (*s >= 0)
            close(std::exchange(*s, -1));
    if (master_) {
        master_->master = SOAP_INVALID_SOCKET; // closed above
        soap_end(master_);
        soap_free(master_);
        master_ = nullptr;
    }
    if (!run_dir_.empty()) {
        // Only what this server made there: the socket, lighttpd's files, empty folders.
        GDir *dir = g_dir_open(run_dir_.c_str(), 0, nullptr);
        for (const char *name; dir && (name = g_dir_read_name(dir));)
            g_remove((run_dir_ + "/" + name).c_str());
        if (dir)
            g_dir_close(dir);
        g_rmdir(run_dir_.c_str());
        run_dir_.clear();
    }
}

// The accepting thread: it takes lighttpd's connections, each carrying one whole request,
// hands them to the request threads, and answers 503 itself once every thread is busy and
// the queue is full. It never waits on a connection: refused ones are read from as they
// come, until lighttpd closes them.
void HttpServer::accept_loop() {
    struct Parting {
        int socket;
        gint64 deadline;
    };
    std::deque<Parting> parting;
    std::vector<pollfd> fds;
    char sink[16384];
    while (!stopping_) {
        const gint64 now = g_get_monotonic_time();
        while (!parting.empty() && parting.front().deadline <= now) {
            close(parting.front().socket);
            parting.pop_front();
        }
        fds.assign({{backend_, POLLIN, 0}, {wake_[0], POLLIN, 0}});
        int wait_ms = -1;
        for (const auto &p : parting) {
            fds.push_back({p.socket, POLLIN, 0});
            const int ms = int((p.deadline - now + 999) / 1000);
            wait_ms = wait_ms < 0 ? ms : std::min(wait_ms, ms);
        }
        if (poll(fds.data(), fds.size(), wait_ms) < 0)
            continue;
        for (size_t i = 0; i < parting.size(); ++i)
            if (fds[i + 2].revents) {
                ssize_t n;
                while ((n = recv(parting[i].socket, sink, sizeof sink, MSG_DONTWAIT)) > 0) {
                }
                if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                    close(parting[i].socket);
                    parting[i].socket = -1;
                }
            }
        parting.erase(std::remove_if(parting.begin(), parting.end(),
                                     [](const Parting &p) { return p.socket < 0; }),
                      parting.end());
        if (!(fds[0].revents & POLLIN))
            continue;
        const int s = accept4(backend_, nullptr, nullptr, SOCK_CLOEXEC);
        if (s < 0)
            continue;
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (busy_ + waiting_.size() < size_t(options_.threads) + size_t(options_.queue)) {
                waiting_.push_back(s);
                work_.notify_one();
                continue;
            }
        }
        [[maybe_unused]] ssize_t n =
            send(s, busy_answer_.data(), busy_answer_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        shutdown(s, SHUT_WR);
        if (parting.size() >= kMostParting) {
            close(parting.front().socket);
            parting.pop_front();
        }
        parting.push_back({s, g_get_monotonic_time() + options_.timeout_s * G_USEC_PER_SEC});
    }
    for (auto &p : parting)
        close(p.socket);
}

// An answer the accepting thread writes itself, as gSOAP writes it to a client; rendered
// before the threads start.
std::string HttpServer::render_fault(int status, bool receiver, const char *subcode,
                                     const std::string &reason) {
    std::string answer;
    struct soap *soap = soap_copy(master_); // its listener makes the answer HTTP, not CGI
    soap->socket = SOAP_INVALID_SOCKET;
    install_hooks(soap);
    soap->fsend = render_bytes;
    rendering = &answer;
    soap->version = 2; // nothing was read: the answer is SOAP 1.2 all the same
    (receiver ? receiver_fault : sender_fault)(soap, subcode, nullptr, reason);
    send_fault_with_status(soap, status);
    rendering = nullptr;
    soap->master = SOAP_INVALID_SOCKET; // never the copy's to close
    soap_destroy(soap);
    soap_end(soap);
    soap_free(soap);
    return answer;
}

// A request thread: one whole request per connection, each read from an empty input
// state (no keep-alive: lighttpd ends every connection after its answer).
void HttpServer::serve_loop() {
    struct soap *soap = soap_copy(master_);
    soap->master = SOAP_INVALID_SOCKET; // never ours to close
    soap->recv_timeout = options_.timeout_s;
    soap->send_timeout = options_.timeout_s;
    soap->transfer_timeout = options_.timeout_s;
    // lighttpd caps the body; this is the hard stop should anything else reach the socket.
    soap->recv_maxlength = options_.max_body + 2 * SOAP_BUFLEN;
    install_hooks(soap);
    part_timeout_s = options_.timeout_s;
    while (true) {
        int s;
        {
            std::unique_lock<std::mutex> hold(lock_);
            work_.wait(hold, [this] { return stopping_ || !waiting_.empty(); });
            if (stopping_)
                break;
            s = waiting_.front();
            waiting_.pop_front();
            ++busy_;
        }
        soap->socket = s;
        soap->keep_alive = 0;
        scan = Scan{};
        responded = false;
        unanswered = &unanswered_answer_;
        answered = [this] {
            std::lock_guard<std::mutex> hold(lock_);
            --busy_;
        };
        handler_(soap);
        if (soap_valid_socket(soap->socket))
            soap_closesock(soap);
        tell_answer_begun(); // a connection gSOAP let go some other way
        soap->socket = SOAP_INVALID_SOCKET;
        soap_destroy(soap);
        soap_end(soap);
    }
    soap_free(soap);
}

} // namespace wsa::onvif
