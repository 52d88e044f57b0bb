/* SPDX-License-Identifier: GPL-2.0-or-later */
// The library as a host sees it, for a program that links it rather than loading it:
// every entry is the linked name itself. Not dlsym: a variable the program refers to may
// have been copied into the program by the linker, and the library then uses that copy,
// whereas dlsym in the library's own handle would find the library's unused original.
#pragma once

#include "common/glib_ptr.h"
#include "library.h"

#include <dlfcn.h>

namespace wsa::host {

inline Library linked_library() {
    Library library;
#define WSA_HOST_LINKED(name) library.name = &::name;
    WSA_HOST_FUNCTIONS(WSA_HOST_LINKED)
    WSA_HOST_VARIABLES(WSA_HOST_LINKED)
#undef WSA_HOST_LINKED
    // The file the dynamic linker chose (RUNPATH, LD_LIBRARY_PATH), its ".." taken out.
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(library.analytics_init_dbus), &info) && info.dli_fname) {
        g::Ptr<char> path(g_canonicalize_filename(info.dli_fname, nullptr));
        library.path = path.get();
    }
    return library;
}

} // namespace wsa::host

namespace wsa::console {
using host::linked_library; // the name wsa-sim-onvif knows it by
}
