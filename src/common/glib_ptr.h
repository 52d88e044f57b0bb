/* SPDX-License-Identifier: LGPL-2.1-or-later */
// RAII handles for GLib objects, strings, variants and errors.
#pragma once

#include <gio/gio.h>
#include <memory>
#include <string>

namespace wsa::g {

template <typename T>
struct Free; // no default on purpose: a type without a deleter must not compile

// For one block from GLib's allocator. unique_ptr skips its deleter when empty, so these operators
// don't get null from it.
template <> struct Free<char> {
    void operator()(char *p) const noexcept { g_free(p); }
};
// Ptr<char *> holds a char ** and frees each string, then the array; Ptr<char> would free one
// block only.
template <> struct Free<char *> { // a NULL-terminated string vector
    void operator()(char **v) const noexcept { g_strfreev(v); }
};
// Drops one reference and does not sink a floating one: a floating variant held here and also
// passed to a consuming call would be released twice.
template <> struct Free<GVariant> {
    void operator()(GVariant *v) const noexcept { g_variant_unref(v); }
};
// Only for iterators from g_variant_iter_new or its like; one set up on the stack with
// g_variant_iter_init must not come here.
template <> struct Free<GVariantIter> {
    void operator()(GVariantIter *i) const noexcept { g_variant_iter_free(i); }
};
// Likewise only for builders from g_variant_builder_new, not for those initialised on the stack.
template <> struct Free<GVariantBuilder> {
    void operator()(GVariantBuilder *b) const noexcept { g_variant_builder_unref(b); }
};
template <> struct Free<GHashTable> {
    void operator()(GHashTable *t) const noexcept { g_hash_table_unref(t); }
};
template <> struct Free<GMainContext> {
    void operator()(GMainContext *c) const noexcept { g_main_context_unref(c); }
};
template <> struct Free<GDBusNodeInfo> {
    void operator()(GDBusNodeInfo *i) const noexcept { g_dbus_node_info_unref(i); }
};
template <> struct Free<GRegex> {
    void operator()(GRegex *r) const noexcept { g_regex_unref(r); }
};
template <> struct Free<GMatchInfo> {
    void operator()(GMatchInfo *m) const noexcept { g_match_info_unref(m); }
};
// Dropping the reference does not quit a running loop.
template <> struct Free<GMainLoop> {
    void operator()(GMainLoop *l) const noexcept { g_main_loop_unref(l); }
};
template <> struct Free<GKeyFile> {
    void operator()(GKeyFile *k) const noexcept { g_key_file_free(k); }
};
template <> struct Free<GOptionContext> {
    void operator()(GOptionContext *c) const noexcept { g_option_context_free(c); }
};
// GLib forbids this free from inside the parser's own callbacks.
template <> struct Free<GMarkupParseContext> {
    void operator()(GMarkupParseContext *c) const noexcept { g_markup_parse_context_free(c); }
};

// The deleter is chosen by the exact type, with no fallback to a base class, so each GObject type
// held in a Ptr needs its own line below. The object lives on while others hold references.
#define WSA_G_OBJECT_FREE(Type)                                                                    \
    template <> struct Free<Type> {                                                                \
        void operator()(Type *o) const noexcept { g_object_unref(o); }                             \
    }
WSA_G_OBJECT_FREE(GObject);
WSA_G_OBJECT_FREE(GDBusConnection);
WSA_G_OBJECT_FREE(GDBusProxy);
WSA_G_OBJECT_FREE(GDBusObject);
WSA_G_OBJECT_FREE(GDBusInterface);
WSA_G_OBJECT_FREE(GDBusObjectManager);
WSA_G_OBJECT_FREE(GDBusObjectManagerClient);
WSA_G_OBJECT_FREE(GDBusMessage);
WSA_G_OBJECT_FREE(GSubprocess);
WSA_G_OBJECT_FREE(GInputStream);
WSA_G_OBJECT_FREE(GDataInputStream);
WSA_G_OBJECT_FREE(GCancellable);
WSA_G_OBJECT_FREE(GIOStream);
WSA_G_OBJECT_FREE(GDBusMethodInvocation);
WSA_G_OBJECT_FREE(GSocketService);
WSA_G_OBJECT_FREE(GSocketConnection);
WSA_G_OBJECT_FREE(GSocketClient);
WSA_G_OBJECT_FREE(GSocketAddress);
WSA_G_OBJECT_FREE(GCredentials);
WSA_G_OBJECT_FREE(GSubprocessLauncher);

#undef WSA_G_OBJECT_FREE

// Takes over the reference it is given and adds none: a borrowed pointer needs its own reference
// first, and release() hands the duty to free to the caller.
template <typename T> using Ptr = std::unique_ptr<T, Free<T>>;

/// Owns one GError; out() hands out the GError** argument.
class Error {
  public:
    Error() = default;
    // Not copyable, since two owners would free the same GError.
    Error(const Error &) = delete;
    Error &operator=(const Error &) = delete;
    ~Error() { g_clear_error(&e_); }
    GError **out() noexcept {
        // GLib expects a null GError * on entry, so clearing first lets one Error serve several
        // calls. Pointers got earlier from get() or message() dangle afterwards.
        g_clear_error(&e_);
        return &e_;
    }
    explicit operator bool() const noexcept { return e_ != nullptr; }
    // The text belongs to the error; copy it to keep it past the next out() or the destructor.
    const char *message() const noexcept { return e_ ? e_->message : "unknown error"; }
    GError *get() const noexcept { return e_; }

  private:
    GError *e_ = nullptr;
};

/// A C string that may be NULL, as std::string for messages.
inline std::string str_or_empty(const char *s) {
    // Building a std::string from a null pointer is undefined, hence the test.
    return s ? s : "";
}

} // namespace wsa::g
