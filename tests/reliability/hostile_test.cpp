// SPDX-License-Identifier: GPL-2.0-or-later
// Hostile input from each direction the library hears from: rule providers, other D-Bus
// callers and the host daemon. Each row gets one clear result, and nothing changes that
// the row does not change: the cache, the registrations, what reaches the providers and
// the metadata server.
#include "common/cache_lock.h"
#include "reliability_fixture.h"

#include <functional>
#include <unistd.h>

namespace wsa::g {
template <> struct Free<guchar> {
    void operator()(guchar *p) const noexcept { g_free(p); }
};
} // namespace wsa::g

namespace wsa::test {
namespace {

constexpr const char *kNs = "xmlns:tt=\"http://www.onvif.org/ver10/schema\"";
constexpr const char *kParseFailed = "Failed to parse rules";
constexpr const char *kMalformed = "Unable to parse rule, malformed xml";

std::string
rule(const std::string &name, const std::string &type,
     const std::string &parameters = "<tt:SimpleItem Name=\"Direction\" Value=\"Any\"/>") {
    return "<tt:Rule Name=\"" + name + "\" Type=\"" + type + "\"><tt:Parameters>" + parameters +
           "</tt:Parameters></tt:Rule>";
}

std::string rule_list(const std::string &rules, const std::string &prolog = "") {
    return prolog + "<tt:RuleList " + kNs + ">" + rules + "</tt:RuleList>";
}

Cached
on_channel_1(const std::string &name,
             const std::string &parameters = "<tt:SimpleItem Name=\"Direction\" Value=\"Any\"/>") {
    return {1, name, "v:LineDetector", parameters};
}

// The victim "v" (LineDetector only) and a bystander "b" (both types), on two sources.
class Hostile : public Camera {
  protected:
    void SetUp() override {
        Camera::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        start_provider("v", {"--seed", "--types", "line"});
        start_provider("b");
        Cache expected = seeded("v", 2, true, false);
        expected.merge(seeded("b", 2));
        ASSERT_TRUE(wait_cache(expected));
        registered_ = registrations();
        ASSERT_EQ(registered_.size(), 3u);
    }

    // The channels of the GetRules calls the victim received after the first `skip`, in
    // any order: calls for two channels run side by side.
    std::multiset<int> victim_channels(size_t skip) {
        std::multiset<int> channels;
        const auto calls = provider_calls(v_);
        for (size_t i = skip; i < calls.size(); ++i)
            if (calls[i].method == "GetRules")
                channels.insert(calls[i].channel);
        return channels;
    }

    const std::string v_ = provider_name("v");
    std::map<std::string, std::string> registered_;
};

// ---- From providers ----------------------------------------------------------------

// Bad rule lists: the victim answers channel 1 with the list after RulesChanged(1). Its
// channel-1 rules are dropped and replaced by what the list yields; nothing else moves.
TEST_F(Hostile, BadRuleListsFromAProvider) {
    std::string deep = "<tt:RuleList " + std::string(kNs) + ">";
    for (int i = 0; i < 100000; ++i)
        deep += "<tt:Item>";
    // As many rules as an answer may hold, then one more.
    std::string many;
    Cache many_cached;
    for (int i = 0; i < 1024; ++i) {
        const std::string name = "v Line " + std::to_string(i);
        many += rule(name, "v:LineDetector");
        many_cached[name + "_1"] = on_channel_1(name);
    }
    const std::string too_many = many + rule("v Line 1024", "v:LineDetector");
    const std::string good = rule_list(rule("v Gate", "v:LineDetector"));
    std::string attributes = "<tt:Item";
    for (int i = 0; i < 40000; ++i)
        attributes += " a" + std::to_string(i) + "=\"\"";
    attributes += "/>";
    // One rule whose Parameters hold a 6 MiB value, as a runaway provider might send: over
    // the library's cap, under the device bus's limit on a message.
    const std::string huge_parameters =
        "<tt:SimpleItem Name=\"Note\" Value=\"" + std::string(6 << 20, 'x') + "\"/>";
    const std::string entities =
        "<!DOCTYPE tt:RuleList [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b "
        "\"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">]>";

    struct Row {
        const char *what;
        std::string list;
        LogSet logs;
        Cache channel1; // the victim's channel-1 rules afterwards
    } rows[] = {
        {"empty", "", {{kUser, kParseFailed}}, {}},
        {"truncated inside a rule", good.substr(0, good.size() / 2), {{kUser, kParseFailed}}, {}},
        {"nested 100 000 deep", deep, {{kUser, kParseFailed}}, {}},
        {"1 024 rules", rule_list(many), {}, many_cached},
        {"1 025 rules",
         rule_list(too_many),
         {{kUser, "Rule list for channel 1 refused: more than 1024 rules"}},
         {}},
        {"a 6 MiB list",
         rule_list(rule("v Note", "v:LineDetector", huge_parameters)),
         {{kUser, "Rule list for channel 1 refused: more than 4194304 bytes"}},
         {}},
        {"an element with 40 000 attributes",
         rule_list(attributes + rule("v Gate", "v:LineDetector")),
         {{kUser, kParseFailed}},
         {}},
        {"a NUL character reference in a Name",
         rule_list(rule("v &#0;Gate", "v:LineDetector") + rule("v Gate", "v:LineDetector")),
         {{kUser, kMalformed}},
         {{"v Gate_1", on_channel_1("v Gate")}}},
        {"a Name that decodes to no UTF-8",
         rule_list(rule("v &#xDC80;", "v:LineDetector") + rule("v Gate", "v:LineDetector")),
         {{kUser, kMalformed}},
         {{"v Gate_1", on_channel_1("v Gate")}}},
        {"an entity reference in a Name",
         rule_list(rule("v Gate &amp; Fence", "v:LineDetector")),
         {{kUser, kMalformed}},
         {}},
        {"a DOCTYPE of nested entities, used in a Name and Parameters",
         rule_list(rule("&c;", "v:LineDetector", "&c;") + rule("v Gate", "v:LineDetector"),
                   entities),
         {{kUser, kMalformed}},
         {{"v Gate_1", on_channel_1("v Gate")}}},
        {"a DOCTYPE with an external entity: kept as text, never read",
         rule_list(rule("v Gate", "v:LineDetector", "&x;"),
                   "<!DOCTYPE tt:RuleList [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"),
         {},
         {{"v Gate_1", on_channel_1("v Gate", "&x;")}}},
        // The library reaches a rule's provider through its Type: a provider cannot place
        // rules under another provider's type, nor under a type nobody registered.
        {"a rule of the bystander's type under the bystander's rule Name",
         rule_list(rule("b Entrance line", "b:LineDetector")),
         {},
         {}},
        {"a rule of a type nobody registered", rule_list(rule("v Gate", "x:Unknown")), {}, {}},
    };
    for (const auto &row : rows) {
        Cache expected = snapshot();
        for (auto it = expected.begin(); it != expected.end();)
            it = it->second.channel == 1 && it->second.type == "v:LineDetector" ? expected.erase(it)
                                                                                : std::next(it);
        for (const auto &entry : row.channel1)
            expected.insert(entry);
        control(v_, "SetRawRuleList", g_variant_new("(is)", 1, row.list.c_str()));
        const size_t calls = get_rules_calls(v_);
        LogCapture::clear();
        control(v_, "EmitRulesChanged", g_variant_new("(iu)", 1, 1u));
        // Some lists are tens of megabytes: a generous deadline for a checker's slow runs.
        EXPECT_TRUE(
            spin_until([&] { return get_rules_calls(v_) == calls + 1 && fetches_idle(); }, 60000))
            << row.what;
        EXPECT_EQ(logged_unordered(), row.logs) << row.what;
        EXPECT_EQ(snapshot(), expected) << row.what;
        EXPECT_EQ(registrations(), registered_) << row.what;
    }
}

// A provider's rule Names are bounded: one of 255 bytes is stored, longer ones are not, and
// an answer tells of them in at most two lines.
TEST_F(Hostile, RuleNamesAreBounded) {
    const std::string fits = "v " + std::string(253, 'n');
    std::string list = rule(fits, "v:LineDetector");
    for (int i = 0; i < 3; ++i)
        list += rule("v " + std::string(254, 'n') + std::to_string(i), "v:LineDetector");
    control(v_, "SetRawRuleList", g_variant_new("(is)", 1, rule_list(list).c_str()));
    Cache expected = snapshot();
    expected.erase("v Entrance line_1");
    expected[fits + "_1"] = on_channel_1(fits);
    LogCapture::clear();
    control(v_, "EmitRulesChanged", g_variant_new("(iu)", 1, 1u));
    EXPECT_TRUE(wait_cache(expected)) << LogCapture::dump();
    // A log line shows 256 bytes of a peer's text and its length.
    EXPECT_EQ(logged(), users({"Rule v " + std::string(254, 'n') +
                                   "... (257 bytes) on channel 1 not stored: its Name is longer "
                                   "than 255 bytes",
                               "2 more rules on channel 1 not stored: their Names are longer "
                               "than 255 bytes"}));
}

// Signals the rule interface does not define, or RulesChanged with the wrong arguments:
// a RulesChanged that carries no single int32 refreshes channel 0; another member name
// refreshes nothing. A correct RulesChanged(1) after each row is the barrier: the
// victim's calls between the two are the row's doing.
TEST_F(Hostile, SignalsWithWrongArguments) {
    struct Row {
        const char *what;
        const char *member;
        const char *body;
        std::multiset<int> refreshed;
    } rows[] = {
        {"a string", "RulesChanged", "[<'1'>]", {0}},
        {"a uint32", "RulesChanged", "[<@u 1>]", {0}},
        {"two int32", "RulesChanged", "[<1>, <1>]", {0}},
        {"no argument", "RulesChanged", "@av []", {0}},
        {"an array", "RulesChanged", "[<[1]>]", {0}},
        {"another case", "ruleschanged", "[<1>]", {}},
        {"another member", "RulesRemoved", "[<1>]", {}},
    };
    const Cache before = snapshot();
    for (const auto &row : rows) {
        const size_t skip = provider_calls(v_).size();
        LogCapture::clear();
        control(v_, "EmitSignal",
                g_variant_new("(s@av)", row.member, g_variant_new_parsed(row.body)));
        control(v_, "EmitRulesChanged", g_variant_new("(iu)", 1, 1u));
        std::multiset<int> expected = row.refreshed;
        expected.insert(1);
        EXPECT_TRUE(spin_until([&] { return victim_channels(skip) == expected && fetches_idle(); }))
            << row.what;
        EXPECT_EQ(logged_unordered(), LogSet{}) << row.what;
        EXPECT_EQ(snapshot(), before) << row.what;
        EXPECT_EQ(registrations(), registered_) << row.what;
    }
}

// RulesChanged for channels the camera does not have (it has 0 and 1) asks nothing and
// costs no place in the fetch queue; the first one of a peer is logged, the later ones of
// that peer are not, and another peer's first one is. The host daemon's own request for
// such a channel is not asked of the provider either.
TEST_F(Hostile, ChannelsOutOfRange) {
    const Cache before = snapshot();
    const size_t calls_before = provider_calls(v_).size();
    const std::string b = provider_name("b");
    const size_t b_calls_before = provider_calls(b).size();
    const size_t started = rules::fetch_counts().started;
    const std::string ignored = " ignored: the camera's video sources are 0 to 1";
    LogCapture::clear();
    for (gint32 channel : {99, -1, 2, G_MAXINT32, G_MININT32})
        control(v_, "EmitRulesChanged", g_variant_new("(iu)", channel, 1u));
    control(b, "EmitRulesChanged", g_variant_new("(iu)", -5, 1u));
    // A signal in range after them: once its fetch is done, every earlier one was handled.
    control(v_, "EmitRulesChanged", g_variant_new("(iu)", 1, 1u));
    ASSERT_TRUE(spin_until([&] { return provider_calls(v_).size() == calls_before + 1; }));
    EXPECT_TRUE(wait_cache(before));
    EXPECT_EQ(provider_calls(v_).back().channel, 1);
    EXPECT_EQ(provider_calls(b).size(), b_calls_before);
    EXPECT_EQ(rules::fetch_counts().started, started + 1);
    EXPECT_EQ(logged(),
              users({"RulesChanged for channel 99 from " + owner_of(v_.c_str()) + ignored,
                     "RulesChanged for channel -5 from " + owner_of(b.c_str()) + ignored}));

    LogCapture::clear();
    {
        CacheLock lock;
        wsanalytics_dbus_get_rules(get_rule_provider("v:LineDetector"), 2);
    }
    EXPECT_TRUE(wait_idle());
    EXPECT_EQ(provider_calls(v_).size(), calls_before + 1);
    EXPECT_TRUE(LogCapture::contains(kWarning,
                                     "Failed to call GetRules: the camera has no video source 2\n"))
        << LogCapture::dump();
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(registrations(), registered_);
}

// ---- From other D-Bus callers ----------------------------------------------------------

// Connects to the bus without a D-Bus library's checks, says Hello and sends RegisterRule
// whose first argument holds `raw` as it stands. Returns whether the bus then closed the
// connection on its own.
bool bus_drops_raw_register_rule(const std::string &address, const std::string &raw) {
    g::Error error;
    g::Ptr<GIOStream> stream(
        g_dbus_address_get_stream_sync(address.c_str(), nullptr, nullptr, error.out()));
    if (!stream) {
        ADD_FAILURE() << error.message();
        return false;
    }
    GSocket *socket = g_socket_connection_get_socket(G_SOCKET_CONNECTION(stream.get()));
    g_socket_set_timeout(socket, 10);
    GOutputStream *out = g_io_stream_get_output_stream(stream.get());
    GInputStream *in = g_io_stream_get_input_stream(stream.get());
    auto send = [&](const void *data, gsize size) {
        return g_output_stream_write_all(out, data, size, nullptr, nullptr, error.out());
    };
    auto read_line = [&] {
        std::string line;
        char c;
        while (g_input_stream_read(in, &c, 1, nullptr, nullptr) == 1 && c != '\n')
            line += c;
        return line;
    };
    // EXTERNAL authentication: the bus reads our uid from the socket.
    const std::string uid = std::to_string(getuid());
    std::string hex;
    for (char c : uid) {
        char pair[3];
        g_snprintf(pair, sizeof pair, "%02x", static_cast<unsigned char>(c));
        hex += pair;
    }
    const std::string auth = std::string(1, '\0') + "AUTH EXTERNAL " + hex + "\r\n";
    if (!send(auth.data(), auth.size()) || !g_str_has_prefix(read_line().c_str(), "OK ") ||
        !send("BEGIN\r\n", 7)) {
        ADD_FAILURE() << "authentication failed";
        return false;
    }
    // Hello, then RegisterRule with a placeholder of the same length, patched on the wire.
    const std::string placeholder(raw.size(), 'A');
    g::Ptr<GDBusMessage> hello(g_dbus_message_new_method_call(
        "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "Hello"));
    g_dbus_message_set_serial(hello.get(), 1);
    g::Ptr<GDBusMessage> registration(
        g_dbus_message_new_method_call(kAnalytics, kAnalyticsPath, kAnalytics, "RegisterRule"));
    g_dbus_message_set_body(registration.get(),
                            g_variant_new("(ssos)", placeholder.c_str(),
                                          "<tt:RuleOptions Name=\"Segments\" RuleType=\"v:X\"/>",
                                          kProviderPath, kRulesIface));
    g_dbus_message_set_serial(registration.get(), 2);
    for (GDBusMessage *message : {hello.get(), registration.get()}) {
        gsize size = 0;
        g::Ptr<guchar> blob(reinterpret_cast<guchar *>(
            g_dbus_message_to_blob(message, &size, G_DBUS_CAPABILITY_FLAGS_NONE, error.out())));
        if (!blob)
            return false;
        std::string wire(reinterpret_cast<char *>(blob.get()), size);
        const auto at = wire.find(placeholder);
        if (message == registration.get() && at != std::string::npos)
            wire.replace(at, raw.size(), raw);
        if (!send(wire.data(), wire.size()))
            return false;
    }
    // The Hello reply and NameAcquired come back; then the bus hangs up, or the read times out.
    char buffer[4096];
    gssize n;
    while ((n = g_input_stream_read(in, buffer, sizeof buffer, nullptr, error.out())) > 0) {
    }
    return n == 0;
}

TEST_F(Hostile, BadInputFromDBusCallers) {
    const std::string huge_name(1 << 20, 'N');
    auto register_rule = [&](const std::string &type, const std::string &iface,
                             const std::string &path = "/com/example/Rules") {
        return std::function<GVariant *(GError **)>([this, type, iface, path](GError **error) {
            return call(client(), kAnalytics, kAnalyticsPath, kAnalytics, "RegisterRule",
                        g_variant_new("(ssos)", type.c_str(),
                                      "<tt:RuleOptions Name=\"Segments\" RuleType=\"x:Gate\"/>",
                                      path.c_str(), iface.c_str()),
                        error);
        });
    };
    auto deregister_rule = [&](const std::string &name) {
        return std::function<GVariant *(GError **)>([this, name](GError **error) {
            return call(client(), kAnalytics, kAnalyticsPath, kAnalytics, "DeregisterRule",
                        g_variant_new("(s)", name.c_str()), error);
        });
    };
    const std::string parameters = "<tt:Parameters><tt:SimpleItemDescription Name=\"Direction\" "
                                   "Type=\"tt:Direction\"/></tt:Parameters>";
    const std::string description =
        "<tt:RuleDescription Name=\"x:Gate\">" + parameters + "</tt:RuleDescription>";
    const std::string long_iface = "com." + std::string(300, 'a') + ".Rules";
    struct Row {
        const char *what;
        std::function<GVariant *(GError **)> act;
        std::string result; // "" for success, else the D-Bus error name
        LogSet logs;
    } rows[] = {
        {"an empty interface name",
         register_rule(description, ""),
         "org.freedesktop.DBus.Error.InvalidArgs",
         {{kWarning, "Error creating proxy: Invalid interface name: \n"}}},
        // The peer's later invalid interfaces are refused alike and only counted.
        {"an interface name with an empty element",
         register_rule(description, "com..Rules"),
         "org.freedesktop.DBus.Error.InvalidArgs",
         {}},
        {"an interface name of 310 characters",
         register_rule(description, long_iface),
         "org.freedesktop.DBus.Error.InvalidArgs",
         {}},
        {"a 1 MiB Name in a type without Parameters",
         register_rule("<tt:RuleDescription Name=\"" + huge_name + "\"/>", kRulesIface),
         "org.freedesktop.DBus.Error.LimitsExceeded",
         {{kUser, "Rule type refused: The rule type description is longer than 65536 bytes"}}},
        {"a Name of 255 bytes in a type without Parameters",
         register_rule("<tt:RuleDescription Name=\"" + std::string(255, 'N') + "\"/>", kRulesIface),
         "org.freedesktop.DBus.Error.InvalidArgs",
         {{kUser, "register_rule_provider: No parameters name"}, {kUser, "Failed to cache type"}}},
        {"a Name of 256 bytes",
         register_rule("<tt:RuleDescription Name=\"" + std::string(256, 'N') + "\">" + parameters +
                           "</tt:RuleDescription>",
                       kRulesIface),
         "org.freedesktop.DBus.Error.LimitsExceeded",
         {{kUser, "Rule type refused: The rule type Name is longer than 255 bytes"}}},
        {"an object path of 1025 bytes",
         register_rule(description, kRulesIface, "/" + std::string(1024, 'p')),
         "org.freedesktop.DBus.Error.LimitsExceeded",
         {{kUser, "Rule type refused: The object path is longer than 1024 bytes"}}},
        // Within the path's bound, but the bus would refuse its RulesChanged match rule.
        {"an object path of 1000 bytes",
         register_rule(description, kRulesIface, "/" + std::string(999, 'p')),
         "org.freedesktop.DBus.Error.LimitsExceeded",
         {{kUser, "Rule type refused: The object path and interface make a match rule longer "
                  "than 1024 bytes"}}},
        {"a type without a Name, 60 KiB long",
         register_rule("<tt:RuleDescription " + std::string(60 << 10, 'x') + "/>", kRulesIface),
         "org.freedesktop.DBus.Error.UnknownMethod",
         {{kUser, "Unable to extract Name from rule type: <tt:RuleDescription " +
                      std::string(256 - 20, 'x') + "... (" + std::to_string(20 + (60 << 10) + 2) +
                      " bytes)"}}},
        // Of the same user, still on the bus: the caller is told to ask again later.
        {"a Name registered by another peer",
         register_rule("<tt:RuleDescription Name=\"v:LineDetector\"><tt:Parameters>"
                       "<tt:SimpleItemDescription Name=\"Direction\" Type=\"tt:Direction\"/>"
                       "</tt:Parameters></tt:RuleDescription>",
                       kRulesIface),
         "com.vorn.Onvif.Analytics1.Error.TryAgain",
         {{kUser, "Rule type with Name=v:LineDetector already exists"}}},
        {"DeregisterRule of another peer's type",
         deregister_rule("v:LineDetector"),
         "org.freedesktop.DBus.Error.AccessDenied",
         {}},
        // Refused like the RegisterRule above, whose line stands for both.
        {"DeregisterRule of a 1 MiB Name",
         deregister_rule(huge_name),
         "org.freedesktop.DBus.Error.LimitsExceeded",
         {}},
        {"DeregisterRule of a 255-byte Name nobody registered",
         deregister_rule(std::string(255, 'N')),
         "",
         {{kUser, "no such provider " + std::string(255, 'N')}}},
    };
    const Cache before = snapshot();
    for (const auto &row : rows) {
        LogCapture::clear();
        g::Error error;
        g::Ptr<GVariant> reply(row.act(error.out()));
        g::Ptr<char> name(error ? g_dbus_error_get_remote_error(error.get()) : nullptr);
        EXPECT_EQ(reply ? "" : g::str_or_empty(name.get()), row.result) << row.what;
        EXPECT_EQ(logged_unordered(), row.logs) << row.what;
        EXPECT_EQ(registrations(), registered_) << row.what;
        EXPECT_EQ(snapshot(), before) << row.what;
    }

    // Text that is not UTF-8 cannot be sent through a D-Bus library at all; sent raw, the
    // bus itself drops the sender and the library never hears of it. A DeregisterRule
    // sent afterwards is the barrier: had the bad call been passed on, it came first.
    LogCapture::clear();
    EXPECT_TRUE(bus_drops_raw_register_rule(
        bus_.address(),
        "<tt:RuleDescription Name=\"x:\xff\xfe\"><tt:Parameters>"
        "<tt:SimpleItemDescription Name=\"D\"/></tt:Parameters></tt:RuleDescription>"));
    g::Error error;
    g::Ptr<GVariant>(deregister_rule("x:Barrier")(error.out()));
    EXPECT_FALSE(error) << error.message();
    EXPECT_EQ(logged_unordered(), LogSet{}) << "the peer's unknown Names were logged once above";
    EXPECT_EQ(registrations(), registered_);
    EXPECT_EQ(snapshot(), before);
}

// ---- From the host daemon --------------------------------------------------------------

class HostileHost : public Hostile {
  protected:
    void SetUp() override {
        Hostile::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        spawn({sim_program("wsa-sim-metadata"), "--description", dir_.write("server.ini", kServer)},
              kMetadata);
        ASSERT_TRUE(
            spin_until([] { return module_registry_contains_type("CellMotionEngine") == 1; }));
    }
    std::vector<std::string> metadata_calls() {
        g::Error error;
        g::Ptr<GVariant> reply(call(client(), kMetadata, "/com/vorn/SimMetadata1",
                                    "com.vorn.SimMetadata1.Control", "TakeCalls", nullptr,
                                    error.out()));
        EXPECT_TRUE(reply) << error.message();
        std::vector<std::string> calls;
        if (reply) {
            g::Ptr<GVariant> list(g_variant_get_child_value(reply.get(), 0));
            for (gsize i = 0; i < g_variant_n_children(list.get()); ++i) {
                g::Ptr<GVariant> c(g_variant_get_child_value(list.get(), i));
                g::Ptr<char> text(g_variant_print(c.get(), FALSE));
                calls.emplace_back(text.get());
            }
        }
        return calls;
    }
    static constexpr const char *kServer =
        "[producer CellMotionEngine]\nChannelsEnabled=1:true:CellMotion_1\n"
        "SampleFrameXML=<tt:Frame UtcTime=\"2024-05-14T09:30:00Z\" "
        "xmlns:tt=\"http://www.onvif.org/ver10/schema\"/>\n";
    TempDir dir_;
};

// The host daemon passes on what ONVIF clients send: texts that are not UTF-8, module
// types that are no object-path element, channels at the ends of the range. Each call
// answers 0 or NULL with its message; nothing reaches the providers or the server.
TEST_F(HostileHost, BadInputFromTheHostDaemon) {
    auto with_victim = [](const std::function<int(RuleProvider *)> &f) {
        return [f] {
            g_mutex_lock(&rule_cache_mutex);
            const int result = f(get_rule_provider("v:LineDetector"));
            g_mutex_unlock(&rule_cache_mutex);
            return std::to_string(result);
        };
    };
    auto frame = [](const char *type) {
        return [type] {
            g::Ptr<char> frame(module_registry_get_sample_frame(type));
            return std::string(frame ? "frame" : "NULL");
        };
    };
    auto number = [](const std::function<int()> &f) { return [f] { return std::to_string(f()); }; };
    const std::string iface = kRulesIface;
    gchar *bad_names[] = {const_cast<gchar *>("v Entrance line"), const_cast<gchar *>("\xff\xfe"),
                          nullptr};
    struct Row {
        const char *what;
        std::function<std::string()> act;
        std::string result;
        LogSet logs;
    } rows[] = {
        {"CreateRules text not UTF-8",
         with_victim([](RuleProvider *p) {
             return wsanalytics_dbus_create_rules(p, 0, "<tt:Rule Name=\"\xc3\x28\"/>");
         }),
         "0",
         {{kUser, iface + ".CreateRules: the rules text is not valid UTF-8"}}},
        {"ModifyRules text not UTF-8",
         with_victim(
             [](RuleProvider *p) { return wsanalytics_dbus_modify_rules(p, 1, "\xe2\x82"); }),
         "0",
         {{kUser, iface + ".ModifyRules: the rules text is not valid UTF-8"}}},
        {"DeleteRules name not UTF-8",
         with_victim(
             [&](RuleProvider *p) { return wsanalytics_dbus_delete_rules(p, 0, bad_names); }),
         "0",
         {{kUser, iface + ".DeleteRules: a rule name is not valid UTF-8"}}},
        {"rule key not UTF-8",
         number([] { return int(cache_contains_rule("\xff_0") || get_rule_config("\xff_0")); }),
         "0",
         {}},
        {"module type ../x", number([] { return module_registry_contains_type("../x"); }), "0", {}},
        {"module type a/b",
         frame("a/b"),
         "NULL",
         {{kWarning, "Failed to get proxy for type 'a/b'"}}},
        {"module type \"\"",
         number([] { return wsanalytics_dbus_create_modules("", "CellMotion_2", 0); }),
         "0",
         {{kWarning, "Failed to get proxy for type ''"}}},
        {"module type with a space",
         number([] { return wsanalytics_dbus_create_modules("Motion Detector", "Motion_1", 0); }),
         "0",
         {{kWarning, "Failed to get proxy for type 'Motion Detector'"}}},
        {"module type ../x, confirmed",
         number([] { return wsanalytics_dbus_modify_modules("../x", "CellMotion_1", 0); }),
         "0",
         {{kWarning, "Failed to get proxy for type '../x'"}}},
        {"module token not UTF-8",
         number([] { return wsanalytics_dbus_create_modules("CellMotionEngine", "\xff\xfe", 0); }),
         "0",
         {{kWarning, "Failed to call SetChannelsEnabled: the token is not valid UTF-8"}}},
        {"module token not UTF-8, looked up",
         number([] { return module_registry_contains_module(nullptr, "\xff\xfe", 0); }),
         "0",
         {}},
        // Deleting sends no token, only the channel: the token is only compared.
        {"module token not UTF-8, deleted",
         number([] { return wsanalytics_dbus_delete_module("\xff\xfe", 0); }),
         "0",
         {{kWarning, "Failed to find module '\xff\xfe' on channel '1'"},
          {kWarning, "Failed to get type of module '\xff\xfe' on channel '1'"}}},
        {"the last video source index, which has no server channel",
         number([] {
             return wsanalytics_dbus_create_modules("CellMotionEngine", "Cell_X", G_MAXINT32);
         }),
         "0",
         {{kWarning, "Failed to call SetChannelsEnabled: the video source index has no channel"}}},
    };
    const Cache before = snapshot();
    const size_t victim_calls = provider_calls(v_).size();
    metadata_calls();
    for (const auto &row : rows) {
        LogCapture::clear();
        EXPECT_EQ(row.act(), row.result) << row.what;
        EXPECT_EQ(logged_unordered(), row.logs) << row.what;
    }
    EXPECT_EQ(metadata_calls(), std::vector<std::string>{});
    EXPECT_EQ(provider_calls(v_).size(), victim_calls);
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(registrations(), registered_);
    EXPECT_EQ(module_registry_contains_module("CellMotionEngine", "CellMotion_1", 0), 1);
}

} // namespace
} // namespace wsa::test
