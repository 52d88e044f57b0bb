// SPDX-License-Identifier: GPL-2.0-or-later
#include "http_server.h"

#include "soap_xml.h"
#include "stdsoap2.h"

#include <algorithm>
#include <glib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace wsa::onvif {

namespace {

const char *reason_phrase(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 405:
        return "Method Not Allowed";
    case 413:
        return "Payload Too Large";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Error";
    }
}

constexpr size_t kKeptAnswerBytes = 4 << 20;

std::string http_head(int status, size_t length) {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) +
           "\r\nContent-Type: application/soap+xml; charset=utf-8\r\nContent-Length: " +
           std::to_string(length) + "\r\nConnection: close\r\n\r\n";
}

bool send_all(int socket, const std::string &text, int flags) {
    size_t sent = 0;
    while (sent < text.size()) {
        const ssize_t n =
            send(socket, text.data() + sent, text.size() - sent, MSG_NOSIGNAL | flags);
        if (n <= 0)
            return false; // the client left or stopped reading
        sent += static_cast<size_t>(n);
    }
    return true;
}

// gSOAP lets a context's socket go once a request without keep-alive is read, so the
// answer is written on the connection's descriptor itself, bounded by the send time-out.
// The head goes first and the body after it as it stands: a GetRules answer of a thousand
// rules is a quarter megabyte, not copied again behind its head.
void send_response(int socket, int timeout_s, const HttpResponse &response) {
    timeval tv{timeout_s, 0};
    setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (send_all(socket, http_head(response.status, response.body.size()), MSG_MORE))
        send_all(socket, response.body, 0);
}

} // namespace

std::string http_response_text(int status, const std::string &body) {
    return http_head(status, body.size()) + body;
}

std::string HttpServer::start(const HttpOptions &options, Handler handler) {
    std::string why = listen(options);
    if (why.empty())
        serve(std::move(handler));
    return why;
}

std::string HttpServer::listen(const HttpOptions &options) {
    options_ = options;
    master_ = soap_new();
    if (!master_)
        return "no gSOAP context";
    master_->bind_flags = SO_REUSEADDR;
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
    handler_ = std::move(handler);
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
    if (acceptor_.joinable())
        acceptor_.join();
    for (auto &w : workers_)
        w.join();
    workers_.clear();
    for (int s : waiting_)
        close(s);
    waiting_.clear();
    soap_closesock(master_);
    soap_end(master_);
    soap_free(master_);
    master_ = nullptr;
}

void HttpServer::accept_loop() {
    while (!stopping_) {
        SOAP_SOCKET s = soap_accept(master_);
        if (!soap_valid_socket(s))
            continue;                          // the accept time-out, or a client that left at once
        master_->socket = SOAP_INVALID_SOCKET; // the connection is the request thread's
        std::unique_lock<std::mutex> hold(lock_);
        // Refused once every thread has a connection and the queue is full.
        if (waiting_.size() + busy_ >=
            static_cast<size_t>(options_.threads) + static_cast<size_t>(options_.queue)) {
            hold.unlock();
            refuse(s);
            continue;
        }
        if (idle_.empty()) {
            waiting_.push_back(s);
            continue;
        }
        IdleThread *thread = idle_.back();
        idle_.pop_back();
        thread->socket = s;
        ++busy_;
        thread->wake.notify_one();
    }
}

void HttpServer::refuse(int socket) {
    // Whatever the client already sent is read first, so that closing does not reset the
    // connection before it reads the answer.
    char sink[4096];
    while (recv(socket, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
    const std::string text = http_response_text(
        503, fault_envelope(
                 receiver_fault(nullptr, nullptr, "Too many clients at once; try again later")));
    timeval tv{1, 0};
    setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    [[maybe_unused]] ssize_t sent = send(socket, text.data(), text.size(), MSG_NOSIGNAL);
    shutdown(socket, SHUT_WR);
    close(socket);
}

// Closes a connection after its answer: what the client sent and we did not read (the rest
// of an oversized body) is read and dropped first, a bounded amount for at most a second,
// so that closing does not reset the connection before the client has read the answer.
void HttpServer::finish(int socket) {
    shutdown(socket, SHUT_WR);
    timeval tv{1, 0};
    setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char sink[4096];
    size_t dropped = 0;
    ssize_t n;
    while (dropped < (1u << 20) && (n = recv(socket, sink, sizeof sink, 0)) > 0)
        dropped += static_cast<size_t>(n);
    close(socket);
}

void HttpServer::serve_loop() {
    struct soap *soap = soap_copy(master_);
    // One answer buffer per thread, kept from request to request: a large answer is written
    // into memory already there instead of pages the system must hand out again each time.
    HttpResponse response;
    soap->master = SOAP_INVALID_SOCKET; // never ours to close
    IdleThread self;
    while (true) {
        int s = -1;
        {
            std::unique_lock<std::mutex> hold(lock_);
            if (!stopping_ && !waiting_.empty()) {
                s = waiting_.front();
                waiting_.pop_front();
                ++busy_;
            } else {
                self.socket = -1;
                idle_.push_back(&self);
                ready_.notify_all();
                self.wake.wait(hold, [&] { return stopping_ || self.socket >= 0; });
                if (self.socket < 0) {
                    idle_.erase(std::find(idle_.begin(), idle_.end(), &self));
                    break;
                }
                s = self.socket;
            }
        }
        soap->socket = s;
        soap->keep_alive = 1; // the connection stays open until the answer is written
        response.status = 0;
        response.body.clear();
        answer(soap, response);
        soap->socket = SOAP_INVALID_SOCKET;
        {
            // Free before the client can read the answer: a client that sends its next
            // request after reading this one never finds this thread counted busy.
            std::lock_guard<std::mutex> hold(lock_);
            --busy_;
        }
        if (response.status)
            send_response(s, options_.timeout_s, response);
        finish(s);
        if (response.body.capacity() > kKeptAnswerBytes)
            std::string().swap(response.body); // not kept for one huge answer
        soap_destroy(soap);
        soap_end(soap);
    }
    soap_free(soap);
}

void HttpServer::answer(struct soap *soap, HttpResponse &response) {
    const auto fault = [&response](int status, const char *reason) {
        response.status = status;
        response.body = fault_envelope(sender_fault(nullptr, nullptr, reason));
    };
    soap->recv_timeout = options_.timeout_s;
    soap->send_timeout = options_.timeout_s;
    // gSOAP's cap counts the whole message as it reads it in blocks (headers, and more of
    // the body than asked): it is the hard stop for bodies without a declared length, while
    // a declared Content-Length beyond the cap is answered with 413 before reading it.
    soap->recv_maxlength = options_.max_body + 2 * SOAP_BUFLEN;
    const int error = soap_begin_recv(soap);
    if (error == SOAP_GET_METHOD || soap->status == SOAP_GET)
        return fault(405, "Only POST is served");
    const std::string too_large =
        "The request body exceeds " + std::to_string(options_.max_body) + " bytes";
    // gSOAP refuses a declared length beyond recv_maxlength (SOAP_EOM or SOAP_LENGTH).
    if (error == SOAP_EOM || error == SOAP_LENGTH || soap->length > options_.max_body)
        return fault(413, too_large.c_str());
    if (error != SOAP_OK)
        return; // a client that timed out, went away or spoke no HTTP
    size_t length = 0;
    char *body = soap_http_get_body(soap, &length);
    if (!body) {
        if (soap->error == SOAP_EOM)
            fault(413, too_large.c_str());
        return;
    }
    soap_end_recv(soap);
    if (length > options_.max_body)
        return fault(413, too_large.c_str());
    handler_(body, length, response);
}

} // namespace wsa::onvif
