/* SPDX-License-Identifier: LGPL-2.1-or-later */
// A video source's rotation asked ahead: the lookup starts, the caller asks for the
// resolution meanwhile, and the answer is taken afterwards.
#pragma once

#include "common/glib_ptr.h"

#include <optional>

namespace wsa::video {

/// One get_rotation_value() in two steps. The constructor reads the media configuration
/// and, for "auto", sends the rotation service's Get without waiting; finish() waits for
/// the answer in the calling thread and gives what get_rotation_value() gives. Every
/// message of the lookup is logged by finish(), in the order of get_rotation_value(), so
/// whatever the caller logs in between comes first, as it would with the two one after
/// the other. Neither step takes a lock. Used in one thread; finish() once.
class RotationLookup {
  public:
    explicit RotationLookup(int channel) noexcept;
    ~RotationLookup();
    RotationLookup(const RotationLookup &) = delete;
    RotationLookup &operator=(const RotationLookup &) = delete;

    int finish() noexcept;

  private:
    static void on_reply(GObject *source, GAsyncResult *result, gpointer self);
    void wait_for_reply() noexcept;
    int from_reply() noexcept;

    std::optional<int> result_;    // known without the service (nothing to log)
    bool convert_failed_ = false;  // a fixed rotation that is not an integer
    int error_ = 0;                // the lookup's conversion flag
    g::Ptr<char> token_;           // the video source token, for "auto"
    bool path_failed_ = false;     // the token's number forms no object path
    g::Error bus_error_;           // no system-bus connection
    g::Ptr<GMainContext> context_; // where the reply arrives while a Get is under way
    bool answered_ = false;
    g::Ptr<GVariant> reply_;
    g::Error call_error_;
};

} // namespace wsa::video
