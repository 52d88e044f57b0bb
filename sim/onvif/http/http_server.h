/* SPDX-License-Identifier: GPL-2.0-or-later */
// The stand-in's HTTP front: lighttpd on the public address, in front of a gSOAP service
// on a private Unix socket, served as gSOAP's samples serve it: one thread accepts, a
// bounded pool of request threads each serves one whole request per connection with the
// generated dispatcher, and a bounded queue holds connections waiting for one. lighttpd
// frames every request and hands it over only once it is whole, so a slow client costs a
// connection of lighttpd's, never a request thread; past the queue, the accepting thread
// answers 503 at once.
#pragma once

#include "lighttpd.h"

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
    int port = 0;                      // 0: the system picks one (see port())
    int threads = 4;                   // requests served at once
    int queue = 16;                    // whole requests waiting for a thread
    size_t max_body = 1 << 20;         // larger request bodies get 413
    int timeout_s = 5;                 // lighttpd's read, write and keep-alive idle time-outs, and
                                       // the request threads' receive and send time-outs
    std::string lighttpd = "lighttpd"; // the web server's program
    std::string error_log;             // lighttpd's log ("" for the stand-in's standard error)
    std::string pid_file;              // where lighttpd writes its process id ("" none)
};

class HttpServer {
  public:
    /// Serves one request on a request thread's context.
    using Handler = std::function<void(struct soap *soap)>;
    ~HttpServer() { stop(); }
    /// Binds the public address and the private socket; clients wait in the listen queue
    /// until serve() starts lighttpd. "" on success, else what went wrong.
    std::string listen(const HttpOptions &options);
    /// Starts the request threads and lighttpd; "" on success, else what went wrong.
    std::string serve(Handler handler);
    /// The listening context, which every request thread copies (soap_copy: its user and
    /// plugins with it); set up what the threads need there between listen() and serve().
    struct soap *context() const {
        return master_;
    }
    int port() const { return port_; }
    const Lighttpd &web_server() const { return lighttpd_; }
    void stop();

  private:
    void accept_loop();
    void serve_loop();
    std::string render_fault(int status, bool receiver, const char *subcode,
                             const std::string &reason);

    HttpOptions options_;
    Handler handler_;
    struct soap *master_ = nullptr;
    int public_ = -1;     // lighttpd's listening socket, inherited by it
    int backend_ = -1;    // the private Unix socket lighttpd connects to
    std::string run_dir_; // private: the socket, lighttpd's configuration and pages
    int port_ = 0;
    Lighttpd lighttpd_;
    std::atomic<bool> stopping_{false};
    int wake_[2] = {-1, -1}; // a pipe: stop() wakes the accepting thread
    std::mutex lock_;        // guards waiting_ and busy_
    std::condition_variable work_;
    std::deque<int> waiting_;       // connections accepted and not taken by a thread yet
    size_t busy_ = 0;               // requests a thread is serving
    std::string busy_answer_;       // 503, written by the accepting thread itself
    std::string unanswered_answer_; // 400, for a request gSOAP lets go without an answer
    std::thread acceptor_;
    std::vector<std::thread> workers_;
};

/// Sends the context's fault with this HTTP status instead of the fault's own.
int send_fault_with_status(struct soap *soap, int status);

/// The address of the client lighttpd serves: the last entry of its X-Forwarded-For,
/// which lighttpd appends; "" when the request did not come from lighttpd.
std::string forwarded_client(struct soap *soap);

/// The port of the camera's address that the request arrived on: the public socket's
/// for a request that lighttpd handed over, the connection's own for a TCP client; 0
/// when neither is known.
int arrival_port(struct soap *soap);

} // namespace wsa::onvif
