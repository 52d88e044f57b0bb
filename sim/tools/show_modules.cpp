// Shows the analytics modules as the host daemon sees them through the library: the
// module types with their sample frames and each video source's module instances; then
// creates, confirms and deletes one instance, showing the listing after each step.
//
//   wsa-sim-show-modules [--sources N] [--create TYPE:SOURCE:TOKEN]
//
// SOURCE is the host daemon's video source index, counted from 0.
#include "wsanalytics.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

namespace {

// Runs the main loop, where the library's client takes in the server's changes, until
// `done` holds or `ms` pass.
bool run_loop_until(const std::function<bool()> &done, int ms) {
    // The monotonic clock counts microseconds, so ms is scaled by 1000: 5000 ms puts the deadline
    // 5,000,000 ahead. The widening to gint64 comes before the multiplication, which keeps a large
    // ms from overflowing int.
    const gint64 deadline = g_get_monotonic_time() + gint64(ms) * 1000;
    // The blocking iteration below returns only once some source is dispatched. This timer does no
    // work of its own but wakes the loop about every 10 ms, so the deadline is still checked when
    // nothing arrives from the server.
    guint tick = g_timeout_add(
        10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    // Tested before the first iteration, so a condition that already holds returns at once without
    // dispatching anything.
    bool ok = done();
    while (!ok && g_get_monotonic_time() < deadline) {
        g_main_context_iteration(nullptr, TRUE);
        ok = done();
    }
    // The callback asks to continue each time, so the timer would go on firing after this function
    // if it were not removed here.
    g_source_remove(tick);
    return ok;
}

bool has_types() {
    gchar **types = module_registry_get_all_types();
    bool any = types[0] != nullptr;
    g_strfreev(types);
    return any;
}

void free_modules(GList *modules) {
    g_list_free_full(modules,
                     [](gpointer c) { module_config_free(static_cast<ModuleConfig *>(c)); });
}

// An instance is identified by name and token together. g_strcmp0 accepts NULL, and two NULL
// strings count as equal.
bool listed(GList *modules, const ModuleConfig *wanted) {
    for (GList *l = modules; l; l = l->next) {
        auto *c = static_cast<ModuleConfig *>(l->data);
        if (g_strcmp0(c->name, wanted->name) == 0 && g_strcmp0(c->token, wanted->token) == 0)
            return true;
    }
    return false;
}

void show_types() {
    std::printf("module types:\n");
    gchar **types = module_registry_get_all_types();
    for (gchar **t = types; *t; ++t) {
        gchar *frame = module_registry_get_sample_frame(*t);
        std::printf("  %s\n    sample frame:\n", *t);
        // Split at newlines so that each line of a multi-line frame gets the same indent; a NULL
        // frame prints as "(none)".
        gchar **lines = g_strsplit(frame ? frame : "(none)", "\n", -1);
        for (gchar **line = lines; *line; ++line)
            std::printf("      %s\n", *line);
        g_strfreev(lines);
        g_free(frame);
    }
    g_strfreev(types);
}

void show_instances(int sources) {
    for (int index = 0; index < sources; ++index) {
        std::printf("video source %d (metadata channel %d):\n", index, index + 1);
        GList *all = module_registry_get_all_modules_with_token(index);
        // A second list, used only to look up each entry of the first: an instance found in both
        // prints as enabled, otherwise as disabled. The two lists are freed separately.
        GList *enabled = module_registry_get_enabled_modules_with_token(index);
        if (!all)
            std::printf("  (no module instances)\n");
        for (GList *l = all; l; l = l->next) {
            auto *c = static_cast<ModuleConfig *>(l->data);
            std::printf("  %-18s %-20s %s\n", c->name, c->token,
                        listed(enabled, c) ? "enabled" : "disabled");
        }
        free_modules(all);
        free_modules(enabled);
    }
}

} // namespace

int main(int argc, char **argv) {
    int sources = 2;
    std::string create = "ObjectDetector:1:ObjectDetector_2";
    // Options are read in pairs of name and value. An unknown name is skipped along with its
    // value, and a last argument without a partner is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--sources") == 0)
            sources = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--create") == 0)
            create = argv[i + 1];
    }
    // At most three pieces, so the token may itself hold colons: "A:1:b:c" gives the token "b:c".
    gchar **parts = g_strsplit(create.c_str(), ":", 3);
    if (g_strv_length(parts) != 3) {
        std::fprintf(stderr, "usage: %s [--sources N] [--create TYPE:SOURCE:TOKEN]\n", argv[0]);
        return 2;
    }
    // type and token point into parts, which therefore has to live until the last call that uses
    // them.
    const char *type = parts[0];
    const int source = std::atoi(parts[1]);
    const char *token = parts[2];

    if (!module_dbus_client_init())
        return 1;
    // A timeout here is reported but does not end the run; the listings below are still printed.
    if (!run_loop_until(has_types, 5000))
        std::printf("(the metadata server publishes no module types)\n");

    show_types();
    show_instances(sources);

    std::printf("\n-- create %s '%s' on video source %d: %d\n", type, token, source,
                wsanalytics_dbus_create_modules(type, token, source));
    // Waits for the registry to show the new instance, since the listing reads from there. After 5
    // seconds the listing is printed either way.
    run_loop_until([&] { return module_registry_contains_module(type, token, source) == 1; }, 5000);
    show_instances(sources);

    std::printf("\n-- confirm %s '%s' on video source %d: %d\n", type, token, source,
                wsanalytics_dbus_modify_modules(type, token, source));

    std::printf("\n-- delete '%s' on video source %d: %d\n", token, source,
                wsanalytics_dbus_delete_module(token, source));
    run_loop_until([&] { return module_registry_contains_module(type, token, source) == 0; }, 5000);
    show_instances(sources);

    module_dbus_client_teardown();
    g_strfreev(parts);
    return 0;
}
