/* SPDX-License-Identifier: GPL-2.0-or-later */
// The stand-in's HTTP front: gSOAP's listener on one address, a bounded set of request
// threads that each serve one request with the generated dispatcher, and a bounded queue of
// requests waiting for one; a request that finds the queue full is answered at once with
// 503 and a SOAP fault, without the accepting loop ever waiting on that client. The
// accepting loop reads each request until it has arrived whole and only then hands it to a
// thread, so that clients who trickle their bytes hold no thread; one the client ends
// before it is whole is answered 400. A request too large to wait for whole goes to a
// thread as it arrives, but such requests never take the last share of the threads. A
// kept-alive connection comes back to the accepting loop between requests.
#pragma once

#include "http_arrival.h"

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
                               // and on the wait between two requests of one connection
};

class HttpServer {
  public:
    /// Serves one request on a request thread's context; true when the connection is kept
    /// for another.
    using Handler = std::function<bool(struct soap *soap)>;
    ~HttpServer() { stop(); }
    /// Binds; connections wait in the listen queue until serve() starts the threads. ""
    /// on success, else what went wrong.
    std::string listen(const HttpOptions &options);
    void serve(Handler handler);
    /// The listening context, which every request thread copies (soap_copy: its user and
    /// plugins with it); set up what the threads need there between listen() and serve().
    struct soap *context() const {
        return master_;
    }
    int port() const { return port_; }
    void stop();

  private:
    // An accepted connection: what it sent that nobody has read yet, and its deadline.
    struct Connection {
        int socket = -1;
        std::string arrived;    // read by the accepting loop, not yet by gSOAP
        long long deadline = 0; // monotonic µs: cut off when its request is not whole by then
        int served = 0;         // requests answered on it
        bool whole = false;     // handed over with its request whole
        bool large = false;     // waits for a thread as it arrives, too large to wait whole
        bool ended = false;     // the client sent all it will send
        bool continued = false; // told to go on with its body (it asked to wait for that)
        HttpArrival arrival;    // of the request it is sending
    };
    // A connection on its way out, refused or answered: the accepting loop writes what is
    // left of its answer as far as the socket takes it, then reads and drops what the client
    // still sends until the client closes or a short deadline passes, so that closing does
    // not reset the connection before the client has read the answer.
    struct Parting {
        int socket = -1;
        std::string answer;     // what is still to be written
        long long deadline = 0; // monotonic µs: closed by then, whatever the client does
        size_t dropped = 0;     // bytes read and dropped
        bool ended = false;     // the client sent all it will send
    };
    void accept_loop();
    void serve_loop();
    std::string render_fault(int status, bool receiver, const char *subcode,
                             const std::string &reason);
    void part(int socket, const std::string &answer, bool ended);
    static bool write_answer(Parting &p);
    static bool step_parting(Parting &p, short revents);
    // The accepting loop's steps over the connections whose request has not arrived whole.
    void accept_one(std::vector<Connection> &arriving);
    bool read_arriving(Connection &c);
    static void go_on_if_asked(Connection &c);
    bool hand_over(Connection &c);
    void see_out(int socket);
    void wake_acceptor();

    HttpOptions options_;
    Handler handler_;
    struct soap *master_ = nullptr;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    struct IdleThread {
        std::condition_variable wake;
        Connection connection;
    };
    std::mutex lock_; // guards waiting_, idle_, busy_, large_, kept_ and closing_; the
                      // acceptor and request threads take it, never while serving a request
    std::condition_variable ready_;  // start() waits on it for the threads
    std::deque<Connection> waiting_; // whole while every thread had a request
    std::vector<IdleThread *> idle_; // waiting for a connection
    size_t busy_ = 0;                // requests handed to a thread and not answered yet
    size_t large_ = 0;               // of those, handed over before they were whole
    std::vector<Connection> kept_;   // answered and kept alive, back to the acceptor
    std::vector<int> closing_;       // answered and ended by a request thread, for parting_
    int wake_[2] = {-1, -1};         // a pipe: request threads wake the accepting loop
    std::deque<Parting> parting_;    // the accepting loop's own, oldest first
    // Answers the accepting loop writes itself, written by gSOAP once before it starts.
    std::string busy_answer_;            // 503: every thread busy and the queue full
    std::string cut_short_answer_;       // 400: the client ended its side before its request did
    std::string chunk_cut_short_answer_; // the same, for a chunked body
    std::thread acceptor_;
    std::vector<std::thread> workers_;
};

/// Sends the context's fault with this HTTP status instead of the fault's own.
int send_fault_with_status(struct soap *soap, int status);

} // namespace wsa::onvif
