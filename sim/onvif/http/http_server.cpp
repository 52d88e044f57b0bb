// SPDX-License-Identifier: GPL-2.0-or-later
#include "http_server.h"

#include "gsoap.h"

#include <algorithm>
#include <fcntl.h>
#include <glib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace wsa::onvif {

namespace {
size_t max_body = 0; // the largest body taken; set before the request threads start
void remember_defaults(struct soap *soap);

// Connections whose request has not arrived whole; past this many, the one that has
// waited longest is let go.
constexpr size_t kMostArriving = 256;
// What the accepting loop reads of a request before handing it over as it arrives.
constexpr size_t kMostBuffered = 64 * 1024;
// Connections refused or answered, waiting for their client to close; past this many,
// the oldest is closed at once. Each is closed after the server's time-out, or once
// kMostDropped bytes more came.
constexpr size_t kMostParting = 32;
constexpr size_t kMostDropped = 1 << 20;

// Why a request that its client ended before it was whole is refused.
constexpr const char *kCutShort = "The request ends before its message does";
constexpr const char *kChunkedCutShort = "The chunked body ends before its last chunk";

// The threads that may serve requests handed over before they were whole: all but a
// quarter of them (at least one kept, when there are two or more).
size_t share_for_large(int threads) {
    return threads > 1 ? size_t(threads) - std::max<size_t>(1, size_t(threads) / 4) : 1;
}
} // namespace

std::string HttpServer::listen(const HttpOptions &options) {
    options_ = options;
    master_ = soap_new();
    if (!master_)
        return "no gSOAP context";
    master_->bind_flags = SO_REUSEADDR;
    remember_defaults(master_);
    master_->accept_timeout = 1; // the acceptor looks at the stop flag once a second
    if (!soap_valid_socket(soap_bind(master_, options_.address.c_str(), options_.port, 64))) {
        std::string why =
            "cannot listen on " + options_.address + ":" + std::to_string(options_.port);
        if (master_->errnum)
            why += std::string(": ") + g_strerror(master_->errnum);
        soap_end(master_); // what the bind allocated
        soap_free(master_);
        master_ = nullptr;
        return why;
    }
    sockaddr_storage bound{};
    socklen_t size = sizeof bound;
    if (getsockname(master_->master, reinterpret_cast<sockaddr *>(&bound), &size) == 0)
        port_ =
            ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&bound)->sin6_port
                                              : reinterpret_cast<sockaddr_in *>(&bound)->sin_port);
    return "";
}

void HttpServer::serve(Handler handler) {
    max_body = options_.max_body;
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
        wake_[0] = wake_[1] = -1; // the loop then looks at its state once a second
    handler_ = std::move(handler);
    busy_answer_ = render_fault(503, true, nullptr, "Too many clients at once; try again later");
    cut_short_answer_ = render_fault(400, false, "WellFormed", kCutShort);
    chunk_cut_short_answer_ = render_fault(400, false, "WellFormed", kChunkedCutShort);
    for (int i = 0; i < options_.threads; ++i)
        workers_.emplace_back([this] { serve_loop(); });
    {
        // Ready means every request thread waits for a connection: the first clients
        // meet the whole set.
        std::unique_lock<std::mutex> hold(lock_);
        ready_.wait(hold, [this] { return idle_.size() == workers_.size(); });
    }
    acceptor_ = std::thread([this] { accept_loop(); });
}

void HttpServer::stop() {
    if (!master_)
        return;
    stopping_ = true;
    {
        std::lock_guard<std::mutex> hold(lock_);
        for (IdleThread *t : idle_)
            t->wake.notify_one();
    }
    wake_acceptor();
    if (acceptor_.joinable())
        acceptor_.join();
    for (auto &w : workers_)
        w.join();
    workers_.clear();
    for (auto &c : waiting_)
        close(c.socket);
    waiting_.clear();
    for (auto &c : kept_)
        close(c.socket);
    kept_.clear();
    for (int socket : closing_) // handed over after the accepting loop ended
        close(socket);
    closing_.clear();
    for (int &end : wake_)
        if (end >= 0)
            close(std::exchange(end, -1));
    soap_closesock(master_);
    soap_end(master_);
    soap_free(master_);
    master_ = nullptr;
}

// A connection a request thread is done with: its answer is written and its sending side
// shut, and the accepting loop closes it once the client has read the answer.
void HttpServer::see_out(int socket) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        closing_.push_back(socket);
    }
    wake_acceptor();
}

void HttpServer::wake_acceptor() {
    if (wake_[1] >= 0) {
        const char byte = 1;
        [[maybe_unused]] ssize_t n = write(wake_[1], &byte, 1); // a full pipe wakes it too
    }
}

// The accepting loop: it accepts, reads each connection's request as it arrives without
// holding a thread, hands over what is whole, lets go of what is not whole by its
// deadline, takes back kept connections between their requests, and sees refused
// connections out. It never waits on one client: every socket it reads or writes is read
// or written only as far as it goes without blocking.
void HttpServer::accept_loop() {
    std::vector<Connection> arriving;
    std::vector<pollfd> fds;
    const long long timeout_us = options_.timeout_s * 1000000LL;
    std::vector<int> closing;
    while (!stopping_) {
        long long now = g_get_monotonic_time();
        {
            std::lock_guard<std::mutex> hold(lock_);
            for (auto &c : kept_) {
                c.deadline = now + timeout_us;
                go_on_if_asked(c); // its next request may have come with the last one
                arriving.push_back(std::move(c));
            }
            kept_.clear();
            closing.swap(closing_);
        }
        for (int socket : closing)
            part(socket, "", false); // answered, and its sending side shut
        closing.clear();
        // What is whole goes to a thread; what did not arrive whole in time goes; what the
        // client ended before it was whole is answered 400 (an incomplete message is an
        // error), unless it is too large to have been read ahead.
        for (auto c = arriving.begin(); c != arriving.end();) {
            if (c->ended && !c->arrival.whole() && !c->large) {
                part(c->socket, c->arrival.chunked() ? chunk_cut_short_answer_ : cut_short_answer_,
                     true);
                c = arriving.erase(c);
            } else if ((c->arrival.whole() || c->large) && hand_over(*c)) {
                c = arriving.erase(c);
            } else if (c->deadline <= now) {
                close(c->socket);
                c = arriving.erase(c);
            } else {
                ++c;
            }
        }
        while (!parting_.empty() && parting_.front().deadline <= now) {
            close(parting_.front().socket);
            parting_.pop_front();
        }
        long long wait_us = 1000000; // the stop flag, looked at once a second at least
        fds.assign({{master_->master, POLLIN, 0}, {wake_[0], POLLIN, 0}});
        for (const auto &c : arriving) {
            // One that waits for a thread is not read meanwhile.
            fds.push_back({c.socket, short(c.large || c.ended ? 0 : POLLIN), 0});
            wait_us = std::min(wait_us, c.deadline - now);
        }
        for (const auto &p : parting_) {
            fds.push_back(
                {p.socket, short((p.ended ? 0 : POLLIN) | (p.answer.empty() ? 0 : POLLOUT)), 0});
            wait_us = std::min(wait_us, p.deadline - now);
        }
        if (poll(fds.data(), fds.size(), int((std::max(wait_us, 0LL) + 999) / 1000)) < 0)
            continue;
        if (fds[1].revents) {
            char drain[64];
            while (read(wake_[0], drain, sizeof drain) > 0) {
            }
        }
        // A connection the client reset is let go (one waiting for a thread is not read).
        for (size_t i = 0; i < arriving.size(); ++i)
            if (fds[i + 2].revents && ((fds[i + 2].revents & (POLLERR | POLLHUP | POLLNVAL)) ||
                                       !read_arriving(arriving[i]))) {
                close(arriving[i].socket);
                arriving[i].socket = -1;
            }
        arriving.erase(std::remove_if(arriving.begin(), arriving.end(),
                                      [](const Connection &c) { return c.socket < 0; }),
                       arriving.end());
        const size_t parting_at = fds.size() - parting_.size();
        for (size_t i = 0; i < parting_.size(); ++i)
            if (fds[parting_at + i].revents &&
                !step_parting(parting_[i], fds[parting_at + i].revents)) {
                close(parting_[i].socket);
                parting_[i].socket = -1;
            }
        parting_.erase(std::remove_if(parting_.begin(), parting_.end(),
                                      [](const Parting &p) { return p.socket < 0; }),
                       parting_.end());
        if (fds[0].revents)
            accept_one(arriving);
    }
    for (auto &c : arriving)
        close(c.socket);
    for (auto &p : parting_)
        close(p.socket);
    parting_.clear();
}

// Takes a connection out: the answer it is refused with is written as far as it goes now,
// the rest as the socket takes it (an answered one comes with nothing left to write).
void HttpServer::part(int socket, const std::string &answer, bool ended) {
    if (parting_.size() >= kMostParting) {
        close(parting_.front().socket);
        parting_.pop_front();
    }
    Parting p;
    p.socket = socket;
    p.answer = answer;
    p.deadline = g_get_monotonic_time() + options_.timeout_s * 1000000LL;
    p.ended = ended;
    if ((!p.answer.empty() && !write_answer(p)) || (p.ended && p.answer.empty())) {
        close(socket);
        return;
    }
    parting_.push_back(std::move(p));
}

// Writes what the socket takes of the answer, and ends our side once it is all written;
// false when the connection failed.
bool HttpServer::write_answer(Parting &p) {
    const ssize_t n = send(p.socket, p.answer.data(), p.answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    p.answer.erase(0, size_t(n));
    if (p.answer.empty())
        shutdown(p.socket, SHUT_WR);
    return true;
}

// One poll's events of a connection on its way out; false when it is done with (the client
// closed after reading its answer, sent too much more, or the connection failed).
bool HttpServer::step_parting(Parting &p, short revents) {
    if (revents & (POLLERR | POLLNVAL))
        return false;
    if ((revents & POLLOUT) && !p.answer.empty() && !write_answer(p))
        return false;
    if (revents & (POLLIN | POLLHUP)) {
        char sink[4096];
        ssize_t n;
        while ((n = recv(p.socket, sink, sizeof sink, MSG_DONTWAIT)) > 0) {
            p.dropped += size_t(n);
            if (p.dropped > kMostDropped)
                return false;
        }
        if (n == 0)
            p.ended = true;
        else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return false;
    }
    return !(p.ended && p.answer.empty());
}

void HttpServer::accept_one(std::vector<Connection> &arriving) {
    SOAP_SOCKET s = soap_accept(master_);
    if (!soap_valid_socket(s))
        return;                            // a client that left at once
    master_->socket = SOAP_INVALID_SOCKET; // the connection is the loop's, then a thread's
    if (arriving.size() >= kMostArriving) {
        auto oldest = std::min_element(
            arriving.begin(), arriving.end(),
            [](const Connection &a, const Connection &b) { return a.deadline < b.deadline; });
        close(oldest->socket);
        arriving.erase(oldest);
    }
    Connection c;
    c.socket = s;
    c.deadline = g_get_monotonic_time() + options_.timeout_s * 1000000LL;
    // Most clients have sent their request by now.
    if (read_arriving(c))
        arriving.push_back(std::move(c));
    else
        close(s);
}

// Reads what the connection sent; false when it failed. A request larger than what is read
// ahead waits for a thread as it arrives; one the client ended before it was whole is
// answered 400 by the accepting loop.
bool HttpServer::read_arriving(Connection &c) {
    char buffer[16384];
    while (c.arrived.size() < kMostBuffered && !c.arrival.whole()) {
        const ssize_t n =
            recv(c.socket, buffer, std::min(sizeof buffer, kMostBuffered - c.arrived.size()),
                 MSG_DONTWAIT);
        if (n == 0) {
            c.ended = true;
            return !c.arrived.empty(); // a kept connection closed between requests goes
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return false;
        if (n < 0)
            break; // all there is for now
        c.arrived.append(buffer, size_t(n));
        c.arrival.feed(buffer, size_t(n));
    }
    c.large = !c.arrival.whole() && c.arrived.size() >= kMostBuffered;
    go_on_if_asked(c);
    return true;
}

// A client that waits to be told to go on before it sends its body (Expect: 100-continue)
// is told so once its head has arrived: the body is what the loop waits for. gSOAP would
// say it as it reads the head, which happens only once the body is here.
void HttpServer::go_on_if_asked(Connection &c) {
    if (c.continued || !c.arrival.head_done() || c.arrival.whole() || !c.arrival.expects_continue())
        return;
    static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    c.continued = true; // if the socket takes none of it, the client goes on after its own wait
    [[maybe_unused]] ssize_t n =
        send(c.socket, kContinue, sizeof kContinue - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
}

// Gives the connection to a thread, or to the queue, or answers it 503; false when it has
// to wait (a large request while its share of the threads is taken).
bool HttpServer::hand_over(Connection &c) {
    std::unique_lock<std::mutex> hold(lock_);
    if (c.large && (idle_.empty() || large_ >= share_for_large(options_.threads)))
        return false;
    // Refused once every thread has a request and the queue is full.
    if (!c.large && waiting_.size() + busy_ >= static_cast<size_t>(options_.threads) +
                                                   static_cast<size_t>(options_.queue)) {
        hold.unlock();
        part(c.socket, busy_answer_, c.ended);
        return true;
    }
    c.whole = !c.large;
    if (idle_.empty()) {
        waiting_.push_back(std::move(c));
        return true;
    }
    IdleThread *thread = idle_.back();
    idle_.pop_back();
    ++busy_;
    large_ += c.large;
    thread->connection = std::move(c);
    thread->wake.notify_one();
    return true;
}

namespace {

// Closes a connection after its answer. What the client sent and we did not read (the rest
// of an oversized body, or bytes it sends on after its answer) must be read and dropped
// before the close, or closing resets the connection before the client has read the
// answer: the accepting loop sees the connection out, so that no request thread waits on a
// client for it.
thread_local std::function<void(int)> close_later; // the request thread's server
int close_after_answer(struct soap *, SOAP_SOCKET socket) {
    if (!close_later)
        return close(socket) == 0 ? SOAP_OK : SOAP_EOF;
    shutdown(socket, SHUT_WR); // done already, unless gSOAP closes without shutting down
    close_later(socket);
    return SOAP_OK;
}

// gSOAP's own HTTP writers and readers, which the hooks below run after their check.
int (*gsoap_response)(struct soap *, int, ULONG64) = nullptr;
int (*gsoap_parse_header)(struct soap *, const char *, const char *) = nullptr;
int (*gsoap_put_header)(struct soap *, const char *, const char *) = nullptr;
int (*gsoap_parse)(struct soap *) = nullptr;
size_t (*gsoap_receive)(struct soap *, char *, size_t) = nullptr;

// The request as the thread reads it: first what the accepting loop read ahead, then the
// socket; every byte goes through `arrival`, which knows where the request ends.
struct Reading {
    std::string ahead;
    size_t taken = 0;
    HttpArrival arrival;
    std::string rest;         // read beyond the request: the start of the client's next one
    bool ended_early = false; // the client ended its side before the request was whole
    bool head_seen = false;   // by the accepting loop, before it handed the request over
    // Its 400 answers, for a body of a declared length and for a chunked one.
    const std::string *cut_short = nullptr, *chunk_cut_short = nullptr;
};
thread_local Reading reading;

size_t on_receive_bytes(struct soap *soap, char *into, size_t size) {
    size_t n;
    if (reading.taken < reading.ahead.size()) {
        n = std::min(size, reading.ahead.size() - reading.taken);
        memcpy(into, reading.ahead.data() + reading.taken, n);
        reading.taken += n;
    } else {
        n = gsoap_receive(soap, into, size);
        char c;
        if (n == 0 && !reading.arrival.whole() &&
            recv(soap->socket, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0)
            reading.ended_early = true; // not a time-out: the client has ended its side
    }
    reading.arrival.feed(into, n);
    return n;
}

// Once the message is read: a chunked body must have ended with its last chunk, not with
// the connection (a truncated body is never processed). What gSOAP read beyond the
// message is kept for the connection's next request, before its answer reuses the buffer.
int on_message_read(struct soap *soap) {
    if (reading.arrival.chunked() && !reading.arrival.whole()) {
        soap->version = 2;
        sender_fault(soap, "WellFormed", nullptr, kChunkedCutShort);
        return soap->error = 400; // gSOAP answers its fault with this status if it can
    }
    if (soap->bufidx < soap->buflen)
        reading.rest.assign(soap->buf + soap->bufidx, soap->buflen - soap->bufidx);
    return SOAP_OK;
}

// What the request thread serves: the connection is counted busy until its first answer
// starts, so that a client that sends its next request after reading this answer never
// finds the thread counted busy.
struct Serving {
    std::function<void()> answered;
    bool counted = false;
    int status = 0;  // an HTTP status that the server's state sets, not the message's fault
    int sending = 0; // the status of the answer whose head is being written
};

thread_local Serving serving;

// gSOAP ends a connection's directions before it closes it. A client that ended its
// request before it was whole and got no answer for it (gSOAP lets such a request go) is
// told 400 first.
int on_shutdown(struct soap *, SOAP_SOCKET socket, int how) {
    if (reading.ended_early && !serving.counted && reading.cut_short) {
        reading.ended_early = false; // told once
        const std::string &answer =
            reading.arrival.chunked() ? *reading.chunk_cut_short : *reading.cut_short;
        [[maybe_unused]] ssize_t n =
            send(socket, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    // gSOAP shuts both directions before it closes; the reading side stays open for the
    // accepting loop to drain what the client still sends.
    return shutdown(socket, how == SHUT_RDWR ? SHUT_WR : how);
}

int on_response(struct soap *soap, int status, ULONG64 count) {
    if (serving.answered && !serving.counted) {
        serving.counted = true;
        serving.answered();
    }
    const int sending = serving.status ? serving.status : status;
    // gSOAP answers a method it has no handler for (GET, PUT, PATCH, DELETE) with 405.
    serving.sending = sending >= SOAP_GET_METHOD && sending <= SOAP_HTTP_METHOD ? 405 : sending;
    const int e = gsoap_response(soap, sending, count);
    serving.sending = 0;
    return e;
}

// A declared body beyond the cap is answered 413 before it is read. A client that asked to
// be told to go on has been told by the accepting loop, which saw the head, or sent its
// body at once: gSOAP does not tell it again.
int on_header(struct soap *soap, const char *key, const char *value) {
    if (!soap_tag_cmp(key, "Expect") && reading.head_seen)
        return SOAP_OK;
    if (!soap_tag_cmp(key, "Content-Length")) {
        const ULONG64 length = soap_strtoull(value, nullptr, 10);
        if (length > max_body) {
            soap->version = 2;
            sender_fault(soap, nullptr, nullptr,
                         "The request body exceeds " + std::to_string(max_body) + " bytes");
            return soap->error = 413; // gSOAP answers its fault with this status
        }
    }
    return gsoap_parse_header(soap, key, value);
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

// HTTP/1.1 framing that two readers could take two ways is refused (RFC 9112): see
// HttpArrival::framing_fault().
int on_parse(struct soap *soap) {
    const int e = gsoap_parse(soap);
    if (e != SOAP_OK)
        return e;
    const char *why = reading.arrival.framing_fault();
    if (!why)
        return SOAP_OK;
    soap->version = 2;
    sender_fault(soap, nullptr, nullptr, std::string("Ambiguous HTTP framing: ") + why);
    return soap->error = 400; // gSOAP answers its fault with this status
}

// The answer says nothing of the toolkit that wrote it; a 405 says which method is allowed
// (RFC 9110), just before gSOAP ends the head.
int on_put_header(struct soap *soap, const char *key, const char *value) {
    if (key && !soap_tag_cmp(key, "Server"))
        return SOAP_OK;
    if (!key && serving.sending == 405) {
        const int e = gsoap_put_header(soap, "Allow", "POST");
        if (e != SOAP_OK)
            return e;
    }
    return gsoap_put_header(soap, key, value);
}

// The services answer POST only; OPTIONS gets 405 as GET does, before any credentials are
// asked for.
int only_post(struct soap *) {
    return 405;
}

// HEAD's answer is the head alone: no fault can follow it, and no Content-Length, since
// that would have to be the length of the fault a GET gets.
int head_not_allowed(struct soap *soap) {
    static constexpr char kAnswer[] =
        "HTTP/1.1 405 Method Not Allowed\r\nAllow: POST\r\nConnection: close\r\n\r\n";
    soap->keep_alive = 0;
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

// gSOAP's own writers and readers, taken from the listening context before any request
// thread starts.
void remember_defaults(struct soap *soap) {
    gsoap_response = soap->fresponse;
    gsoap_parse_header = soap->fparsehdr;
    gsoap_put_header = soap->fposthdr;
    gsoap_parse = soap->fparse;
    gsoap_receive = soap->frecv;
}

void install_hooks(struct soap *soap) {
    soap->fposthdr = on_put_header;
    soap->fparse = on_parse;
    soap->fhead = head_not_allowed;
    soap->fopt = only_post;
    soap->fresponse = on_response;
    soap->fparsehdr = on_header;
    soap->fpreparerecv = on_receive;
    soap->fform = on_other_post;
    soap->fclosesocket = close_after_answer;
    soap->fshutdownsocket = on_shutdown;
    soap->frecv = on_receive_bytes;
    soap->fpreparefinalrecv = on_message_read;
    // gSOAP looks before writing a fault whether the client is still there, and takes one
    // that has shut down its sending side for gone: such a client still reads its answer.
    soap->fpoll = nullptr;
}

} // namespace

int send_fault_with_status(struct soap *soap, int status) {
    const int saved = serving.status;
    serving.status = status;
    const int e = soap_send_fault(soap);
    serving.status = saved;
    return e;
}

namespace {
std::string *rendering = nullptr; // where render_fault()'s context writes

int render_bytes(struct soap *, const char *data, size_t length) {
    rendering->append(data, length);
    return SOAP_OK;
}
} // namespace

// An answer the accepting loop writes itself, as gSOAP writes it to a client; rendered on
// the thread that starts the server, before the loop runs.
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

void HttpServer::serve_loop() {
    struct soap *soap = soap_copy(master_);
    soap->master = SOAP_INVALID_SOCKET; // never ours to close
    soap->recv_timeout = options_.timeout_s;
    soap->send_timeout = options_.timeout_s;
    soap->transfer_timeout = options_.timeout_s; // the whole request, however it trickles
    // gSOAP's cap counts the whole message as it reads it in blocks (headers, and more of
    // the body than asked): it is the hard stop for bodies without a declared length, while
    // a declared Content-Length beyond the limit is answered with 413 before reading it.
    soap->recv_maxlength = options_.max_body + 2 * SOAP_BUFLEN;
    soap_set_mode(soap, SOAP_IO_KEEPALIVE);
    install_hooks(soap);
    close_later = [this](int socket) { see_out(socket); };
    IdleThread self;
    while (true) {
        Connection c;
        {
            std::unique_lock<std::mutex> hold(lock_);
            if (!stopping_ && !waiting_.empty()) {
                c = std::move(waiting_.front());
                waiting_.pop_front();
                ++busy_;
            } else {
                self.connection = Connection{};
                idle_.push_back(&self);
                ready_.notify_all();
                self.wake.wait(hold, [&] { return stopping_ || self.connection.socket >= 0; });
                if (self.connection.socket < 0) {
                    idle_.erase(std::find(idle_.begin(), idle_.end(), &self));
                    break;
                }
                c = std::move(self.connection);
            }
        }
        soap->socket = c.socket;
        reading.ahead = std::move(c.arrived);
        reading.taken = 0;
        reading.arrival = HttpArrival{};
        reading.rest.clear();
        reading.ended_early = false;
        reading.head_seen = c.arrival.head_done();
        reading.cut_short = &cut_short_answer_;
        reading.chunk_cut_short = &chunk_cut_short_answer_;
        scan = Scan{};
        serving.counted = false;
        serving.answered = [this, large = c.large] {
            std::lock_guard<std::mutex> hold(lock_);
            --busy_;
            large_ -= large;
        };
        // gSOAP counts a connection's requests down from max_keep_alive.
        soap->keep_alive = soap->max_keep_alive - c.served;
        const bool keep = handler_(soap) && soap_valid_socket(soap->socket) && !stopping_;
        if (!serving.counted)
            serving.answered(); // a connection that got no answer
        serving.answered = nullptr;
        if (keep) {
            // Back to the accepting loop with what the client sent beyond this request.
            Connection next;
            next.socket = soap->socket;
            next.served = c.served + 1;
            next.arrived = reading.rest + reading.ahead.substr(reading.taken);
            next.arrival.feed(next.arrived.data(), next.arrived.size());
            soap->socket = SOAP_INVALID_SOCKET;
            std::lock_guard<std::mutex> hold(lock_);
            kept_.push_back(std::move(next));
        } else if (soap_valid_socket(soap->socket)) {
            soap_closesock(soap);
        }
        wake_acceptor(); // a thread is free, or a connection is back
        soap_destroy(soap);
        soap_end(soap);
    }
    close_later = nullptr;
    soap_free(soap);
}

} // namespace wsa::onvif
