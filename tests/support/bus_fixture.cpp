// SPDX-License-Identifier: GPL-2.0-or-later
#include "bus_fixture.h"

#include "common/glib_ptr.h"

#include <cstdlib>
#include <glib/gstdio.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace wsa::test {

// The environment is read once, at the first call; a later change to the variable has no effect in
// the same process.
int deadline_scale() {
    // The memory check runs the test processes many times slower than their peers;
    // WSA_TEST_DEADLINE_SCALE stretches every wait's deadline (never the D-Bus time-outs).
    static const int scale = [] {
        const char *text = g_getenv("WSA_TEST_DEADLINE_SCALE");
        const gint64 n = text ? g_ascii_strtoll(text, nullptr, 10) : 1;
        // Values outside 1 to 100 fall back to 1, as does text without a number, which parses as
        // 0: "5" gives 5, "abc" and "500" give 1.
        return n >= 1 && n <= 100 ? int(n) : 1;
    }();
    return scale;
}

// Runs the default main context on the calling thread until done() holds or the deadline passes,
// and returns the last result of done(). It is tested once up front, so a condition that already
// holds returns at once. With 200 ms and a scale of 5 the deadline is one second away.
bool spin_until(const std::function<bool()> &done, int timeout_ms) {
    const gint64 deadline = g_get_monotonic_time() + gint64(timeout_ms) * 1000 * deadline_scale();
    // A periodic wakeup, so that conditions other threads make true are noticed.
    guint tick = g_timeout_add(
        10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    bool ok = done();
    while (!ok && g_get_monotonic_time() < deadline) {
        // This blocks until a source is ready; the 10 ms tick bounds that wait, so the deadline is
        // checked even when nothing else happens.
        g_main_context_iteration(nullptr, TRUE);
        ok = done();
    }
    g_source_remove(tick);
    return ok;
}

void spin_for(int ms) {
    const gint64 deadline = g_get_monotonic_time() + gint64(ms) * 1000;
    // The condition itself ends the wait, unscaled; the extra second only keeps spin_until's own
    // deadline from coming first.
    spin_until([deadline] { return g_get_monotonic_time() >= deadline; }, ms + 1000);
}

namespace {

// Run in the child before it executes: it gets SIGTERM when this process ends, so that
// no stand-in or bus outlives a test or benchmark that crashed, aborted or was killed.
// (The signal comes when the spawning thread ends; everything here spawns from the main
// thread.)
struct ParentWatch {
    // Taken when the object is built, which must be in the spawning process: after the fork
    // getpid() would give the child's own id.
    pid_t parent = getpid();
};

// Runs between fork and exec, so it may only make async-signal-safe calls.
void end_with_parent(gpointer watch) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != static_cast<ParentWatch *>(watch)->parent) // it ended before prctl
        _exit(1);
}

} // namespace

Process::Process(std::vector<std::string> argv, std::vector<std::string> env) {
    std::vector<char *> args;
    for (auto &a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    gchar **envp = g_get_environ();
    for (const auto &kv : env) {
        auto eq = kv.find('=');
        // Splits at the first '=', so "A=b=c" sets A to "b=c". The call may reallocate the array,
        // hence the reassignment.
        envp = g_environ_setenv(envp, kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str(), TRUE);
    }
    GError *error = nullptr;
    ParentWatch watch;
    // Without the do-not-reap flag GLib would reap the child itself, and running() and stop()
    // could not collect its status with waitpid.
    if (!g_spawn_async(nullptr, args.data(), envp, G_SPAWN_DO_NOT_REAP_CHILD, end_with_parent,
                       &watch, &pid_, &error)) {
        ADD_FAILURE() << "cannot start " << argv[0] << ": " << error->message;
        g_clear_error(&error);
        // Zero marks a child that never started; running() is then false and no signal is sent.
        pid_ = 0;
    }
    g_strfreev(envp);
}

Process::~Process() {
    stop();
}

// Also reaps the child once it has exited and keeps its status. After that the system may reuse
// the pid, so reaped_ bars further waits and signals.
bool Process::running() {
    if (!pid_ || reaped_)
        return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        status_ = status;
        return false;
    }
    return true;
}

// Returns the raw wait status, not the exit code: on Linux exit(3) gives 768 and death by SIGTERM
// gives 15. A repeated call returns the stored status.
int Process::stop(int grace_ms) {
    if (!running())
        return status_;
    ::kill(pid_, SIGTERM);
    const gint64 deadline = g_get_monotonic_time() + gint64(grace_ms) * 1000;
    while (running() && g_get_monotonic_time() < deadline)
        g_usleep(2000); // a child's exit has no main-context source here
    if (running()) {
        ::kill(pid_, SIGKILL);
        // SIGKILL cannot be caught, so this wait may block without a limit of its own.
        waitpid(pid_, &status_, 0);
        reaped_ = true;
    }
    return status_;
}

void Process::kill_now() {
    if (!running())
        return;
    ::kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
    reaped_ = true;
}

// Blocks until the daemon has printed its address on standard output, which is piped to `out`.
bool PrivateBus::start(const std::string &config_file) {
    g::Ptr<char> config_arg(g_strdup_printf("--config-file=%s", config_file.c_str()));
    gchar *argv[] = {const_cast<gchar *>("dbus-daemon"), config_arg.get(),
                     const_cast<gchar *>("--print-address=1"), const_cast<gchar *>("--nofork"),
                     nullptr};
    GPid pid = 0;
    gint out = -1;
    g::Error error;
    ParentWatch watch;
    if (!g_spawn_async_with_pipes(
            nullptr, argv, nullptr,
            static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
            end_with_parent, &watch, &pid, nullptr, &out, nullptr, error.out()))
        return false;
    // From here the Process owns the daemon, so the failure path below ends it by resetting the
    // pointer.
    daemon_ = std::make_unique<Process>(pid);
    std::string line;
    char c;
    while (read(out, &c, 1) == 1 && c != '\n')
        line += c;
    close(out);
    // The pipe closed, or a bare newline came, before any address.
    if (line.empty()) {
        daemon_.reset();
        return false;
    }
    address_ = line;
    // GLib looks up the system bus through this variable, so it must be set before SetUp calls
    // g_bus_get_sync.
    g_setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), TRUE);
    return true;
}

void PrivateBus::stop() {
    daemon_.reset();
}

std::string sim_program(const std::string &name) {
    return std::string(WSA_SIM_DIR) + "/" + name;
}
std::string test_data(const std::string &name) {
    return std::string(WSA_TEST_DATA) + "/" + name;
}

void BusTest::SetUp() {
    LogCapture::install();
    g::Ptr<char> daemon(g_find_program_in_path("dbus-daemon"));
    if (!daemon)
        GTEST_SKIP() << "dbus-daemon is not installed";
    const std::string config = bus_config();
    ASSERT_TRUE(bus_.start(config)) << "cannot start a private bus from " << config;
    g::Error error;
    shared_ = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, error.out());
    ASSERT_NE(shared_, nullptr) << error.message();
    // The bus goes before the process does; that must not raise SIGTERM in the test.
    g_dbus_connection_set_exit_on_close(shared_, FALSE);
}

std::string BusTest::bus_config() {
    return WSA_BUS_CONFIG;
}

// Spawned processes and client connections go while the bus still runs; the bus goes last.
void BusTest::TearDown() {
    processes_.clear();
    if (client_) {
        g_dbus_connection_close_sync(client_, nullptr, nullptr);
        g_clear_object(&client_);
    }
    // Taken after the client is closed, so criticals raised by that are reported too.
    auto criticals = LogCapture::take_criticals();
    for (const auto &c : criticals)
        ADD_FAILURE() << "unexpected critical [" << c.domain << "]: " << c.message;
    g_clear_object(&shared_);
    bus_.stop();
}

// Connects on first use, apart from the shared connection, and so has its own unique name on the
// bus. A failed connection is recorded and gives null.
GDBusConnection *BusTest::client() {
    if (!client_) {
        g::Error error;
        client_ = g_dbus_connection_new_for_address_sync(
            bus_.address().c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, error.out());
        EXPECT_NE(client_, nullptr) << error.message();
        if (client_)
            g_dbus_connection_set_exit_on_close(client_, FALSE);
    }
    return client_;
}

GDBusConnection *BusTest::shared() {
    return shared_;
}

g::Ptr<GDBusConnection> BusTest::connect_peer() {
    g::Error error;
    g::Ptr<GDBusConnection> c(g_dbus_connection_new_for_address_sync(
        bus_.address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, error.out()));
    EXPECT_TRUE(c) << error.message();
    if (c)
        g_dbus_connection_set_exit_on_close(c.get(), FALSE);
    return c;
}

Process &BusTest::spawn(std::vector<std::string> argv, const char *wait_name,
                        std::vector<std::string> env) {
    // Held by pointer, so the returned reference survives growth of the vector; it ends when
    // TearDown clears it.
    processes_.push_back(std::make_unique<Process>(std::move(argv), std::move(env)));
    if (wait_name) {
        EXPECT_TRUE(wait_for_owner(wait_name)) << wait_name << " did not appear on the bus";
    }
    return *processes_.back();
}

std::string BusTest::owner_of(const char *name) {
    g::Error error;
    g::Ptr<GVariant> reply(g_dbus_connection_call_sync(
        client(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetNameOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE,
        -1, nullptr, error.out()));
    // An unowned name comes back as a D-Bus error, so any failed call reads as "no owner".
    if (!reply)
        return {};
    const char *owner = nullptr;
    g_variant_get(reply.get(), "(&s)", &owner);
    // `owner` points into the reply; the conversion to std::string copies it before the reply is
    // released.
    return owner;
}

bool BusTest::wait_for_owner(const char *name, bool owned, int timeout_ms) {
    // With owned false this waits for the name to vanish: an empty owner gives true != false,
    // which is done.
    return spin_until([&] { return owner_of(name).empty() != owned; }, timeout_ms);
}

// Calls asynchronously and spins the main context, so an object served from this same thread can
// answer. The caller owns the returned reply, which is null on error.
GVariant *BusTest::call(GDBusConnection *connection, const char *dest, const char *path,
                        const char *iface, const char *method, GVariant *args, GError **error,
                        int timeout_ms) {
    struct Pending {
        bool done = false;
        GVariant *reply = nullptr;
        GError *error = nullptr;
    } pending;
    g_dbus_connection_call(
        connection, dest, path, iface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, timeout_ms,
        nullptr,
        [](GObject *source, GAsyncResult *result, gpointer p) {
            auto *pending = static_cast<Pending *>(p);
            pending->reply =
                g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &pending->error);
            pending->done = true;
        },
        &pending);
    // The callback writes into this stack frame. The two extra seconds let the D-Bus time-out fire
    // first and deliver its error: for 1000 ms the wait lasts up to 3000.
    spin_until([&] { return pending.done; }, timeout_ms + 2000);
    // Hands the error to the caller, or frees it when the caller passed null.
    if (pending.error)
        g_propagate_error(error, pending.error);
    return pending.reply;
}

} // namespace wsa::test
