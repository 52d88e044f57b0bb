/* SPDX-License-Identifier: GPL-2.0-or-later */
// The test bed: a private dbus-daemon that behaves like the device's system bus, the
// stand-in services as real processes on it, and helpers to wait on the main context.
#pragma once

#include "common/glib_ptr.h"
#include "log_capture.h"

#include <functional>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace wsa::test {

/// Iterates the thread-default main context until `done` holds or `timeout_ms` passes
/// (times deadline_scale()). Returns whether `done` held. Wakes at least every 10 ms, so
/// conditions that other threads make true are seen too.
bool spin_until(const std::function<bool()> &done, int timeout_ms = 5000);

/// WSA_TEST_DEADLINE_SCALE, 1 when unset: how many times longer waits may last, for runs
/// under a memory checker.
int deadline_scale();

/// Iterates the thread-default main context for `ms` milliseconds.
void spin_for(int ms);

/// A child process, stopped (SIGTERM, then SIGKILL) when the handle goes.
class Process {
  public:
    explicit Process(std::vector<std::string> argv, std::vector<std::string> env = {});
    /// Takes charge of a child started elsewhere.
    explicit Process(GPid adopted) : pid_(adopted) {}
    ~Process();
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;
    GPid pid() const { return pid_; }
    bool running();
    /// SIGTERM and wait; SIGKILL after `grace_ms`. Returns the wait status.
    int stop(int grace_ms = 3000);
    void kill_now();

  private:
    GPid pid_ = 0;
    bool reaped_ = false;
    int status_ = 0;
};

/// A private bus from the project's system-bus configuration.
class PrivateBus {
  public:
    /// Starts dbus-daemon and points DBUS_SYSTEM_BUS_ADDRESS at it. False when it could
    /// not be started.
    bool start(const std::string &config_file);
    void stop();
    const std::string &address() const { return address_; }
    ~PrivateBus() { stop(); }

  private:
    std::unique_ptr<Process> daemon_;
    std::string address_;
};

/// Where the test build put the simulated device's programs.
std::string sim_program(const std::string &name);
/// A file under tests/data.
std::string test_data(const std::string &name);

/// Each test runs in its own process with its own bus. SetUp skips the test when
/// dbus-daemon is missing; TearDown fails it on any critical it did not take.
class BusTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    /// The configuration the private bus starts from: the project's test bus. A test that
    /// needs a policy on top returns a file that includes this one.
    virtual std::string bus_config();

    /// A connection of its own to the private bus, as another process would have.
    GDBusConnection *client();
    /// The shared system-bus connection, the one the library uses.
    GDBusConnection *shared();
    /// A peer of its own on the bus: a connection that registers types and serves nothing.
    g::Ptr<GDBusConnection> connect_peer();

    /// Starts a program and, when `wait_name` is given, waits until it owns that name.
    Process &spawn(std::vector<std::string> argv, const char *wait_name = nullptr,
                   std::vector<std::string> env = {});
    /// Waits until `name` has an owner (true) or has none (false) on the bus.
    bool wait_for_owner(const char *name, bool owned = true, int timeout_ms = 5000);
    std::string owner_of(const char *name);

    /// An asynchronous call from `connection`, spinning the main context until it ends,
    /// so that handlers in this thread can answer. Returns the reply or NULL with `error`.
    GVariant *call(GDBusConnection *connection, const char *dest, const char *path,
                   const char *iface, const char *method, GVariant *args, GError **error,
                   int timeout_ms = 10000);

    PrivateBus bus_;
    std::vector<std::unique_ptr<Process>> processes_;

  private:
    GDBusConnection *client_ = nullptr;
    GDBusConnection *shared_ = nullptr;
};

} // namespace wsa::test
