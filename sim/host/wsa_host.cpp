// The host harness: loads libwsanalytics with dlopen as the host daemon does, starts it
// from the main-loop thread, runs the GLib main loop and stops it on SIGINT or SIGTERM.
#include <dlfcn.h>
#include <glib-unix.h>
#include <glib.h>

#include <cstdio>
#include <cstdlib>

namespace {

using InitFn = unsigned (*)();
using CloseFn = void (*)();

gboolean on_signal(gpointer loop) {
    g_main_loop_quit(static_cast<GMainLoop *>(loop));
    return G_SOURCE_REMOVE;
}

} // namespace

int main(int argc, char **argv) {
    const char *library = argc > 1 ? argv[1] : g_getenv("WSA_LIBRARY");
    if (!library)
        library = WSA_DEFAULT_LIBRARY;

    void *handle = dlopen(library, RTLD_NOW | RTLD_GLOBAL);
    if (!handle) {
        std::fprintf(stderr, "wsa-host: cannot load %s: %s\n", library, dlerror());
        return 1;
    }
    auto init = reinterpret_cast<InitFn>(dlsym(handle, "analytics_init_dbus"));
    auto close = reinterpret_cast<CloseFn>(dlsym(handle, "analytics_close_dbus"));
    if (!init || !close) {
        std::fprintf(stderr, "wsa-host: %s lacks analytics_init_dbus/analytics_close_dbus\n",
                     library);
        return 1;
    }

    GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
    g_unix_signal_add(SIGINT, on_signal, loop);
    g_unix_signal_add(SIGTERM, on_signal, loop);

    init();
    std::printf("wsa-host: analytics started from %s\n", library);
    std::fflush(stdout);
    g_main_loop_run(loop);
    close();
    std::printf("wsa-host: analytics stopped\n");

    g_main_loop_unref(loop);
    // The library is linked with nodelete; dlclose only drops our handle.
    dlclose(handle);
    return 0;
}
