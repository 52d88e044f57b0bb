/* SPDX-License-Identifier: GPL-2.0-or-later */
// The stand-in's HTTP front: gSOAP's listener on one address, a bounded set of request
// threads, and a bounded queue of accepted connections waiting for one; a connection that
// finds the queue full is answered at once with 503 and a SOAP fault.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct soap;

namespace wsa::onvif {

struct HttpOptions {
    std::string address = "127.0.0.1";
    int port = 0;              // 0: the system picks one (see port())
    int threads = 4;           // requests served at once
    int queue = 16;            // accepted connections waiting for a thread
    size_t max_body = 1 << 20; // larger request bodies get 413
    int timeout_s = 5;         // receive and send time-out of each connection
};

struct HttpResponse {
    int status = 200; // 0: nothing to answer
    std::string body; // a SOAP envelope
};

class HttpServer {
  public:
    /// Writes the answer to a request body into `response`, whose body is empty on entry
    /// (a buffer the request thread keeps, so appending to it is cheap).
    using Handler = std::function<void(const char *body, size_t length, HttpResponse &response)>;
    ~HttpServer() { stop(); }
    /// Binds and starts the threads; "" on success, else what went wrong.
    std::string start(const HttpOptions &options, Handler handler);
    /// The same in two steps: bind (connections wait in the listen queue), then serve.
    std::string listen(const HttpOptions &options);
    void serve(Handler handler);
    int port() const { return port_; }
    void stop();

  private:
    void accept_loop();
    void serve_loop();
    // The answer to the connection's request; status 0 for none.
    void answer(struct soap *soap, HttpResponse &response);
    void refuse(int socket);
    static void finish(int socket);

    HttpOptions options_;
    Handler handler_;
    struct soap *master_ = nullptr;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    // A request thread waiting for a connection. The acceptor hands a connection to the
    // thread that went idle last: its answer buffer and what it last read are the ones
    // still in the processor's caches (a thousand rules answered from a cold thread take
    // half as long again).
    struct IdleThread {
        std::condition_variable wake;
        int socket = -1;
    };
    std::mutex lock_; // guards waiting_, idle_ and busy_; the acceptor and request threads
    std::condition_variable ready_;  // start() waits on it for the threads
    std::deque<int> waiting_;        // accepted while every thread had a connection
    std::vector<IdleThread *> idle_; // the last went idle last
    size_t busy_ = 0;                // connections handed to a thread and not answered yet
    std::thread acceptor_;
    std::vector<std::thread> workers_;
};

/// The full text of an HTTP response carrying `body` as SOAP 1.2.
std::string http_response_text(int status, const std::string &body);

} // namespace wsa::onvif
