/* SPDX-License-Identifier: GPL-2.0-or-later */
// The console's commands: one input line at a time, run against the loaded library as
// the host daemon uses it.
#pragma once

#include "library.h"
#include "rule_cache.h"

#include <functional>
#include <string>
#include <vector>

namespace wsa::console {

// The library as a host sees it (sim/host).
using host::CacheHold;
using host::Library;

struct Options {
    bool echo = false;      // print every command before its output, for scripted tours
    int wait_limit = 10000; // how long the wait-* commands wait, in milliseconds
};

class Console {
  public:
    Console(const Library &library, Options options) : lib_(library), options_(options) {}

    /// Runs one line of input. Errors are printed ("error: ...") and counted; the
    /// console goes on with the next line.
    void execute(const std::string &line);

    /// The console was asked to stop: quit, exit, or a signal.
    bool stopping() const { return stopping_; }
    void stop() { stopping_ = true; }
    /// Takes the next line again after a quit: an attached console detached, and the
    /// one that attaches next goes on.
    void resume() { stopping_ = false; }
    /// The commands' names, for completion.
    static std::vector<std::string> command_names();
    /// How many lines ended in an error.
    int errors() const { return errors_; }

    struct Args {
        std::vector<std::string> words; // after the command's name
        std::string rest;               // the text after the fixed words, as it stands
    };

  private:
    using Handler = void (Console::*)(const Args &);
    struct Command {
        const char *name;
        const char *usage;
        const char *summary;
        int raw_after; // -1: words split shell-style; n: n plain words, then the rest raw
        int min_words;
        int max_words; // -1: no limit
        Handler run;
    };
    static const std::vector<Command> &commands();

    // Runs the main loop, as the host daemon's does between requests, until `done` holds,
    // the wait limit passes or the console is stopped. Returns whether `done` held.
    bool run_main_loop_until(const std::function<bool()> &done, int ms);

    void help(const Args &);
    void status(const Args &);
    void sources(const Args &);
    void types(const Args &);
    void type(const Args &);
    void rules(const Args &);
    void rule(const Args &);
    void create(const Args &);
    void modify(const Args &);
    void remove(const Args &);
    void refresh(const Args &);
    void module_types(const Args &);
    void sample_frame(const Args &);
    void modules(const Args &);
    void module_create(const Args &);
    void module_confirm(const Args &);
    void module_delete(const Args &);
    void wait(const Args &);
    void wait_types(const Args &);
    void wait_rules(const Args &);
    void wait_rule(const Args &);
    void wait_module(const Args &);
    void echo(const Args &);
    void quit(const Args &);

    void change_rules(const Args &, const char *function,
                      decltype(Library::wsanalytics_dbus_create_rules) call);
    // A video source index of a command's words; notes when the camera has no such source.
    gint32 video_source(const std::string &word, const char *what);
    guint count_rule_types();
    guint count_rules();

    const Library &lib_;
    Options options_;
    bool stopping_ = false;
    int errors_ = 0;
};

} // namespace wsa::console
