/* SPDX-License-Identifier: GPL-2.0-or-later */
// The test bed of the reliability tests: a simulated camera with any number of video
// sources, the library started in this process as the host daemon starts it, and any
// number of reference providers as real processes, each in its own namespace.
#pragma once

#include "bus_fixture.h"
#include "cache_snapshot.h"
#include "common/glib_ptr.h"
#include "device_fixture.h"
#include "fetch_queue_state.h"
#include "process_stats.h"
#include "provider_calls.h"
#include "wsanalytics.h"

#include <map>
#include <ostream>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace wsa::test {

inline constexpr const char *kAnalytics = "com.vorn.Onvif.Analytics1";
inline constexpr const char *kAnalyticsPath = "/com/vorn/Onvif/Analytics1";
inline constexpr const char *kProvider = "com.vorn.Analytics.ReferenceProvider1";
inline constexpr const char *kProviderPath = "/com/vorn/Analytics/ReferenceProvider1";
inline constexpr const char *kRulesIface = "com.vorn.Analytics.ReferenceProvider1.Rules";
inline constexpr const char *kControl = "com.vorn.Analytics.ReferenceProvider1.Control";
inline constexpr const char *kMetadata = "com.vorn.MetadataServer1";

/// "Failed to call GetRules: WHY\n", a worker's message.
std::string get_rules_failed(const std::string &why);
/// The worker's message for a call to a unique name that is no longer on the bus.
std::string no_such_service(const std::string &unique_name);

/// How much of a flood to run: WSA_FLOOD_PERCENT (default 100) of `full`, at least 1.
/// CI stages under instrumentation set it to scale the floods down.
int flood_size(int full);

/// A camera of `sources` video sources: even ones with a fixed rotation of 180, odd ones
/// with "auto" (the rotation service answers (i % 4) * 90).
std::string camera_description(int sources);

class Camera : public DeviceTest {
  protected:
    void SetUp() override;
    void TearDown() override;

    /// How many video sources the camera has; override to change.
    virtual int sources() const { return 2; }
    /// Options of wsa-sim-device; override to start the camera with faults.
    virtual std::vector<std::string> device_options() const { return {}; }
    /// Whether SetUp starts the library; false to start it within the test.
    virtual bool start_library() const { return true; }
    void start_analytics();

    /// The well-known name of provider `ns` ("com.vorn.Analytics.ReferenceProvider1.ns").
    static std::string provider_name(const std::string &ns);
    /// Starts a reference provider whose types are ns:LineDetector and ns:FieldDetector
    /// (or as `args` say) and, when `wait`, waits until it owns its name.
    Process &start_provider(const std::string &ns, std::vector<std::string> args = {"--seed"},
                            bool wait = true);

    /// A call on a provider's control interface that must succeed.
    g::Ptr<GVariant> control(const std::string &bus_name, const char *method,
                             GVariant *args = nullptr);
    std::vector<ProviderCall> provider_calls(const std::string &bus_name);
    size_t get_rules_calls(const std::string &bus_name);

    /// What the provider itself answers for these channels, asked directly, as the cache
    /// must hold it. The provider counts these calls too: ask last.
    Cache own_rules(const std::string &bus_name, int channels);

    /// The seeded rules of provider `ns` with both types on `channels` channels.
    static Cache seeded(const std::string &ns, int channels, bool line = true, bool field = true);

    /// Provider `ns` (seeded) replaces its rules of channel 1 by one "ns Gate" and signals
    /// RulesChanged; returns the cache of its rules that follows.
    Cache change_to_gate(const std::string &ns);

    /// Spins until the cache equals `expected` and the fetch queue is idle.
    bool wait_cache(const Cache &expected, int timeout_ms = 20000);
    /// Spins until the cached rules of provider `ns` (whose Type begins "ns:") equal
    /// `expected`, whatever the others' fetches are doing.
    bool wait_cache_of(const std::string &ns, const Cache &expected, int timeout_ms = 20000);
    /// Spins until the fetch queue is idle.
    bool wait_idle(int timeout_ms = 20000);

    /// Waits until `name` has no owner on the bus WITHOUT iterating this thread's main
    /// context, so that the library's callbacks stay queued meanwhile.
    bool wait_gone_elsewhere(const std::string &name, int timeout_ms = 10000);

    /// RegisterRule of `type` (a rule description with one parameter) from `peer`, served
    /// at `path`; "" on success, else the D-Bus error name.
    std::string register_type(GDBusConnection *peer, const std::string &type,
                              const std::string &path);
    /// A rule description of `type` with one parameter, and options for it.
    static std::string description(const std::string &type);
    static constexpr const char *kOptions = "<tt:RuleOptions Name=\"Segments\" RuleType=\"x\"/>";

    /// The unique names that hold a registration but are no longer on the bus, and the
    /// cached rules whose Type has no registration.
    std::vector<std::string> orphans();
};

} // namespace wsa::test
