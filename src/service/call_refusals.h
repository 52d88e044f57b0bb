/* SPDX-License-Identifier: LGPL-2.1-or-later */
// The lines that a peer's refused RegisterRule and DeregisterRule calls write: each kind
// of refusal is logged the first time a peer (unique name) meets it, and the later ones
// are only counted, so that a peer that repeats a bad call as fast as it can writes a
// handful of lines, not one per call.
#pragma once

#include <cstddef>
#include <functional>
#include <glib.h>

namespace wsa::service {

/// The refusals logged once per peer.
enum class CallRefusal {
    no_name,           // "Unable to extract Name from rule type: %s"
    no_options_type,   // "Unable to extract type from rule options: %s"
    invalid_interface, // "Error creating proxy: Invalid interface name: %s\n"
    beyond_types,      // "Rule type refused: This peer holds 64 rule types already"
    unknown_name,      // "no such provider %s" (a DeregisterRule)
    busy,              // "Rule type refused: ..." (too many of its calls are waiting)
    long_description,  // "Rule type refused: The rule type description is longer than ..."
    long_options,      // "Rule type refused: The rule options are longer than ..."
    long_path,         // "Rule type refused: The object path is longer than ..."
    long_name,         // "Rule type refused: The rule type Name is longer than ..."
    long_match_rule,   // "Rule type refused: The object path and interface make a match ..."
};

/// Summary lines are written when a peer's calls refused without a line reach 10, 100,
/// 1000 and so on: "%zu refused calls of %s not logged".
inline constexpr std::size_t kRefusalSummaryBase = 10;

/// Peers remembered at once; when more have been refused, all are forgotten, and a peer
/// then met again has its first refusal of a kind logged once more.
inline constexpr std::size_t kMaxPeersRemembered = 4096;

/// Whether this refusal of `peer`'s call is to be logged by the caller: the first of its
/// kind from the peer is. The others are counted, and a summary line is logged here when
/// the count reaches a power of kRefusalSummaryBase. Any thread.
bool first_refusal_of(const char *peer, CallRefusal kind);

/// Calls of `peer` refused without a line so far, for tests.
std::size_t refusals_not_logged(const char *peer);

/// Refusals a peer is answered at once: a burst of them, then so many per second. An app
/// that repeats a refused call as fast as it can would otherwise keep the main loop busy
/// with its calls alone, and every other app's calls would wait behind them.
inline constexpr std::size_t kPromptRefusalBurst = 10;
inline constexpr std::size_t kPromptRefusalsPerSecond = 100;
/// Refusals of one peer kept for a later answer; beyond them, they are answered at once.
inline constexpr std::size_t kMaxRefusalsKept = 256;

/// Whether a refused call of `peer` is to be answered at once (one of its prompt
/// refusals is used up), or kept with keep_refusal(): once the peer has used them up, its
/// refusals are answered one per 1/kPromptRefusalsPerSecond s, so that an app that waits for each
/// answer before it asks again is slowed to that pace and the main loop stays free.
/// Main-loop thread.
bool refuse_at_once(const char *peer);
/// Keeps a refusal of `peer` that refuse_at_once() did not let go, and calls `answer`
/// when it is due, in the main-loop thread.
void keep_refusal(const char *peer, std::function<void()> answer);

/// Refusals kept for a later answer now, for tests.
std::size_t refusals_kept();

} // namespace wsa::service
