// SPDX-License-Identifier: GPL-2.0-or-later
// The shipped bus policy against a process of another user: the private bus runs as the
// device's system bus, the library in this process owns the service as root, and a probe
// run as nobody (through setpriv) asks for what a rule provider may and may not do.
#include "bus_fixture.h"
#include "common/glib_ptr.h"
#include "other_user.h"
#include "wsanalytics.h"

#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace wsa::test {
namespace {

constexpr const char *kName = "com.vorn.Onvif.Analytics1";
constexpr const char *kPath = "/com/vorn/Onvif/Analytics1";
constexpr const char *kBus = "org.freedesktop.DBus";
constexpr const char *kAccessDenied = "org.freedesktop.DBus.Error.AccessDenied";
constexpr const char *kTypeHeld = "com.vorn.Onvif.Analytics1.Error.TypeHeld";

// What the probe saw: the user the bus took it for, who answered and how.
struct Answer {
    std::string user, from, error, reply;
    std::string output; // everything the probe printed, for failure messages
};

// The socket file of a "unix:path=" address; empty for other transports.
std::string socket_path(const std::string &address) {
    const std::string key = "unix:path=";
    if (address.compare(0, key.size(), key) != 0)
        return {};
    return address.substr(key.size(), address.find_first_of(",;") - key.size());
}

class Access : public BusTest {
  protected:
    void SetUp() override {
        BusTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        if (const std::string why = nobody_.unavailable(sim_program("wsa-sim-bus-probe"));
            !why.empty())
            GTEST_SKIP() << why;
        uid_ = std::to_string(nobody_.uid());
        // Any user must be able to connect, as on the device: the socket is writable by all.
        const std::string socket = socket_path(bus_.address());
        if (!socket.empty()) {
            ASSERT_TRUE(others_may(socket, S_IWOTH)) << socket << " does not admit other users";
        }
    }
    void TearDown() override {
        analytics_close_dbus();
        BusTest::TearDown();
    }

    // The library owns the service; its connection is the one that answers for it.
    void start_service() {
        analytics_init_dbus();
        ASSERT_TRUE(wait_for_owner(kName));
        service_ = g_dbus_connection_get_unique_name(shared());
        ASSERT_EQ(owner_of(kName), service_);
    }

    // Runs the probe as nobody while this thread's main context serves the library.
    Answer as_nobody(const std::vector<std::string> &args) {
        Answer answer;
        g::Error error;
        g::Ptr<GSubprocess> process =
            nobody_.start(sim_program("wsa-sim-bus-probe"), args,
                          static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE |
                                                        G_SUBPROCESS_FLAGS_STDERR_MERGE),
                          error);
        if (!process) {
            ADD_FAILURE() << "cannot start the probe: " << error.message();
            return answer;
        }
        struct Pending {
            bool done = false;
            gchar *out = nullptr;
        } pending;
        g_subprocess_communicate_utf8_async(
            process.get(), nullptr, nullptr,
            [](GObject *source, GAsyncResult *result, gpointer p) {
                auto *pending = static_cast<Pending *>(p);
                g_subprocess_communicate_utf8_finish(G_SUBPROCESS(source), result, &pending->out,
                                                     nullptr, nullptr);
                pending->done = true;
            },
            &pending);
        EXPECT_TRUE(spin_until([&] { return pending.done; }, 30000)) << "the probe hangs";
        if (!pending.done) {
            g_subprocess_force_exit(process.get());
            spin_until([&] { return pending.done; }, 5000);
        }
        g::Ptr<char> out(pending.out);
        answer.output = out ? out.get() : "";
        std::istringstream lines(answer.output);
        std::string line;
        while (std::getline(lines, line)) {
            const auto space = line.find(' ');
            const std::string key = line.substr(0, space);
            const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
            if (key == "user")
                answer.user = value;
            else if (key == "from")
                answer.from = value;
            else if (key == "error")
                answer.error = value;
            else if (key == "reply")
                answer.reply = value;
        }
        return answer;
    }

    OtherUser nobody_;
    std::string uid_, service_;
};

TEST_F(Access, OnlyRootMayOwnTheServiceName) {
    // Free or taken, the name is refused to nobody by the bus itself.
    Answer free_name = as_nobody({"own", kName});
    EXPECT_EQ(free_name.user, uid_) << free_name.output;
    EXPECT_EQ(free_name.from, kBus) << free_name.output;
    EXPECT_EQ(free_name.error, kAccessDenied) << free_name.output;
    EXPECT_EQ(owner_of(kName), "");

    start_service(); // the library, as root
    Answer taken = as_nobody({"own", kName});
    EXPECT_EQ(taken.from, kBus) << taken.output;
    EXPECT_EQ(taken.error, kAccessDenied) << taken.output;
    EXPECT_EQ(owner_of(kName), service_);
}

// A rule type as a provider registers it; whoever sends it first holds the Name.
const std::vector<std::string> kLineDetector{
    "<tt:RuleDescription Name=\"tt:LineDetector\"><tt:Parameters>"
    "<tt:SimpleItemDescription Name=\"Direction\" Type=\"tt:Direction\"/>"
    "</tt:Parameters></tt:RuleDescription>",
    "<tt:RuleOptions Name=\"Segments\" RuleType=\"tt:LineDetector\"/>", "/com/example/Rules",
    "com.example.Rules1"};

std::vector<std::string> register_call() {
    std::vector<std::string> call{kName, "RegisterRule", "ssos"};
    call.insert(call.end(), kLineDetector.begin(), kLineDetector.end());
    return call;
}

bool registered(const char *name) {
    g_mutex_lock(&rule_cache_mutex);
    const bool found = get_rule_provider(name) != nullptr;
    g_mutex_unlock(&rule_cache_mutex);
    return found;
}

TEST_F(Access, NobodyMayIntrospectButNotRegister) {
    start_service();
    struct Case {
        const char *what;
        std::vector<std::string> call; // interface, method [, signature, arguments...]
        bool allowed;
        const char *error;      // the answer's error name; empty for a method return
        const char *reply_part; // text the reply holds
    } cases[] = {
        {"RegisterRule", register_call(), false, kAccessDenied, ""},
        {"DeregisterRule",
         {kName, "DeregisterRule", "s", "tt:LineDetector"},
         false,
         kAccessDenied,
         ""},
        {"Introspect",
         {"org.freedesktop.DBus.Introspectable", "Introspect"},
         true,
         "",
         "<interface name=\"com.vorn.Onvif.Analytics1\">"},
        {"Ping", {"org.freedesktop.DBus.Peer", "Ping"}, true, "", "()"},
        {"Properties",
         {"org.freedesktop.DBus.Properties", "GetAll", "s", kName},
         false,
         kAccessDenied,
         ""},
        {"another interface", {"com.vorn.Other1", "Anything"}, false, kAccessDenied, ""},
    };
    for (const auto &c : cases) {
        LogCapture::clear();
        std::vector<std::string> args{"call", kName, kPath};
        args.insert(args.end(), c.call.begin(), c.call.end());
        Answer a = as_nobody(args);
        EXPECT_EQ(a.user, uid_) << c.what << "\n" << a.output;
        // Allowed calls are answered by the service's connection, refused ones by the bus.
        EXPECT_EQ(a.from, c.allowed ? service_ : kBus) << c.what << "\n" << a.output;
        EXPECT_EQ(a.error, c.error) << c.what << "\n" << a.output;
        EXPECT_NE(a.reply.find(c.reply_part), std::string::npos) << c.what << "\n" << a.output;
        // Refused calls never reach the service, and the allowed ones are not its to log.
        EXPECT_TRUE(logged().empty()) << c.what << "\n" << LogCapture::dump();
    }
    EXPECT_FALSE(registered("tt:LineDetector"));
    EXPECT_EQ(owner_of(kName), service_);
}

// A rule provider that runs as nobody, with the policy such a provider ships beside the
// service's.
class AccessGranted : public Access {
  protected:
    std::string bus_config() override {
        return config_.write(Access::bus_config(),
                             "  <policy user=\"nobody\">\n"
                             "    <allow send_destination=\"com.vorn.Onvif.Analytics1\"\n"
                             "           send_interface=\"com.vorn.Onvif.Analytics1\" "
                             "send_member=\"RegisterRule\"/>\n"
                             "    <allow send_destination=\"com.vorn.Onvif.Analytics1\"\n"
                             "           send_interface=\"com.vorn.Onvif.Analytics1\" "
                             "send_member=\"DeregisterRule\"/>\n"
                             "  </policy>\n");
    }

    PolicyConfig config_;
};

TEST_F(AccessGranted, TheGrantedUserMayRegisterAndDeregister) {
    ASSERT_TRUE(config_.written()) << "the bus runs without the provider's policy";
    start_service();
    struct Case {
        const char *what;
        std::vector<std::string> call;
    } cases[] = {
        {"RegisterRule", register_call()},
        {"DeregisterRule", {kName, "DeregisterRule", "s", "tt:LineDetector"}},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args{"call", kName, kPath};
        args.insert(args.end(), c.call.begin(), c.call.end());
        Answer a = as_nobody(args);
        EXPECT_EQ(a.user, uid_) << c.what << "\n" << a.output;
        // The service itself answered, with success.
        EXPECT_EQ(a.from, service_) << c.what << "\n" << a.output;
        EXPECT_EQ(a.error, "") << c.what << "\n" << a.output;
        EXPECT_EQ(a.reply, "()") << c.what << "\n" << a.output;
    }
    // The grant names two methods, not the connection: the rest stays refused.
    Answer other = as_nobody({"call", kName, kPath, "com.vorn.Other1", "Anything"});
    EXPECT_EQ(other.from, kBus) << other.output;
    EXPECT_EQ(other.error, kAccessDenied) << other.output;
}

// A Name that root's provider holds, or held until a moment ago (a restart), is refused
// to another user's app distinctly from a Name already registered, and root's provider
// registers it again when it comes back.
TEST_F(AccessGranted, ANameOfAnotherUsersProviderIsRefusedAsHeld) {
    ASSERT_TRUE(config_.written()) << "the bus runs without the provider's policy";
    start_service();
    auto connect = [this] {
        g::Error error;
        g::Ptr<GDBusConnection> c(g_dbus_connection_new_for_address_sync(
            bus_.address().c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, error.out()));
        EXPECT_TRUE(c) << error.message();
        g_dbus_connection_set_exit_on_close(c.get(), FALSE);
        return c;
    };
    auto register_from = [this](GDBusConnection *c) {
        g::Error error;
        g::Ptr<GVariant> reply(
            call(c, kName, kPath, kName, "RegisterRule",
                 g_variant_new("(ssos)", kLineDetector[0].c_str(), kLineDetector[1].c_str(),
                               kLineDetector[2].c_str(), kLineDetector[3].c_str()),
                 error.out()));
        return bool(reply);
    };
    std::vector<std::string> args{"call", kName, kPath};
    const std::vector<std::string> registration = register_call();
    args.insert(args.end(), registration.begin(), registration.end());

    g::Ptr<GDBusConnection> root = connect();
    ASSERT_TRUE(register_from(root.get()));
    LogCapture::clear();
    Answer held = as_nobody(args);
    EXPECT_EQ(held.error, kTypeHeld) << held.output;
    EXPECT_EQ(LogCapture::count(kUser, "Rule type with Name=tt:LineDetector already exists"), 1);

    // Root's provider restarts: while it is away its Name stays its user's.
    g_dbus_connection_close_sync(root.get(), nullptr, nullptr);
    ASSERT_TRUE(spin_until([] { return !registered("tt:LineDetector"); }));
    Answer kept = as_nobody(args);
    EXPECT_EQ(kept.error, kTypeHeld) << kept.output;
    EXPECT_FALSE(registered("tt:LineDetector"));
    g::Ptr<GDBusConnection> back = connect();
    EXPECT_TRUE(register_from(back.get()));
    EXPECT_TRUE(registered("tt:LineDetector"));
}

// A provider that withdraws a type to register it again (the only way to change its
// description) keeps the Name in between: another user's app that asks at that moment is
// refused as held.
TEST_F(AccessGranted, AWithdrawnNameStaysItsConnectionsForItsNextRegistration) {
    ASSERT_TRUE(config_.written()) << "the bus runs without the provider's policy";
    start_service();
    g::Ptr<GDBusConnection> root = connect_peer();
    auto root_calls = [&](const char *method, GVariant *args) {
        g::Error error;
        g::Ptr<GVariant> reply(call(root.get(), kName, kPath, kName, method, args, error.out()));
        EXPECT_TRUE(reply) << method << ": " << error.message();
    };
    auto registration = [] {
        return g_variant_new("(ssos)", kLineDetector[0].c_str(), kLineDetector[1].c_str(),
                             kLineDetector[2].c_str(), kLineDetector[3].c_str());
    };
    root_calls("RegisterRule", registration());
    root_calls("DeregisterRule", g_variant_new("(s)", "tt:LineDetector"));
    std::vector<std::string> args{"call", kName, kPath};
    const std::vector<std::string> registration_args = register_call();
    args.insert(args.end(), registration_args.begin(), registration_args.end());
    Answer poller = as_nobody(args);
    EXPECT_EQ(poller.error, kTypeHeld) << poller.output;
    EXPECT_FALSE(registered("tt:LineDetector"));
    root_calls("RegisterRule", registration());
    EXPECT_TRUE(registered("tt:LineDetector"));
}

// The camera's own (root) provider registers a Name that another user's app registered
// first and then gave up by leaving, within the time a Name stays its user's: the app
// cannot keep a camera type out by registering again after every restart.
TEST_F(AccessGranted, TheCamerasOwnProviderTakesANameKeptForAnotherUsersApp) {
    ASSERT_TRUE(config_.written()) << "the bus runs without the provider's policy";
    start_service();
    std::vector<std::string> args{"call", kName, kPath};
    const std::vector<std::string> registration_args = register_call();
    args.insert(args.end(), registration_args.begin(), registration_args.end());
    Answer squatter = as_nobody(args); // registers, and leaves as the probe ends
    ASSERT_EQ(squatter.error, "") << squatter.output;
    ASSERT_TRUE(spin_until([] { return !registered("tt:LineDetector"); }));
    g::Ptr<GDBusConnection> root = connect_peer();
    g::Error error;
    g::Ptr<GVariant> reply(
        call(root.get(), kName, kPath, kName, "RegisterRule",
             g_variant_new("(ssos)", kLineDetector[0].c_str(), kLineDetector[1].c_str(),
                           kLineDetector[2].c_str(), kLineDetector[3].c_str()),
             error.out()));
    EXPECT_TRUE(reply) << error.message();
    EXPECT_TRUE(registered("tt:LineDetector"));
}

} // namespace
} // namespace wsa::test
