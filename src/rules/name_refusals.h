/* SPDX-License-Identifier: LGPL-2.1-or-later */
// Rules not stored because another provider's rule holds their name on the channel, kept
// so that the refused provider's channel is fetched again as soon as the holder's type
// goes: otherwise those rules would stay absent until the provider's next RulesChanged.
#pragma once

#include "common/cache_lock.h"
#include "wsanalytics.h"

namespace wsa::rules {

/// The provider at this address answered for `channel` with a rule whose name a rule of
/// `holder_type` holds there. The caller holds rule_cache_mutex.
void note_name_refused(const gchar *holder_type, const gchar *service, const gchar *object,
                       const gchar *interface, gint32 channel) noexcept WSA_REQUIRES(rule_cache);

/// The rule type `type` has gone with its rules: every provider channel refused for a name
/// one of them held is fetched again. The caller holds rule_cache_mutex; nothing waits.
void names_freed_by(const gchar *type) noexcept WSA_REQUIRES(rule_cache);

/// The provider at this address holds no rule type any more: its refusals are forgotten.
/// The caller holds rule_cache_mutex.
void forget_refusals_of(const gchar *service, const gchar *object, const gchar *interface) noexcept
    WSA_REQUIRES(rule_cache);

} // namespace wsa::rules
