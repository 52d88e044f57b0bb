// SPDX-License-Identifier: GPL-2.0-or-later
#include "console.h"

#include "common/glib_ptr.h"
#include "module_types.h"
#include "output.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <tuple>
#include <unistd.h>

namespace wsa::console {
namespace {

// What a command reports when it cannot run; printed as "error: COMMAND: what".
struct Failure {
    std::string what;
};

// A table cell that shows absent strings as such.
std::string shown(const char *text, std::size_t limit = 0) {
    return text ? one_line(text, limit) : "(none)";
}

// Parses the whole word as a decimal number or throws Failure, so "12x" and an empty word are
// refused instead of being read in part. The range ends at G_MAXINT32 and min is a gint32 bound in
// the calls here, which keeps the final cast lossless. With min 0 the message also says "from 0".
gint32 number(const std::string &text, const char *what, gint64 min = G_MININT32) {
    gint64 value = 0;
    if (!g_ascii_string_to_signed(text.c_str(), 10, min, G_MAXINT32, &value, nullptr))
        throw Failure{std::string(what) + " must be a whole number" + (min == 0 ? " from 0" : "") +
                      ", not '" + text + "'"};
    return static_cast<gint32>(value);
}

// The rules text of create and modify: the rest of the line as it stands, or the
// contents of a file named after an @.
std::string rules_text(const std::string &rest) {
    // split_plain has already trimmed the rest, so a line with nothing but spaces after the
    // channel arrives here as empty too.
    if (rest.empty())
        throw Failure{"no rules text: give it on the line or as @FILE"};
    if (rest[0] != '@')
        return rest;
    const std::string path = rest.substr(1);
    g::Error error;
    gchar *contents = nullptr;
    if (!g_file_get_contents(path.c_str(), &contents, nullptr, error.out()))
        throw Failure{"cannot read " + path + ": " + error.message()};
    // Takes over the buffer that GLib allocated. The returned string is built from contents before
    // owned is destroyed, so the copy is complete when the buffer goes. The length was not asked
    // for, so the copy ends at the first NUL byte.
    g::Ptr<char> owned(contents);
    return contents;
}

// Splits off the command's name and `n` plain words; the rest stays as written.
std::vector<std::string> split_plain(const std::string &line, int n, std::string &rest) {
    // Quotes have no meaning here, which is what lets rules text pass through unchanged. For
    // "create T 0  a 'b c' " with n = 2 the words are create, T and 0, and rest is "a 'b c'".
    std::vector<std::string> words;
    std::size_t at = 0;
    auto skip_space = [&] {
        while (at < line.size() && g_ascii_isspace(line[at]))
            ++at;
    };
    // Runs n + 1 times because the command's name comes before the n words. A short line ends the
    // loop early, so the result may hold fewer words; execute() checks the count.
    for (int i = 0; i <= n; ++i) {
        skip_space();
        if (at == line.size())
            break;
        std::size_t end = at;
        while (end < line.size() && !g_ascii_isspace(line[end]))
            ++end;
        words.push_back(line.substr(at, end - at));
        at = end;
    }
    skip_space();
    rest = line.substr(at);
    // Only the outer spaces go; those inside the rest are kept.
    while (!rest.empty() && g_ascii_isspace(rest.back()))
        rest.pop_back();
    return words;
}

// A copy of a provider record that stays valid after the cache mutex is released. The commands
// fill rows under the lock, then sort and print them without it.
struct ProviderRow {
    std::string name, service, object, interface, parameters_name, options_type;
    std::string type, options;
    guint32 watch_id = 0;
    bool proxy = false;
};

// Call this with the cache held, since it reads the library's own record. The values are matched
// to ProviderRow by position, so a field added or moved there has to be added or moved here as
// well.
ProviderRow copy_provider(const RuleProvider *p) {
    auto s = [](const char *text) { return g::str_or_empty(text); };
    return {
        s(p->name),         s(p->service), s(p->object),  s(p->interface), s(p->parameters_name),
        s(p->options_type), s(p->type),    s(p->options), p->watch_id,     p->proxy != nullptr};
}

// A copy of a cached rule, for use after the lock is gone. The two flags preserve what the strings
// alone would lose: a key without a record, and parameters that are NULL as opposed to empty.
struct RuleRow {
    std::string key;
    bool has_record = false;
    gint32 channel = 0;
    std::string name, type;
    bool has_parameters = false;
    std::string parameters;
};

// Must run while the cache is held. For a NULL record only the key is filled in and has_record
// stays false, so callers have to test it before they use the channel, whose 0 is then just the
// default.
RuleRow copy_rule(const char *key, const RuleConfig *r) {
    RuleRow row;
    row.key = g::str_or_empty(key);
    if (!r) // the cache may hold a key without a record
        return row;
    row.has_record = true;
    row.channel = r->channel;
    row.name = g::str_or_empty(r->name);
    row.type = g::str_or_empty(r->type);
    row.has_parameters = r->parameters != nullptr;
    row.parameters = g::str_or_empty(r->parameters);
    return row;
}

// The video sources the camera has, as its capture-mode service lists them; -1 when it
// cannot be asked. Asked here, not through the library, so that the library logs
// nothing more than the command itself makes it log.
int camera_sources() {
    g::Ptr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr));
    if (!bus)
        return -1;
    // With NO_AUTO_START the bus does not launch a service that is not running, so asking has no
    // side effect on the camera. An absent service gives no reply, and a silent one is given up
    // after 2000 ms; both come back as -1.
    g::Ptr<GVariant> reply(g_dbus_connection_call_sync(
        bus.get(), "com.vorn.CaptureMode1", "/com/vorn/CaptureMode1", "com.vorn.CaptureMode1",
        "GetChannelObjects", nullptr, G_VARIANT_TYPE("(ao)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000,
        nullptr, nullptr));
    if (!reply)
        return -1;
    // The reply is a tuple holding one array of object paths. Child 0 is that array, and its
    // length is the number of sources.
    g::Ptr<GVariant> paths(g_variant_get_child_value(reply.get(), 0));
    return static_cast<int>(g_variant_n_children(paths.get()));
}

std::string result_line(const std::string &call, int result) {
    return call + " = " + std::to_string(result);
}

} // namespace

// Static, so that attach() can offer the names to its line editor without having a Console or a
// loaded library.
std::vector<std::string> Console::command_names() {
    std::vector<std::string> names;
    for (const auto &c : commands())
        names.emplace_back(c.name);
    return names;
}

// An index the camera does not have only causes a note; it is still returned, so the library can
// be tried with it. With 2 sources, index 2 prints "0 to 1" and goes on. When the camera cannot be
// asked the count is -1 and no note appears. This makes a D-Bus call, which is why the commands
// call it before they take the cache lock.
gint32 Console::video_source(const std::string &word, const char *what) {
    const gint32 index = number(word, what);
    const int count = camera_sources();
    if (count >= 0 && (index < 0 || index >= count))
        print("note: the camera has no video source " + std::to_string(index) +
              (count == 0 ? std::string("; it has none")
                          : "; its video sources are 0 to " + std::to_string(count - 1)));
    return index;
}

const std::vector<Console::Command> &Console::commands() {
    // Each row gives name, usage, summary, raw_after, min_words, max_words and the method to run.
    // A raw_after of -1 has the line split by shell quoting rules; 0 or more is the number of
    // plain words after the name, with the remainder left untouched. A max_words of -1 sets no
    // upper limit. execute() checks the counts first, so a method may index words up to its
    // minimum without testing.
    static const std::vector<Command> table = {
        {"help", "[COMMAND]", "list the commands, or explain one", -1, 0, 1, &Console::help},
        {"status", "", "the bus name, the Analytics object, the metadata client, the cache", -1, 0,
         0, &Console::status},
        {"sources", "", "video sources: count, resolution and rotation of each", -1, 0, 0,
         &Console::sources},
        {"types", "", "registered rule types with their providers", -1, 0, 0, &Console::types},
        {"type", "NAME", "one registered rule type in full", -1, 1, 1, &Console::type},
        {"rules", "[CHANNEL]", "the cached rules, of every channel or of one", -1, 0, 1,
         &Console::rules},
        {"rule", "NAME CHANNEL | KEY", "one cached rule in full", -1, 1, 2, &Console::rule},
        {"create", "TYPE CHANNEL RULES|@FILE", "CreateRules through the type's provider", 2, 2, 2,
         &Console::create},
        {"modify", "TYPE CHANNEL RULES|@FILE", "ModifyRules through the type's provider", 2, 2, 2,
         &Console::modify},
        {"delete", "TYPE CHANNEL [NAME]...", "DeleteRules through the type's provider", -1, 2, -1,
         &Console::remove},
        {"refresh", "TYPE CHANNEL", "fetch a channel's rules of a type again (GetRules)", -1, 2, 2,
         &Console::refresh},
        {"module-types", "", "analytics module types and their sample frames", -1, 0, 0,
         &Console::module_types},
        {"sample-frame", "TYPE", "a module type's sample frame in full", -1, 1, 1,
         &Console::sample_frame},
        {"modules", "[enabled] [SOURCE]", "module instances per video source", -1, 0, 2,
         &Console::modules},
        {"module-create", "TYPE SOURCE TOKEN", "create a module instance", -1, 3, 3,
         &Console::module_create},
        {"module-confirm", "TYPE SOURCE TOKEN", "confirm that an instance exists and is enabled",
         -1, 3, 3, &Console::module_confirm},
        {"module-delete", "SOURCE TOKEN", "delete a module instance", -1, 2, 2,
         &Console::module_delete},
        {"wait", "MS", "run the main loop for MS milliseconds", -1, 1, 1, &Console::wait},
        {"wait-types", "N", "run the main loop until N rule types are registered", -1, 1, 1,
         &Console::wait_types},
        {"wait-rules", "N",
         "run the main loop until exactly N rules are cached and no GetRules runs", -1, 1, 1,
         &Console::wait_rules},
        {"wait-rule", "NAME CHANNEL [TEXT]",
         "the same until the rule is cached (with TEXT in its parameters)", -1, 2, 3,
         &Console::wait_rule},
        {"wait-module", "SOURCE TOKEN [gone]",
         "run the main loop until the instance is listed (or no longer is)", -1, 2, 3,
         &Console::wait_module},
        {"echo", "TEXT", "print TEXT", 0, 0, 0, &Console::echo},
        {"quit", "", "stop the library and leave (so does the end of the input)", -1, 0, 0,
         &Console::quit},
        {"exit", "", "the same as quit", -1, 0, 0, &Console::quit},
    };
    return table;
}

// Runs one input line: it finds the command by its first word, splits the arguments the way the
// table row asks, checks their count and calls the method. Blank lines and comments do nothing.
// Each failure prints one error line and adds one to errors_, and the console carries on with the
// next line.
void Console::execute(const std::string &raw) {
    std::string line = raw;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    const auto first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#')
        return;
    // Checked before the text goes to GLib, D-Bus or the tables. As the length is given, a NUL
    // byte inside the line fails as well, so later uses of c_str() see the complete line.
    if (!g_utf8_validate(line.c_str(), static_cast<gssize>(line.size()), nullptr)) {
        print("error: the line is not valid UTF-8");
        ++errors_;
        return;
    }

    std::string rest;
    const std::string name = split_plain(line, 0, rest)[0];
    const auto &table = commands();
    auto command =
        std::find_if(table.begin(), table.end(), [&](const Command &c) { return name == c.name; });
    if (command == table.end()) {
        print("error: unknown command '" + name + "'; 'help' lists the commands");
        ++errors_;
        return;
    }
    // The echo command is left out because its text would otherwise appear twice, once as the
    // command and once as its output.
    if (options_.echo && command->run != &Console::echo)
        print("wsa> " + line.substr(first));

    Args args;
    if (command->raw_after >= 0) {
        // Splits the line again, now with the number of words this command wants, and drops the
        // name. For create, words becomes TYPE and CHANNEL while rest keeps the rules with their
        // quotes and inner spaces.
        args.words = split_plain(line, command->raw_after, args.rest);
        args.words.erase(args.words.begin());
    } else {
        gint argc = 0;
        gchar **argv = nullptr;
        g::Error error;
        // Quotes group words here: rule "Entrance line" 0 gives two arguments, not three. An
        // unclosed quote makes the parse fail and is reported instead of guessed at.
        if (!g_shell_parse_argv(line.c_str(), &argc, &argv, error.out())) {
            print(std::string("error: ") + name + ": cannot read the line: " + error.message());
            ++errors_;
            return;
        }
        g::Ptr<char *> owned(argv);
        // argv[0] is the command's name, so the arguments start one further on. A bare command
        // leaves words empty.
        args.words.assign(argv + 1, argv + argc);
    }
    const int n = static_cast<int>(args.words.size());
    // Only words are counted, not rest. A create without rules therefore passes this check and is
    // refused later by rules_text().
    if (n < command->min_words || (command->max_words >= 0 && n > command->max_words)) {
        print(std::string("error: ") + name + ": usage: " + name + (*command->usage ? " " : "") +
              command->usage);
        ++errors_;
        return;
    }
    // The methods report failure by throwing, also from inside a CacheHold block; unwinding ends
    // the hold before the message is printed here. Exceptions of other types are not caught.
    try {
        (this->*command->run)(args);
    } catch (const Failure &failure) {
        print("error: " + name + ": " + failure.what);
        ++errors_;
    }
}

// Runs the default main context until done() is true, ms have passed or quit was asked for, and
// returns the last result of done(). The condition is tested before the first iteration, so one
// that already holds returns at once, even with ms = 0. The condition may take the cache lock
// because none is held here.
bool Console::run_main_loop_until(const std::function<bool()> &done, int ms) {
    // The monotonic clock counts microseconds, so 250 ms becomes 250000. Widening before the
    // multiplication matters for long waits: 3000000 ms times 1000 does not fit in 32 bits.
    const gint64 deadline = g_get_monotonic_time() + gint64(ms) * 1000;
    // The GetRules workers change the cache from their own threads without waking this
    // context; the tick makes sure the condition is looked at again soon.
    guint tick = g_timeout_add(
        10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    bool held = done();
    while (!held && !stopping_ && g_get_monotonic_time() < deadline) {
        // Blocks until some source is ready. The tick bounds that to about 10 ms on an idle
        // context, and without it the deadline would not be noticed either.
        g_main_context_iteration(nullptr, TRUE);
        held = done();
    }
    g_source_remove(tick);
    return held;
}

guint Console::count_rule_types() {
    // Worker threads change the table, so its size is read under the mutex. The library's pointer
    // may still be NULL, which counts as no types.
    CacheHold hold(lib_.rule_cache_mutex);
    return *lib_.rule_provider_hash ? g_hash_table_size(*lib_.rule_provider_hash) : 0;
}

guint Console::count_rules() {
    // The same locking and NULL rule as for the types. The lock is gone on return, so the number
    // may be out of date by the time it is used.
    CacheHold hold(lib_.rule_cache_mutex);
    return *lib_.rule_hash ? g_hash_table_size(*lib_.rule_hash) : 0;
}

// ---- help, status, echo, quit -----------------------------------------------------------

void Console::help(const Args &args) {
    const auto &table = commands();
    if (!args.words.empty()) {
        auto command = std::find_if(table.begin(), table.end(),
                                    [&](const Command &c) { return args.words[0] == c.name; });
        // Thrown, not printed, so that execute() counts a wrong name as an error.
        if (command == table.end())
            throw Failure{"no command '" + args.words[0] + "'"};
        print(std::string(command->name) + (*command->usage ? " " : "") + command->usage + "\n  " +
              command->summary);
        return;
    }
    Table out({"COMMAND", "ARGUMENTS", "WHAT IT DOES"});
    for (const auto &c : table)
        out.add({c.name, c.usage, c.summary});
    print(out.render() +
          "\nCHANNEL and SOURCE are video source indexes, counted from 0. Quote words that hold\n"
          "spaces (rule \"Entrance line\" 0); create and modify take the rest of the line as it\n"
          "stands. Lines starting with # are skipped. The library's messages show as\n"
          "[log LEVEL NAME] text; 256 is the library's own level, 16 a warning.");
}

void Console::status(const Args &) {
    std::vector<std::pair<std::string, std::string>> fields;
    g::Error error;
    // This is the process's shared connection to the system bus, not a new one. That is what makes
    // comparing its unique name with the owner of the service name meaningful below.
    g::Ptr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, error.out()));
    const char *name = *lib_.analytics_dbus_name;

    std::string service = shown(name);
    // The cases are tried in order: no request made, then no bus to ask, and only then the bus
    // daemon's own answer about the owner.
    if (!*lib_.analytics_owner_id) {
        service += ": not requested";
    } else if (!bus) {
        service += std::string(": no system bus (") + error.message() + ")";
    } else {
        g::Ptr<GVariant> owner(g_dbus_connection_call_sync(
            bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "GetNameOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(s)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, error.out()));
        // The "&s" format borrows the string from owner, so unique is valid only inside this
        // block. An unowned name makes the daemon answer with an error, which leaves both NULL and
        // leads to "requested, not owned".
        const char *unique = nullptr;
        if (owner)
            g_variant_get(owner.get(), "(&s)", &unique);
        const char *mine = g_dbus_connection_get_unique_name(bus.get());
        if (!unique)
            service += ": requested, not owned";
        else if (g_strcmp0(unique, mine) == 0)
            service += std::string(": owned by this process (") + unique + ")";
        else
            service += std::string(": requested, owned by ") + unique + " (another process)";
    }
    fields.emplace_back("service", service);

    std::string object = shown(*lib_.analytics_object_path);
    // GLib returns a NULL path for a skeleton that is not exported, so the pointer itself tells
    // the two states apart. A skeleton that does not exist yet is treated the same way.
    const char *exported = nullptr;
    if (*lib_.analytics_interface)
        exported = g_dbus_interface_skeleton_get_object_path(
            G_DBUS_INTERFACE_SKELETON(*lib_.analytics_interface));
    object += exported ? ": exported" : ": not exported";
    fields.emplace_back("object", object);

    std::string metadata = "com.vorn.MetadataServer1: ";
    if (GDBusObjectManager *manager = *lib_.module_manager) {
        // The manager can exist while nobody owns the server's name; the owner is then NULL and
        // the status says the server is not running.
        g::Ptr<char> owner(
            g_dbus_object_manager_client_get_name_owner(G_DBUS_OBJECT_MANAGER_CLIENT(manager)));
        GList *objects = g_dbus_object_manager_get_objects(manager);
        const guint n = g_list_length(objects);
        // The list comes with a reference on each object, so both the references and the list are
        // released.
        g_list_free_full(objects, g_object_unref);
        metadata += owner ? "client connected, served by " + std::string(owner.get()) + ", " +
                                std::to_string(n) + " producer objects"
                          : std::string("client connected, server not running");
    } else {
        metadata += "no client";
    }
    fields.emplace_back("metadata", metadata);
    fields.emplace_back("rule cache", std::to_string(count_rule_types()) + " rule types, " +
                                          std::to_string(count_rules()) + " rules");
    print(render_fields(fields));
}

void Console::echo(const Args &args) {
    // The table gives echo a raw_after of 0, so its entire text arrives in rest, quotes included
    // and outer spaces trimmed.
    print(args.rest);
}

void Console::quit(const Args &) {
    // Only sets the flag. run_main_loop_until() tests it on each round, and the wait commands then
    // return without reporting a failure.
    stopping_ = true;
}

// ---- video sources ----------------------------------------------------------------------

void Console::sources(const Args &) {
    // The library returns the highest index, not the count: 2 stands for sources 0, 1 and 2. Hence
    // the loop includes highest and the heading adds 1, and only a negative value means no
    // sources.
    const int highest = lib_.get_number_of_video_sources();
    if (highest < 0) {
        print("no video sources: get_number_of_video_sources() = " + std::to_string(highest));
        return;
    }
    Table out({"SOURCE", "RESOLUTION", "ROTATION"});
    for (int channel = 0; channel <= highest; ++channel) {
        gint32 first = 0, second = 0;
        const std::string resolution = lib_.get_resolution(&first, &second, channel)
                                           ? std::to_string(first) + "x" + std::to_string(second)
                                           : std::string("none (no current capture mode)");
        const int rotation = lib_.get_rotation_value(channel);
        // -1 is shown as not configured, so it cannot be mistaken for an angle.
        out.add({std::to_string(channel), resolution,
                 rotation == -1 ? "not configured (-1)" : std::to_string(rotation)});
    }
    print(std::to_string(highest + 1) + " video sources (get_number_of_video_sources() = " +
          std::to_string(highest) + ")\n" + out.render());
}

// ---- rule types and cached rules --------------------------------------------------------

void Console::types(const Args &) {
    std::vector<ProviderRow> rows;
    {
        CacheHold hold(lib_.rule_cache_mutex);
        // The lambda captures nothing, as the library needs a plain C function pointer; the rows
        // travel through the user data argument. It copies each record while the mutex is held.
        lib_.get_foreach_rule_provider(
            [](gpointer, gpointer value, gpointer out) {
                static_cast<std::vector<ProviderRow> *>(out)->push_back(
                    copy_provider(static_cast<RuleProvider *>(value)));
            },
            &rows);
    }
    if (rows.empty()) {
        print("no rule types registered");
        return;
    }
    // A hash table has no useful order, so the rows are sorted by name to give the same output on
    // each run.
    std::sort(rows.begin(), rows.end(),
              [](const ProviderRow &a, const ProviderRow &b) { return a.name < b.name; });
    Table out({"NAME", "PROVIDER", "OBJECT", "INTERFACE", "PARAMETER", "OPTIONS"});
    for (const auto &r : rows)
        out.add({r.name, r.service, r.object, r.interface, r.parameters_name, r.options_type});
    print(out.render());
}

void Console::type(const Args &args) {
    const std::string &name = args.words[0];
    ProviderRow r;
    {
        // The provider pointer belongs to the library and is used only within this block. What is
        // printed below comes from the copy.
        CacheHold hold(lib_.rule_cache_mutex);
        const RuleProvider *provider = lib_.get_rule_provider(name.c_str());
        if (!provider)
            throw Failure{"no rule type '" + name + "' is registered"};
        r = copy_provider(provider);
    }
    print(render_fields({{"name", r.name},
                         {"provider", r.service},
                         {"object", r.object},
                         {"interface", r.interface},
                         {"parameter", r.parameters_name},
                         {"options type", r.options_type},
                         {"name watch", r.watch_id ? std::to_string(r.watch_id) : "none"},
                         {"proxy", r.proxy ? "yes" : "none"},
                         {"description", one_line(r.type.c_str())},
                         {"options", one_line(r.options.c_str())}}));
}

void Console::rules(const Args &args) {
    const bool one_channel = !args.words.empty();
    // Done before the lock is taken, because asking the camera can take up to two seconds and
    // would keep the workers from the cache.
    const gint32 wanted = one_channel ? video_source(args.words[0], "CHANNEL") : 0;
    std::vector<RuleRow> rows;
    {
        CacheHold hold(lib_.rule_cache_mutex);
        lib_.get_foreach_rule(
            [](gpointer key, gpointer value, gpointer out) {
                static_cast<std::vector<RuleRow> *>(out)->push_back(
                    copy_rule(static_cast<char *>(key), static_cast<RuleConfig *>(value)));
            },
            &rows);
    }
    // Rows without a record are dropped when a channel was named: their channel is unknown, and
    // the default 0 would make them look like rules of channel 0.
    rows.erase(std::remove_if(rows.begin(), rows.end(),
                              [&](const RuleRow &r) {
                                  return one_channel && (!r.has_record || r.channel != wanted);
                              }),
               rows.end());
    if (rows.empty()) {
        print(one_channel ? "no rules cached for channel " + std::to_string(wanted)
                          : std::string("no rules cached"));
        return;
    }
    // Ordered by channel and then by key. Rows without a record sort among those of channel 0.
    std::sort(rows.begin(), rows.end(), [](const RuleRow &a, const RuleRow &b) {
        return std::tie(a.channel, a.key) < std::tie(b.channel, b.key);
    });
    Table out({"KEY", "CHANNEL", "NAME", "TYPE", "PARAMETERS"});
    for (const auto &r : rows) {
        if (!r.has_record) {
            out.add({r.key, "", "(no record)"});
            continue;
        }
        out.add({r.key, std::to_string(r.channel), r.name, r.type,
                 r.has_parameters ? one_line(r.parameters.c_str(), 48) : "(none)"});
    }
    print(out.render());
}

void Console::rule(const Args &args) {
    // Two words are a rule's name and channel, from which the cache key is built. One word is
    // taken as the key itself, so a key can be copied from the output of rules.
    const std::string key =
        args.words.size() == 2
            ? host::rule_key(args.words[0], video_source(args.words[1], "CHANNEL"))
            : args.words[0];
    // The row starts with has_record false and is only filled when the lookup succeeds, so that
    // flag also serves as the "not found" result once the lock is released.
    RuleRow r;
    {
        CacheHold hold(lib_.rule_cache_mutex);
        if (const RuleConfig *config = lib_.get_rule_config(key.c_str()))
            r = copy_rule(key.c_str(), config);
    }
    if (!r.has_record)
        throw Failure{"no rule '" + key + "' is cached"};
    print(render_fields({{"key", r.key},
                         {"channel", std::to_string(r.channel)},
                         {"name", r.name},
                         {"type", r.type},
                         {"parameters", r.has_parameters ? r.parameters : "(none)"}}));
}

// ---- rule operations --------------------------------------------------------------------

void Console::change_rules(const Args &args, const char *function,
                           decltype(Library::wsanalytics_dbus_create_rules) call) {
    // Common path of create and modify, which differ only in the library function passed in and
    // the name printed. Everything that may be slow or may fail on its own, such as asking the
    // camera and reading the rules file, comes before the lock.
    const std::string &type = args.words[0];
    const gint32 channel = video_source(args.words[1], "CHANNEL");
    const std::string text = rules_text(args.rest);
    int result;
    {
        // The record must stay stored until the call returns: held from the lookup on.
        CacheHold hold(lib_.rule_cache_mutex);
        RuleProvider *provider = lib_.get_rule_provider(type.c_str());
        if (!provider)
            throw Failure{"no rule type '" + type + "' is registered"};
        result = call(provider, channel, text.c_str());
    }
    // Reports the size of the text in place of the text itself, which may be a whole file.
    print(result_line(std::string(function) + "(" + type + ", " + std::to_string(channel) + ", " +
                          std::to_string(text.size()) + " bytes)",
                      result));
}

void Console::create(const Args &args) {
    change_rules(args, "wsanalytics_dbus_create_rules", lib_.wsanalytics_dbus_create_rules);
}

void Console::modify(const Args &args) {
    change_rules(args, "wsanalytics_dbus_modify_rules", lib_.wsanalytics_dbus_modify_rules);
}

void Console::remove(const Args &args) {
    const std::string &type = args.words[0];
    const gint32 channel = video_source(args.words[1], "CHANNEL");
    // The library takes a NULL-terminated array of C strings. The pointers refer to the strings in
    // args, which outlive the call, so nothing is copied or freed. Names start at word 2, after
    // TYPE and CHANNEL; with none given the array holds just the terminating NULL.
    std::vector<gchar *> names;
    std::string shown_names;
    for (std::size_t i = 2; i < args.words.size(); ++i) {
        names.push_back(const_cast<gchar *>(args.words[i].c_str()));
        shown_names += (i > 2 ? ", " : "") + args.words[i];
    }
    names.push_back(nullptr);
    int result;
    {
        CacheHold hold(lib_.rule_cache_mutex);
        RuleProvider *provider = lib_.get_rule_provider(type.c_str());
        if (!provider)
            throw Failure{"no rule type '" + type + "' is registered"};
        result = lib_.wsanalytics_dbus_delete_rules(provider, channel, names.data());
    }
    print(result_line("wsanalytics_dbus_delete_rules(" + type + ", " + std::to_string(channel) +
                          ", [" + shown_names + "])",
                      result));
}

void Console::refresh(const Args &args) {
    const std::string &type = args.words[0];
    const gint32 channel = video_source(args.words[1], "CHANNEL");
    {
        CacheHold hold(lib_.rule_cache_mutex);
        RuleProvider *provider = lib_.get_rule_provider(type.c_str());
        if (!provider)
            throw Failure{"no rule type '" + type + "' is registered"};
        // Only starts the fetch. The cache may still be unchanged when the message below is
        // printed, so a script should follow with wait-rule or wait-rules before it looks at the
        // result.
        lib_.wsanalytics_dbus_get_rules(provider, channel);
    }
    print("wsanalytics_dbus_get_rules(" + type + ", " + std::to_string(channel) +
          "): a GetRules worker fetches the channel");
}

// ---- analytics modules ------------------------------------------------------------------

void Console::module_types(const Args &) {
    Table out({"TYPE", "SAMPLE FRAME"});
    for (const auto &type :
         host::module_type_slots(*lib_.module_manager, lib_.module_registry_get_all_types())) {
        // A slot can be empty when a type has no readable name. It still gets a row, so the table
        // shows that the type is there.
        if (!type) {
            out.add({"(Name unreadable)", ""});
            continue;
        }
        // The frame is owned here and freed on each round. A type without one gives NULL, which
        // shown() turns into "(none)".
        g::Ptr<char> frame(lib_.module_registry_get_sample_frame(type->c_str()));
        out.add({*type, shown(frame.get(), 60)});
    }
    print(out.empty() ? std::string("no module types") : out.render());
}

void Console::sample_frame(const Args &args) {
    g::Ptr<char> frame(lib_.module_registry_get_sample_frame(args.words[0].c_str()));
    if (!frame)
        throw Failure{"no sample frame for '" + args.words[0] + "'"};
    print(frame.get());
}

void Console::modules(const Args &args) {
    // A copy, because the optional first word is removed and args is const. Once it is gone, at
    // most a SOURCE may remain: "enabled 1" passes, while "0 1" meets the table's limit of two
    // words but is refused here.
    std::vector<std::string> words = args.words;
    bool enabled_only = false;
    if (!words.empty() && (words[0] == "enabled" || words[0] == "all")) {
        enabled_only = words[0] == "enabled";
        words.erase(words.begin());
    }
    if (words.size() > 1)
        throw Failure{"usage: modules [enabled] [SOURCE]"};
    gint32 from = 0, to = 0;
    if (!words.empty()) {
        from = to = video_source(words[0], "SOURCE");
    } else {
        // The highest index again, used as an inclusive end. With sources 0 to 2 the loop runs
        // three times; with a named SOURCE both ends are equal and it runs once.
        to = lib_.get_number_of_video_sources();
        if (to < 0)
            throw Failure{"the number of video sources is not known; name a SOURCE"};
    }
    std::vector<std::string> headers = {"SOURCE", "CHANNEL", "TYPE", "TOKEN"};
    if (!enabled_only)
        headers.push_back("ENABLED");
    Table out(headers);
    for (gint32 source = from; source <= to; ++source) {
        // Fetched in both modes. With enabled_only it is the list to print; otherwise it is what
        // the full list is compared with to fill the ENABLED column.
        GList *enabled = lib_.module_registry_get_enabled_modules_with_token(source);
        GList *listed =
            enabled_only ? nullptr : lib_.module_registry_get_all_modules_with_token(source);
        for (GList *l = enabled_only ? enabled : listed; l; l = l->next) {
            auto *c = static_cast<ModuleConfig *>(l->data);
            // CHANNEL is the source index plus one here, so source 0 shows channel 1. The sum is
            // made in 64 bits because a SOURCE typed by the user may be as large as 2147483647.
            std::vector<std::string> row = {std::to_string(source),
                                            std::to_string(gint64(source) + 1), shown(c->name),
                                            shown(c->token)};
            if (!enabled_only) {
                bool on = false;
                // The two lists hold separate records, so an instance is recognised by its type
                // name and token, not by its address. g_strcmp0 also accepts NULL in either field.
                for (GList *e = enabled; e && !on; e = e->next) {
                    auto *d = static_cast<ModuleConfig *>(e->data);
                    on = g_strcmp0(d->name, c->name) == 0 && g_strcmp0(d->token, c->token) == 0;
                }
                row.push_back(on ? "yes" : "no");
            }
            out.add(row);
        }
        // Each record goes with the library's own function, then the list.
        for (GList *list : {enabled, listed}) {
            for (GList *l = list; l; l = l->next)
                lib_.module_config_free(static_cast<ModuleConfig *>(l->data));
            g_list_free(list);
        }
    }
    print(out.empty()
              ? std::string(enabled_only ? "no enabled module instances" : "no module instances")
              : out.render());
}

void Console::module_create(const Args &args) {
    const std::string &type = args.words[0], &token = args.words[2];
    const gint32 source = video_source(args.words[1], "SOURCE");
    // The library takes the token before the source, while the command line has them the other way
    // round.
    const int result = lib_.wsanalytics_dbus_create_modules(type.c_str(), token.c_str(), source);
    print(result_line("wsanalytics_dbus_create_modules(" + type + ", " + token + ", " +
                          std::to_string(source) + ")",
                      result));
}

void Console::module_confirm(const Args &args) {
    const std::string &type = args.words[0], &token = args.words[2];
    const gint32 source = video_source(args.words[1], "SOURCE");
    // Confirming goes through the library's modify function; the printed line names the function
    // that was called.
    const int result = lib_.wsanalytics_dbus_modify_modules(type.c_str(), token.c_str(), source);
    print(result_line("wsanalytics_dbus_modify_modules(" + type + ", " + token + ", " +
                          std::to_string(source) + ")",
                      result));
}

void Console::module_delete(const Args &args) {
    // Here SOURCE is the first word and TOKEN the second, without a type in front as in the other
    // two module commands.
    const std::string &token = args.words[1];
    const gint32 source = video_source(args.words[0], "SOURCE");
    const int result = lib_.wsanalytics_dbus_delete_module(token.c_str(), source);
    print(result_line(
        "wsanalytics_dbus_delete_module(" + token + ", " + std::to_string(source) + ")", result));
}

// ---- waiting ----------------------------------------------------------------------------

void Console::wait(const Args &args) {
    const gint32 ms = number(args.words[0], "MS", 0);
    // The condition never holds, so this runs for the full time unless quit comes first. The false
    // result is expected and ignored.
    run_main_loop_until([] { return false; }, ms);
}

void Console::wait_types(const Args &args) {
    const guint wanted = static_cast<guint>(number(args.words[0], "N", 0));
    // Waits for exactly this number, not for at least as many: with 3 types registered,
    // "wait-types 2" runs into the time limit unless one goes away.
    if (!run_main_loop_until([&] { return count_rule_types() == wanted; }, options_.wait_limit)) {
        // A wait cut short by quit is not a failure; it ends without any message. The same holds
        // for the other wait commands.
        if (!stopping_)
            throw Failure{"still " + std::to_string(count_rule_types()) + " rule types after " +
                          std::to_string(options_.wait_limit) + " ms"};
        return;
    }
    print(std::to_string(wanted) + " rule types registered");
}

void Console::wait_rules(const Args &args) {
    const guint wanted = static_cast<guint>(number(args.words[0], "N", 0));
    // Also an exact match. "wait-rules 0" succeeds at once on an empty cache, so after a refresh
    // it does not show that the fetch is done.
    if (!run_main_loop_until([&] { return count_rules() == wanted; }, options_.wait_limit)) {
        if (!stopping_)
            throw Failure{"still " + std::to_string(count_rules()) + " rules cached after " +
                          std::to_string(options_.wait_limit) + " ms"};
        return;
    }
    print(std::to_string(wanted) + " rules cached");
}

void Console::wait_rule(const Args &args) {
    // The key is built once, outside the condition, so the camera is asked and any note printed a
    // single time and not on each tick.
    const std::string key = host::rule_key(args.words[0], video_source(args.words[1], "CHANNEL"));
    const bool with_text = args.words.size() == 3;
    const std::string text = with_text ? args.words[2] : "";
    // Takes the lock anew for each test and gives it up in between, so the workers can store the
    // rule being waited for. TEXT is matched as a case-sensitive substring. A record with NULL
    // parameters never matches a TEXT, not even an empty one, which is why with_text is kept apart
    // from text.
    auto cached = [&] {
        CacheHold hold(lib_.rule_cache_mutex);
        const RuleConfig *r = lib_.get_rule_config(key.c_str());
        return r && (!with_text || (r->parameters && std::strstr(r->parameters, text.c_str())));
    };
    if (!run_main_loop_until(cached, options_.wait_limit)) {
        if (!stopping_)
            throw Failure{"rule '" + key + "' " + (with_text ? "with '" + text + "' " : "") +
                          "not cached after " + std::to_string(options_.wait_limit) + " ms"};
        return;
    }
    print("rule '" + key + "' cached");
}

void Console::wait_module(const Args &args) {
    const gint32 source = video_source(args.words[0], "SOURCE");
    const std::string &token = args.words[1];
    bool gone = false;
    if (args.words.size() == 3) {
        if (args.words[2] != "gone")
            throw Failure{"usage: wait-module SOURCE TOKEN [gone]"};
        gone = true;
    }
    // Only a result of exactly 1 counts as listed; any other value counts as not listed. No type
    // is passed, so token and source are all that identify the instance.
    auto listed = [&] {
        return lib_.module_registry_contains_module(nullptr, token.c_str(), source) == 1;
    };
    // One comparison serves both directions: with gone false it waits for listed() to become true,
    // with gone true for it to become false.
    if (!run_main_loop_until([&] { return listed() != gone; }, options_.wait_limit)) {
        if (!stopping_)
            throw Failure{"instance '" + token + "' on source " + std::to_string(source) +
                          (gone ? " still listed" : " not listed") + " after " +
                          std::to_string(options_.wait_limit) + " ms"};
        return;
    }
    print("instance '" + token + "' on source " + std::to_string(source) +
          (gone ? " no longer listed" : " listed"));
}

} // namespace wsa::console
