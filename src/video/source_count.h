/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The camera's number of video sources as last read, for callers that must not wait for
// the capture-mode service (the main loop judging a RulesChanged channel).
#pragma once

namespace wsa::video {

/// The highest video source index that get_number_of_video_sources() last read from the
/// capture-mode service, or -1 when it has never read one. A camera's sources are fixed
/// by its hardware, so the last count read stands until the next one is read.
int last_known_source() noexcept;

} // namespace wsa::video
