/* SPDX-License-Identifier: GPL-2.0-or-later */
// The console's view of the library for a program that links it rather than loading it:
// every entry is the linked name itself. Not dlsym: a variable the program refers to may
// have been copied into the program by the linker, and the library then uses that copy,
// whereas dlsym in the library's own handle would find the library's unused original.
#pragma once

#include "common/glib_ptr.h"
#include "library.h"

#include <dlfcn.h>

namespace wsa::console {

inline Library linked_library() {
    Library library;
#define WSA_CONSOLE_LINKED(name) library.name = &::name;
    WSA_CONSOLE_FUNCTIONS(WSA_CONSOLE_LINKED)
    WSA_CONSOLE_VARIABLES(WSA_CONSOLE_LINKED)
#undef WSA_CONSOLE_LINKED
    // The file the dynamic linker chose (RUNPATH, LD_LIBRARY_PATH), its ".." taken out.
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(library.analytics_init_dbus), &info) && info.dli_fname) {
        g::Ptr<char> path(g_canonicalize_filename(info.dli_fname, nullptr));
        library.path = path.get();
    }
    return library;
}

} // namespace wsa::console
