/* SPDX-License-Identifier: GPL-2.0-or-later */
// The stand-in's HTTP front: gSOAP's listener on one address, a bounded set of request
// threads that each serve a connection with the generated dispatcher (soap_serve), and a
// bounded queue of accepted connections waiting for one; a connection that finds the queue
// full is answered at once with 503 and a SOAP fault.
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
    int timeout_s = 5;         // receive and send time-out, and the bound on a whole request
};

class HttpServer {
  public:
    /// Serves one connection on a request thread's context (soap_serve).
    using Handler = std::function<void(struct soap *soap)>;
    ~HttpServer() { stop(); }
    /// Binds; connections wait in the listen queue until serve() starts the threads. ""
    /// on success, else what went wrong.
    std::string listen(const HttpOptions &options);
    void serve(Handler handler);
    int port() const { return port_; }
    void stop();

  private:
    void accept_loop();
    void serve_loop();
    void refuse(int socket);

    HttpOptions options_;
    Handler handler_;
    struct soap *master_ = nullptr;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    // A request thread waiting for a connection.
    struct IdleThread {
        std::condition_variable wake;
        int socket = -1;
    };
    std::mutex lock_; // guards waiting_, idle_ and busy_; the acceptor and request threads
    std::condition_variable ready_;  // start() waits on it for the threads
    std::deque<int> waiting_;        // accepted while every thread had a connection
    std::vector<IdleThread *> idle_; // waiting for a connection
    size_t busy_ = 0;                // connections handed to a thread and not answered yet
    std::thread acceptor_;
    std::vector<std::thread> workers_;
};

/// Sends the context's fault with this HTTP status instead of the fault's own.
int send_fault_with_status(struct soap *soap, int status);

} // namespace wsa::onvif
