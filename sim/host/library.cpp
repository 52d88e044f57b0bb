// SPDX-License-Identifier: GPL-2.0-or-later
#include "library.h"

#include <dlfcn.h>

namespace wsa::host {

std::string Library::load(const std::string &library) {
    // As the host daemon loads it: every symbol bound now, and visible to the libraries
    // loaded after it. The library is linked with nodelete, so it is never unloaded.
    void *handle = dlopen(library.c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (!handle) {
        const char *why = dlerror();
        return "cannot load " + library + ": " + (why ? why : "unknown error");
    }
    std::string missing;
#define WSA_HOST_LOOKUP(name)                                                                      \
    name = reinterpret_cast<decltype(name)>(dlsym(handle, #name));                                 \
    if (!name)                                                                                     \
        missing += missing.empty() ? #name : ", " #name;
    WSA_HOST_FUNCTIONS(WSA_HOST_LOOKUP)
    WSA_HOST_VARIABLES(WSA_HOST_LOOKUP)
#undef WSA_HOST_LOOKUP
    if (!missing.empty())
        return library + " does not export " + missing;
    // The file the name resolved to, which the RUNPATH or LD_LIBRARY_PATH chose.
    Dl_info info{};
    path = dladdr(reinterpret_cast<void *>(analytics_init_dbus), &info) && info.dli_fname
               ? info.dli_fname
               : library;
    return {};
}

} // namespace wsa::host
