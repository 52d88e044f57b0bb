// SPDX-License-Identifier: GPL-2.0-or-later
// The host console as a script or a person drives it: wsa-host as a real process on the
// private bus, fed on its standard input, its output read back line by line.
#include "bus_fixture.h"
#include "common/glib_ptr.h"
#include "device_fixture.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <glib-unix.h>
#include <pty.h>
#include <sstream>
#include <unistd.h>

namespace wsa::test {
namespace {

// A newline ends a line and does not start another, so "a\n\nb\n" gives "a", "" and "b". Empty
// text gives no lines at all, which is how a console that wrote nothing shows up in run().
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Reads a whole file, or gives an empty string when it cannot be read, since GLib then leaves the
// pointer null. The result is built from a C string, so it would end at the first NUL byte; the
// rule files read here are plain text.
std::string read_file(const std::string &path) {
    gchar *text = nullptr;
    g_file_get_contents(path.c_str(), &text, nullptr, nullptr);
    g::Ptr<char> owned(text);
    return owned ? owned.get() : "";
}

// Runs wsa-host over pipes beside the simulated device and providers. start() only launches the
// process and leaves its input open. run() builds on it for whole scripts: it sends the input,
// collects the output until the process ends, checks and removes the start line, and returns the
// rest with the exit status.
class Console : public DeviceTest {
  protected:
    struct Session {
        std::vector<std::string> lines; // after the start line
        int status = -1;                // exit status, or -1 when it did not exit
    };

    // The options are taken by value because the program's path goes in front of them as argv[0].
    // The pointers in argv borrow from those strings, which therefore have to stay unchanged until
    // the spawn. Standard error has no pipe here, so messages sent there do not appear in the
    // lines a test compares.
    g::Ptr<GSubprocess> start(std::vector<std::string> options = {}) {
        options.insert(options.begin(), sim_program("wsa-host"));
        std::vector<const char *> argv;
        for (const auto &a : options)
            argv.push_back(a.c_str());
        argv.push_back(nullptr);
        g::Error error;
        g::Ptr<GSubprocess> console(
            g_subprocess_newv(argv.data(),
                              static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE |
                                                            G_SUBPROCESS_FLAGS_STDOUT_PIPE),
                              error.out()));
        // An ASSERT cannot be used in a function that returns a value, so a failed spawn is
        // recorded here and comes back as a null pointer, which the callers test.
        EXPECT_TRUE(console) << error.message();
        return console;
    }

    // Feeds `input` and the end of the input, and collects everything the console wrote.
    Session run(const std::string &input, std::vector<std::string> options = {}) {
        Session session;
        auto console = start(std::move(options));
        if (!console)
            return session;
        // This lives on the stack of run() and the completion callback writes to it, so run() has
        // to see the callback through before it returns. That is why the timeout path below kills
        // the process and then spins a second time.
        struct Done {
            bool done = false;
            std::string out;
        } done;
        g_subprocess_communicate_utf8_async(
            console.get(), input.c_str(), nullptr,
            [](GObject *source, GAsyncResult *result, gpointer data) {
                auto *d = static_cast<Done *>(data);
                char *out = nullptr;
                g_subprocess_communicate_utf8_finish(G_SUBPROCESS(source), result, &out, nullptr,
                                                     nullptr);
                // No text comes back when the exchange fails or when the output is not valid
                // UTF-8. That is treated as empty output, which the check for a start line then
                // reports.
                d->out = out ? out : "";
                g_free(out);
                d->done = true;
            },
            &done);
        if (!spin_until([&] { return done.done; }, 60000)) {
            g_subprocess_force_exit(console.get());
            spin_until([&] { return done.done; });
            ADD_FAILURE() << "the console did not end: " << done.out;
            return session;
        }
        // The exit status may only be asked of a process that has been waited for. One ended by a
        // signal has no exit status, and the session then keeps -1.
        g_subprocess_wait(console.get(), nullptr, nullptr);
        session.status = g_subprocess_get_if_exited(console.get())
                             ? g_subprocess_get_exit_status(console.get())
                             : -1;
        session.lines = lines_of(done.out);
        EXPECT_FALSE(session.lines.empty());
        if (!session.lines.empty()) {
            // Searching backwards from position 0 can only match at the very start, so this is a
            // prefix test. What follows the slash is a path that depends on the build, hence it is
            // not compared.
            EXPECT_EQ(session.lines[0].rfind("wsa-host: analytics started from /", 0), 0u)
                << session.lines[0];
            // With the start line gone, index 0 is the first line that a command, the library or
            // the shutdown wrote.
            session.lines.erase(session.lines.begin());
        }
        return session;
    }

    void start_camera() {
        describe_example_camera();
        start_device();
        // The seeded provider supplies the four rules that a test can wait for: "Entrance line"
        // and "Lobby", each on channels 0 and 1.
        spawn({sim_program("wsa-sim-provider"), "--seed"}, "com.vorn.Analytics.ReferenceProvider1");
    }
};

// An expected line; one ending in "..." only has to begin with what stands before it.
void expect_lines(const std::vector<std::string> &actual,
                  const std::vector<std::string> &expected) {
    // The sizes have to match before the loop may index both vectors. A failed ASSERT leaves only
    // this helper, so the calling test still goes on to its own checks, such as the exit status.
    ASSERT_EQ(actual.size(), expected.size()) << ::testing::PrintToString(actual);
    for (size_t i = 0; i < expected.size(); ++i) {
        const std::string &e = expected[i];
        // The length test keeps a bare "..." literal, as it would otherwise match every line. For
        // "error: rule: cannot read the line: ..." the last three characters are dropped and the
        // actual line has to begin with the rest, whatever reason follows.
        if (e.size() > 3 && e.compare(e.size() - 3, 3, "...") == 0)
            EXPECT_EQ(actual[i].rfind(e.substr(0, e.size() - 3), 0), 0u) << actual[i];
        else
            EXPECT_EQ(actual[i], e);
    }
}

TEST_F(Console, BadLinesAreReportedAndTheConsoleGoesOn) {
    // No device and no provider: the library's own failures show with their level.
    struct Case {
        std::string line;
        std::vector<std::string> output;
    };
    // All the lines go to one process in this order, so each later answer also shows that the
    // errors before it did not end the console. An empty output list means the line must print
    // nothing. The rule key in the answers is the name, an underscore and the channel, as in
    // "Entrance line_0".
    const std::vector<Case> cases = {
        {"frobnicate", {"error: unknown command 'frobnicate'; 'help' lists the commands"}},
        {"   # a comment, and an empty line next", {}},
        {"", {}},
        {"rules zero", {"error: rules: CHANNEL must be a whole number, not 'zero'"}},
        {"rules 1 2", {"error: rules: usage: rules [CHANNEL]"}},
        {"rule", {"error: rule: usage: rule NAME CHANNEL | KEY"}},
        {"rule \"Entrance line 0", {"error: rule: cannot read the line: ..."}},
        {"rule \"Entrance line\" 0", {"error: rule: no rule 'Entrance line_0' is cached"}},
        {"type tt:LineDetector", {"error: type: no rule type 'tt:LineDetector' is registered"}},
        {"create tt:LineDetector 0",
         {"error: create: no rules text: give it on the line or as @FILE"}},
        {"create tt:LineDetector 0 @/nonexistent/rules.xml",
         {"error: create: cannot read /nonexistent/rules.xml: ..."}},
        {"modify tt:LineDetector 0 <tt:Rule Name=\"A\" Type=\"tt:LineDetector\"/>",
         {"error: modify: no rule type 'tt:LineDetector' is registered"}},
        {"delete tt:LineDetector 0 A",
         {"error: delete: no rule type 'tt:LineDetector' is registered"}},
        {"wait-rules -1", {"error: wait-rules: N must be a whole number from 0, not '-1'"}},
        {"wait-rules 1", {"error: wait-rules: still 0 rules cached after 300 ms"}},
        {"wait-module 0 Token_1 soon",
         {"error: wait-module: usage: wait-module SOURCE TOKEN [gone]"}},
        {"modules enabled 0 1", {"error: modules: usage: modules [enabled] [SOURCE]"}},
        {"sample-frame Nope",
         {"[log 16 warning] Failed to get proxy for type 'Nope'",
          "error: sample-frame: no sample frame for 'Nope'"}},
        {"sources",
         {"[log 256 user] GetChannelObjects failed: org.freedesktop.DBus.Error.ServiceUnknown",
          "no video sources: get_number_of_video_sources() = -1"}},
        {"bad \xff byte", {"error: the line is not valid UTF-8"}},
        {"rules", {"no rules cached"}},
    };
    std::string input;
    std::vector<std::string> expected;
    // Script and expected output are built side by side. One line too many or too few anywhere
    // makes the totals differ, and the size check then prints the complete output.
    for (const auto &c : cases) {
        input += c.line + "\n";
        expected.insert(expected.end(), c.output.begin(), c.output.end());
    }
    // No command asks for the stop: the end of the input does it, after the last line has been
    // answered.
    expected.push_back("wsa-host: analytics stopped");

    // The limit is part of an expected text, "after 300 ms", so the two have to change together.
    // It also keeps the wait for a rule that cannot arrive short.
    Session session = run(input, {"--wait-limit", "300"});
    expect_lines(session.lines, expected);
    EXPECT_EQ(session.status, 3); // some line ended in an error
}

TEST_F(Console, RulesFromAFileAndQuotedNamesReachTheProvider) {
    start_camera();
    TempDir dir;
    // The text has a line break inside it and one at its end. Both count towards the byte total
    // that the create command reports.
    const std::string rules = dir.write(
        "gate.xml",
        "<tt:Rule Name=\"Side gate\" Type=\"tt:LineDetector\">\n  <tt:Parameters>"
        "<tt:SimpleItem Name=\"Direction\" Value=\"Any\"/><tt:ElementItem Name=\"Segments\">"
        "<tt:Polyline><tt:Point x=\"0.2\" y=\"-0.4\"/><tt:Point x=\"0.2\" y=\"0.4\"/>"
        "</tt:Polyline></tt:ElementItem></tt:Parameters>\n</tt:Rule>\n");
    // Each rule type refreshes a signalled channel on its own, so the cache passes through
    // states that lack rules; a count reached only by the finished state is waited for.
    Session session = run("wait-rules 4\n"
                          "create tt:LineDetector 1 @" +
                              rules +
                              "\n"
                              "wait-rules 5\n"
                              "rules 1\n"
                              "delete tt:LineDetector 1 \"Entrance line\" 'Side gate'\n"
                              "wait-rules 3\n"
                              "rules\n"
                              "wait-rule Lobby 1 'x=\"9\"'\n",
                          {"--wait-limit", "3000"});
    // The counts follow from the seed: 4 rules, 5 after the create, 3 after two are deleted from
    // channel 1. The byte count is taken from the file itself, so the check holds if the rule text
    // is edited. Table rows that end in "..." are compared only up to the dots, by the rule of
    // expect_lines().
    expect_lines(
        session.lines,
        {"4 rules cached",
         "wsanalytics_dbus_create_rules(tt:LineDetector, 1, " +
             std::to_string(read_file(rules).size()) + " bytes) = 1",
         "5 rules cached", "KEY              CHANNEL  NAME           TYPE              PARAMETERS",
         "Entrance line_1  1        Entrance line  tt:LineDetector   <tt:SimpleItem "
         "Name=\"Direction\" "
         "Value=\"Any\"/><tt...",
         "Lobby_1          1        Lobby          tt:FieldDetector  <tt:ElementItem "
         "Name=\"Field\">"
         "<tt:Polygon><tt:Poi...",
         "Side gate_1      1        Side gate      tt:LineDetector   <tt:SimpleItem "
         "Name=\"Direction\" "
         "Value=\"Any\"/><tt...",
         "wsanalytics_dbus_delete_rules(tt:LineDetector, 1, [Entrance line, Side gate]) = 1",
         "3 rules cached", "KEY              CHANNEL  NAME           TYPE              PARAMETERS",
         "Entrance line_0  0        Entrance line  tt:LineDetector   <tt:SimpleItem "
         "Name=\"Direction\" "
         "Value=\"Any\"/><tt...",
         "Lobby_0          0        Lobby          tt:FieldDetector  <tt:ElementItem "
         "Name=\"Field\">"
         "<tt:Polygon><tt:Poi...",
         "Lobby_1          1        Lobby          tt:FieldDetector  <tt:ElementItem "
         "Name=\"Field\">"
         "<tt:Polygon><tt:Poi...",
         // Cached, but without the text asked for.
         "error: wait-rule: rule 'Lobby_1' with 'x=\"9\"' not cached after 3000 ms",
         "wsa-host: analytics stopped"});
    // The last wait-rule fails on purpose, since "Lobby_1" is cached but does not contain x="9".
    // One failed line is enough for status 3, although the lines before it succeeded.
    EXPECT_EQ(session.status, 3);
}

TEST_F(Console, UnknownVideoSourcesAreNotedBesideTheLibrarysMessages) {
    // The camera has sources 0 and 1; the library's own answers and messages stay as they are.
    ASSERT_TRUE(describe_example_camera());
    start_device();
    const std::string note = "note: the camera has no video source ";
    // Channel 1 exists and gets no note, while 2, -1 and 7 lie outside 0 to 1 and do. The note
    // comes before the command's usual answer and does not replace it. Waiting for an instance to
    // be gone succeeds at once when it was never listed.
    Session session = run("rules 1\n"
                          "rules 2\n"
                          "rules -1\n"
                          "rule Lobby 7\n"
                          "modules 2\n"
                          "wait-module 2 T gone\n",
                          {"--wait-limit", "300"});
    expect_lines(session.lines,
                 {"no rules cached for channel 1", note + "2; its video sources are 0 to 1",
                  "no rules cached for channel 2", note + "-1; its video sources are 0 to 1",
                  "no rules cached for channel -1", note + "7; its video sources are 0 to 1",
                  "error: rule: no rule 'Lobby_7' is cached",
                  note + "2; its video sources are 0 to 1", "no module instances",
                  note + "2; its video sources are 0 to 1",
                  "instance 'T' on source 2 no longer listed", "wsa-host: analytics stopped"});
    EXPECT_EQ(session.status, 3);
}

TEST_F(Console, VersionAndBadOptions) {
    struct Case {
        std::vector<std::string> options;
        int status;
        std::string out, err;
    };
    const std::string try_help = "Try 'wsa-host --help' for the options.\n";
    // The statuses tell the outcomes apart: 0 for an answered request, 2 for a command line that
    // cannot be used, 1 for a valid one that fails when carried out. Output and errors are piped
    // separately, so a message on the wrong stream fails the comparison.
    const std::vector<Case> cases = {
        {{"--version"}, 0, "wsa-host " WSA_VERSION "\n", ""},
        {{"--frobnicate"}, 2, "", "wsa-host: Unknown option --frobnicate\n" + try_help},
        {{"a.so", "b.so"}, 2, "", "wsa-host: one LIBRARY at most\n" + try_help},
        {{"--attach", "/x", "--control", "/y"},
         2,
         "",
         "wsa-host: --attach and --control exclude each other\n" + try_help},
        {{"--attach", "/nonexistent/console.sock"}, 1, "", "wsa-host: cannot attach to ..."},
    };
    for (const auto &c : cases) {
        // The first slot is held free for the program's path, which is filled in once the string
        // that owns it exists. The pointers borrow from that string and from the case's options,
        // and both outlive the spawn.
        std::vector<const char *> argv{nullptr};
        const std::string program = sim_program("wsa-host");
        argv[0] = program.c_str();
        for (const auto &o : c.options)
            argv.push_back(o.c_str());
        argv.push_back(nullptr);
        g::Error error;
        g::Ptr<GSubprocess> host(
            g_subprocess_newv(argv.data(),
                              static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE |
                                                            G_SUBPROCESS_FLAGS_STDERR_PIPE),
                              error.out()));
        ASSERT_TRUE(host) << error.message();
        char *out = nullptr, *err = nullptr;
        // There is no input pipe, so the input argument has to be null. The call returns after the
        // process has ended, so its exit status can be read below without a separate wait.
        ASSERT_TRUE(
            g_subprocess_communicate_utf8(host.get(), nullptr, nullptr, &out, &err, error.out()));
        g::Ptr<char> owned_out(out), owned_err(err);
        const std::string shown = ::testing::PrintToString(c.options);
        EXPECT_EQ(g_subprocess_get_exit_status(host.get()), c.status) << shown;
        EXPECT_EQ(out, c.out) << shown;
        const std::string e = c.err;
        // The same prefix rule as in expect_lines(), applied here to the whole error text, so the
        // socket path and the system's reason stay open.
        if (e.size() > 3 && e.compare(e.size() - 3, 3, "...") == 0)
            EXPECT_EQ(std::string(err).rfind(e.substr(0, e.size() - 3), 0), 0u) << err;
        else
            EXPECT_EQ(err, e) << shown;
    }
}

// A console attached on a terminal: the line being typed survives the library's messages,
// command names complete and earlier lines come back. The terminal is a pseudo-terminal
// whose output the test reads.
class Terminal {
  public:
    Terminal() {
        EXPECT_EQ(openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
        // shows() reads until nothing is left. On a blocking descriptor that last read would hang
        // the test instead of returning to the waiting loop.
        g_unix_set_fd_nonblocking(master_, TRUE, nullptr);
    }
    ~Terminal() {
        close(master_);
        // After run() the slave side belongs to the launcher and the member is -1. Closing it here
        // is only for a terminal on which no process was started.
        if (slave_ >= 0)
            close(slave_);
    }
    // Starts `argv` with the terminal as its standard input and output.
    g::Ptr<GSubprocess> run(const std::vector<std::string> &argv) {
        g::Ptr<GSubprocessLauncher> launcher(g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE));
        // A dumb terminal offers hardly any cursor control, which keeps the output close to the
        // plain text that shows() searches for.
        g_subprocess_launcher_setenv(launcher.get(), "TERM", "dumb", TRUE);
        // The launcher takes ownership of each descriptor it is given and closes it later. The
        // same one cannot be handed over twice, so input gets a duplicate and output the original.
        g_subprocess_launcher_take_stdin_fd(launcher.get(), dup(slave_));
        g_subprocess_launcher_take_stdout_fd(launcher.get(), slave_);
        // Forgetting the descriptor keeps the destructor from closing a number that is no longer
        // ours and may have been reused.
        slave_ = -1;
        std::vector<const char *> args;
        for (const auto &a : argv)
            args.push_back(a.c_str());
        args.push_back(nullptr);
        g::Error error;
        g::Ptr<GSubprocess> process(
            g_subprocess_launcher_spawnv(launcher.get(), args.data(), error.out()));
        EXPECT_TRUE(process) << error.message();
        return process;
    }
    // Bytes written to the master side reach the process as key presses, so control keys are sent
    // as their codes: "\t" is Tab, "\x10" is Ctrl-P and "\x04" is Ctrl-D.
    void type(const std::string &keys) {
        EXPECT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }
    // Waits until `text` shows after what was waited for before; true when it did.
    bool shows(const std::string &text) {
        const bool found = spin_until([&] {
            char buffer[4096];
            // Everything available is added to the transcript before the search, so a text that
            // arrives split over two reads is still found.
            for (ssize_t n; (n = read(master_, buffer, sizeof buffer)) > 0;)
                seen_.append(buffer, static_cast<std::size_t>(n));
            return seen_.find(text, from_) != std::string::npos;
        });
        // Moving past the match means that the same text has to appear again to be found again.
        // With "wsa> rul" read so far, a search for "rul" matches at 5 and moves the start to 8. A
        // failed wait leaves the position where it was.
        if (found)
            from_ = seen_.find(text, from_) + text.size();
        return found;
    }
    // The complete transcript, including the parts already waited for, used to explain a failed
    // check.
    const std::string &seen() const { return seen_; }

  private:
    int master_ = -1, slave_ = -1;
    std::string seen_;
    std::size_t from_ = 0;
};

class ConsoleTerminal : public Console {
  protected:
    // The console on a terminal of its own (`attached` false) or attached to one that
    // keeps the library running (`attached` true).
    void drive(bool attached);
};

void ConsoleTerminal::drive(bool attached) {
    ASSERT_TRUE(describe_example_camera());
    start_device();
    TempDir dir;
    const std::string socket = dir.file("console.sock");
    // The host that keeps the library running has to be up before the second one can attach to its
    // socket. Without `attached` the console on the terminal runs the library itself.
    if (attached)
        spawn({sim_program("wsa-host"), "--control", socket}, "com.vorn.Onvif.Analytics1");
    Terminal terminal;
    auto console = attached ? terminal.run({sim_program("wsa-host"), "--attach", socket})
                            : terminal.run({sim_program("wsa-host")});
    ASSERT_TRUE(console);
    ASSERT_TRUE(terminal.shows(attached ? "the library goes on" : "Ctrl-D or quit leaves."))
        << terminal.seen();
    // This provider is started without the seed: it registers its two rule types but has no rules,
    // so "no rules cached" is the right answer further down.
    spawn({sim_program("wsa-sim-provider")}, "com.vorn.Analytics.ReferenceProvider1");
    ASSERT_TRUE(terminal.shows("wsa> ")) << terminal.seen();

    // A command name completes with Tab.
    terminal.type("wait-ty\t2\n");
    ASSERT_TRUE(terminal.shows("2 rule types registered")) << terminal.seen();
    ASSERT_TRUE(terminal.shows("wsa> ")) << terminal.seen();

    // Half a line typed; then the library logs from its own thread (a rule list that
    // does not parse). The message shows, and the half line is shown again after it.
    terminal.type("rul");
    ASSERT_TRUE(terminal.shows("rul")) << terminal.seen();
    const char *control = "com.vorn.Analytics.ReferenceProvider1.Control";
    // The order matters: the list with its unclosed element is put in place first, then the change
    // signal for channel 0 makes the library read it.
    for (auto [method, args] :
         {std::pair{"SetRawRuleList", g_variant_new("(is)", 0, "<tt:RuleList>")},
          std::pair{"EmitRulesChanged", g_variant_new("(iu)", 0, 1u)}}) {
        g::Error error;
        g::Ptr<GVariant> reply(call(client(), "com.vorn.Analytics.ReferenceProvider1",
                                    "/com/vorn/Analytics/ReferenceProvider1", control, method, args,
                                    error.out()));
        ASSERT_TRUE(reply) << error.message();
    }
    ASSERT_TRUE(terminal.shows("[log 256 user] Failed to parse rules")) << terminal.seen();
    // The search starts behind the log message, so the echo of the keys typed earlier cannot
    // satisfy it. Only a prompt drawn again with the half line can.
    ASSERT_TRUE(terminal.shows("wsa> rul")) << terminal.seen();
    // The two missing letters turn "rul" into "rules". The answer shows that the half line was
    // still in the input and not merely repainted on the screen.
    terminal.type("es\n");
    ASSERT_TRUE(terminal.shows("no rules cached")) << terminal.seen();

    // Ctrl-P brings the line back; Ctrl-D detaches and the console ends.
    terminal.type("\x10\n");
    ASSERT_TRUE(terminal.shows("wsa> rules")) << terminal.seen();
    // This is the second time this text is waited for, and it has to be a new answer, since the
    // first one lies before the search position.
    ASSERT_TRUE(terminal.shows("no rules cached")) << terminal.seen();
    terminal.type("\x04");
    bool exited = false;
    g_subprocess_wait_async(
        console.get(), nullptr,
        [](GObject *, GAsyncResult *, gpointer done) { *static_cast<bool *>(done) = true; },
        &exited);
    ASSERT_TRUE(spin_until([&] { return exited; }, 10000)) << terminal.seen();
    EXPECT_EQ(g_subprocess_get_exit_status(console.get()), 0);
    // Attached, the library still runs for the next console; else it stopped.
    if (attached) {
        EXPECT_FALSE(owner_of("com.vorn.Onvif.Analytics1").empty());
    } else {
        EXPECT_TRUE(terminal.shows("wsa-host: analytics stopped")) << terminal.seen();
        EXPECT_TRUE(wait_for_owner("com.vorn.Onvif.Analytics1", false));
    }
}

TEST_F(ConsoleTerminal, AttachedKeepsTheTypedLineAndCompletes) {
    drive(true);
}

TEST_F(ConsoleTerminal, OnItsOwnKeepsTheTypedLineAndCompletes) {
    drive(false);
}

TEST_F(Console, UnreadableModuleNameKeepsItsSlot) {
    // A producer whose Name cannot be read leaves an empty slot in the library's type
    // vector; the console shows it and the types after it, and frees those too (the
    // sanitizer build's leak check sees the console's exit).
    spawn({sim_program("wsa-sim-metadata")}, "com.vorn.MetadataServer1");
    // The ASSERT leaves only the lambda, so a refused producer is reported here and then shows
    // again as a missing row.
    auto add = [&](const char *element, GVariant *properties) {
        g::Error error;
        g::Ptr<GVariant> reply(call(client(), "com.vorn.MetadataServer1", "/com/vorn/SimMetadata1",
                                    "com.vorn.SimMetadata1.Control", "AddProducer",
                                    g_variant_new("(s@a{sv})", element, properties), error.out()));
        ASSERT_TRUE(reply) << error.message();
    };
    // An empty array carries no element type of its own, so the text has to state it for the
    // parser. This producer differs from the two after it only in lacking a Name.
    add("Nameless", g_variant_new_parsed("@a{sv} {'ChannelsEnabled': <@a(ibs) []>}"));
    add("Tamper", g_variant_new_parsed("{'Name': <'Tamper'>, 'ChannelsEnabled': <@a(ibs) []>}"));
    add("Counter", g_variant_new_parsed("{'Name': <'Counter'>, 'ChannelsEnabled': <@a(ibs) []>}"));
    Session session = run("module-types\n");
    // The client lists its objects in an order of its own (its table's, fixed for these
    // paths); the rows follow it, and the empty slot has a type after it.
    ASSERT_EQ(session.lines.size(), 6u) << ::testing::PrintToString(session.lines);
    EXPECT_EQ(session.lines[0], "[log 16 warning] Failed to get cached property 'Name'");
    EXPECT_EQ(session.lines[1], "TYPE               SAMPLE FRAME");
    std::vector<std::string> rows{session.lines[2], session.lines[3], session.lines[4]};
    // This has to look at the rows before they are sorted. If the unreadable entry came last,
    // nothing would show that the types after an empty slot are still listed.
    ASSERT_NE(rows.back(), "(Name unreadable)") << ::testing::PrintToString(rows);
    // Sorting makes the comparison independent of the client's order. The parenthesis sorts before
    // the letters, which puts the unreadable row first.
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, (std::vector<std::string>{"(Name unreadable)", "Counter            (none)",
                                              "Tamper             (none)"}));
    EXPECT_EQ(session.lines[5], "wsa-host: analytics stopped");
}

TEST_F(Console, SignalEndsAWaitAndStopsTheLibrary) {
    auto console = start();
    ASSERT_TRUE(console);
    GOutputStream *in = g_subprocess_get_stdin_pipe(console.get());
    GDataInputStream *out = g_data_input_stream_new(g_subprocess_get_stdout_pipe(console.get()));
    // Reading the start line first makes sure that the console is up before it is sent a command
    // or a signal.
    g::Ptr<char> started(g_data_input_stream_read_line(out, nullptr, nullptr, nullptr));
    ASSERT_TRUE(started);
    EXPECT_EQ(std::string(started.get()).rfind("wsa-host: analytics started from ", 0), 0u);
    // The input stays open: only the signal can end this.
    const char *line = "wait 600000\n";
    ASSERT_TRUE(g_output_stream_write_all(in, line, strlen(line), nullptr, nullptr, nullptr));
    ASSERT_TRUE(g_output_stream_flush(in, nullptr, nullptr));
    // The name has to be owned before the signal is sent; otherwise its absence at the end of the
    // test would prove nothing about the library having stopped.
    ASSERT_TRUE(wait_for_owner("com.vorn.Onvif.Analytics1"));

    g_subprocess_send_signal(console.get(), SIGTERM);
    bool exited = false;
    g_subprocess_wait_async(
        console.get(), nullptr,
        [](GObject *, GAsyncResult *, gpointer done) { *static_cast<bool *>(done) = true; },
        &exited);
    ASSERT_TRUE(spin_until([&] { return exited; }, 30000));
    // What the process wrote before it ended stays in the pipe, so the line can be read after the
    // exit. Had it written nothing, the pointer would be null and the string comparison would fail
    // without reading through it.
    g::Ptr<char> stopped(g_data_input_stream_read_line(out, nullptr, nullptr, nullptr));
    EXPECT_STREQ(stopped.get(), "wsa-host: analytics stopped");
    // SIGTERM by itself would kill the process and leave no exit status. A normal exit with 0
    // shows that the console handled the signal and went through its shutdown.
    EXPECT_TRUE(g_subprocess_get_if_exited(console.get()));
    EXPECT_EQ(g_subprocess_get_exit_status(console.get()), 0);
    EXPECT_TRUE(wait_for_owner("com.vorn.Onvif.Analytics1", false));
    // The data stream was created by this test and is released here. The two pipe streams belong
    // to the subprocess object and must not be released with it.
    g_object_unref(out);
}

} // namespace
} // namespace wsa::test
