// SPDX-License-Identifier: LGPL-2.1-or-later
// Calls on a registered rule provider. Create, modify and delete block the calling
// thread; GetRules runs on a worker thread of its own and stores its answer in the cache.
#include "rules/provider_calls.h"

#include "common/bus_call.h"
#include "common/cache_lock.h"
#include "common/dbus_util.h"
#include "common/glib_ptr.h"
#include "common/log.h"
#include "rules/answer_lines.h"
#include "rules/asked_names.h"
#include "rules/get_rules_queue.h"
#include "rules/refresh_pace.h"
#include "rules/rule_budget.h"
#include "rules/rule_cache_internal.h"
#include "rules/rule_list.h"
#include "video/rotation_lookup.h"
#include "video/source_count.h"
#include "wsanalytics.h"

#include <memory>
#include <optional>
#include <string>

using wsa::log_user;
using wsa::log_warning;
namespace g = wsa::g;

namespace {

struct Geometry {
    gint32 first = 0;
    gint32 second = 0;
    gint32 rotation = 0;
};

// How the rotation is asked: while the capture-mode service is asked for the resolution
// (neither answer depends on the other, and the rotation's messages still follow the
// resolution's), or after it. The fetch workers ask after it: the fetch queue's bound
// counts one call at a time for each of them.
enum class RotationAsked { alongside, after };

// Asked in the calling thread before every create, modify and get. A failed resolution
// leaves both dimensions 0; a missing rotation is sent as 0.
Geometry gather_geometry(int channel, RotationAsked how) {
    Geometry g;
    std::optional<wsa::video::RotationLookup> ahead;
    if (how == RotationAsked::alongside)
        ahead.emplace(channel);
    get_resolution(&g.first, &g.second, channel);
    int rotation = ahead ? ahead->finish() : get_rotation_value(channel);
    if (rotation == -1) {
        log_warning("Could not get the rotation value");
        rotation = 0;
    }
    g.rotation = rotation;
    return g;
}

// A record the host daemon hands us must reach a provider through its proxy.
const char *provider_problem(const RuleProvider *provider) {
    if (!provider)
        return "no rule provider";
    if (!provider->proxy)
        return "the rule provider has no proxy";
    return nullptr;
}

const char *interface_of(const RuleProvider *provider) {
    return provider && provider->interface ? provider->interface : "(null)";
}

// One blocking call through the provider's proxy; 1 when it answered without error.
int call_provider(RuleProvider *provider, const char *method, GVariant *parameters) {
    g::Error error;
    g::Ptr<GVariant> reply = wsa::bus::call(provider->proxy, method, parameters, error);
    if (!reply) {
        log_user("%s%s.%s: %s", "", provider->interface, method,
                 wsa::remote_error_name_or_message(error.get()).c_str());
        return 0;
    }
    return 1;
}

int send_rules(RuleProvider *provider, int channel, const gchar *rules, const char *method) {
    if (const char *problem = provider_problem(provider)) {
        log_user("%s%s.%s: %s", "", interface_of(provider), method, problem);
        return 0;
    }
    if (!wsa::is_utf8(rules)) {
        log_user("%s%s.%s: %s", "", provider->interface, method,
                 rules ? "the rules text is not valid UTF-8" : "no rules text");
        return 0;
    }
    Geometry geometry = gather_geometry(channel, RotationAsked::alongside);
    // The names the host asks this provider for are its to bring in, even where an app of
    // another user answered with them first; noted before the call, since the provider's
    // answer may be fetched before the call returns.
    const wsa::rules::AskedOf asked{provider->service, provider->object, provider->interface,
                                    channel};
    const std::uint64_t stamp = wsa::rules::note_asked_names(asked, rules);
    const int sent = call_provider(provider, method,
                                   g_variant_new("(iiiis)", channel, geometry.first,
                                                 geometry.second, geometry.rotation, rules));
    if (!sent)
        wsa::rules::withdraw_asked_names(asked, stamp);
    return sent;
}

// Names GLib would refuse with a critical are refused here with a message.
const char *request_problem(const MethodCallRequest *r) {
    if (!r->service || !g_dbus_is_name(r->service))
        return "invalid bus name";
    if (!r->object || !g_variant_is_object_path(r->object))
        return "invalid object path";
    if (!r->interface || !g_dbus_is_interface_name(r->interface))
        return "invalid interface name";
    if (!r->method || !g_dbus_is_member_name(r->method))
        return "invalid method name";
    return nullptr;
}

} // namespace

namespace wsa::rules {
namespace {

// Frees a request and its arguments if they were never consumed.
void free_request(MethodCallRequest *request) {
    if (!request)
        return;
    if (request->parameters)
        g_variant_unref(g_variant_ref_sink(request->parameters));
    g_free(request->service);
    g_free(request->object);
    g_free(request->interface);
    g_free(request);
}

bool is_time_out(const g::Error &error) {
    return error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
}

// One call of the request on `connection`, asked again after a growing pause, for about
// five seconds in all, while the bus refuses it with LimitsExceeded (the connection waits
// for too many replies). The reply, or NULL with `error` set.
g::Ptr<GVariant> call_once(GDBusConnection *connection, const MethodCallRequest *request,
                           GVariant *parameters, g::Error &error) {
    g::Ptr<GVariant> reply;
    for (gulong pause_us = 10000;; pause_us *= 2) {
        reply = wsa::bus::call(connection, request->service, request->object, request->interface,
                               request->method, parameters, nullptr, error);
        if (!error || pause_us > 5000000 ||
            wsa::remote_error_name_or_message(error.get()) !=
                "org.freedesktop.DBus.Error.LimitsExceeded")
            return reply;
        g_usleep(pause_us);
    }
}

// Whether a call that timed out is asked again (the GetRules fetches) or not
// (method_call). Either way it leaves from the library's one connection, the owner of the
// service's name, which is the caller a provider expects; the fetch queue keeps the
// replies the bus waits for there within its bound.
enum class Calls { once, with_retries };

// Calls that timed out are asked again this many times, after this pause, while the
// provider's share of the fetch queue allows.
constexpr int kRetriesAfterTimeOut = 1;
constexpr gulong kRetryPauseUs = 1000000;

// The request's call; the reply, or NULL with the failure logged.
g::Ptr<GVariant> call_for_reply(MethodCallRequest *request, Calls how) {
    // The parameters are floating until a call consumes them; sink them so that every
    // path, each try included, releases them exactly once.
    g::Ptr<GVariant> parameters(request->parameters ? g_variant_ref_sink(request->parameters)
                                                    : nullptr);
    request->parameters = nullptr;
    g::Error error;
    g::Ptr<GDBusConnection> connection = wsa::bus::system(error);
    if (!connection) {
        log_warning("Failed to connect to DBus: %s\n", wsa::peer_text(error.message()).c_str());
        return nullptr;
    }
    if (const char *problem = request_problem(request)) {
        log_warning("Failed to call %s: %s\n", request->method ? request->method : "(null)",
                    problem);
        return nullptr;
    }
    g::Ptr<GVariant> reply = call_once(connection.get(), request, parameters.get(), error);
    if (how == Calls::with_retries) {
        // The bus goes on waiting for the reply of a call that timed out here: it counts
        // against the provider, and the queue, until the provider leaves, and the call is
        // asked again.
        const std::string group = request->service;
        for (int retry = 0; !reply && is_time_out(error); ++retry) {
            note_unanswered(group);
            if (retry == kRetriesAfterTimeOut || !may_call_again(group))
                break;
            g_usleep(kRetryPauseUs);
            reply = call_once(connection.get(), request, parameters.get(), error);
        }
    }
    if (!reply) {
        // A fetch's failure is a line about the provider's answers, paced by its user.
        LineSource storage{};
        answer_line(how == Calls::with_retries ? line_source_of(request->service, storage)
                                               : nullptr,
                    G_LOG_LEVEL_WARNING, "Failed to call %s: %s\n", request->method,
                    wsa::peer_text(error.message()).c_str());
        return nullptr;
    }
    return reply;
}

// Makes the request's call and runs its callback; the request stays the caller's.
int perform_call(MethodCallRequest *request) {
    g::Ptr<GVariant> reply = call_for_reply(request, Calls::once);
    if (!reply)
        return 0;
    return request->callback ? request->callback(reply.get(), request->channel) : 1;
}

// What a GetRules request asks beyond its provider channel: why, and the geometry to
// send when it was gathered at the request (the host daemon's), or none when the worker
// asks for it as it starts (the library's own).
struct FetchTerms {
    Fetch why = Fetch::asked;
    std::optional<Geometry> geometry;

    // A newer request folded into this one: its geometry is the newer (or, asked at the
    // start, newer still), and a change either signalled still makes the fetch one after
    // a change.
    void take_in(const FetchTerms &newer) {
        if (newer.why == Fetch::after_change)
            why = Fetch::after_change;
        geometry = newer.geometry;
    }
};

// One GetRules fetch for the queue: the call, then its answer stored as the answer of
// the provider that was asked.
class GetRulesFetch : public FetchJob {
  public:
    GetRulesFetch(MethodCallRequest *request, const FetchTerms &terms)
        : request_(request), terms_(terms) {}
    ~GetRulesFetch() override { free_request(request_); }
    GetRulesFetch(const GetRulesFetch &) = delete;
    GetRulesFetch &operator=(const GetRulesFetch &) = delete;

    // Under the queue's lock, while this fetch waits; run() reads the terms once started.
    void take_in(const FetchTerms &newer) { terms_.take_in(newer); }

    void run() noexcept override {
        // Rules are asked only for the camera's own channels. The count last read stands;
        // when none was ever read it is asked now, and when the camera cannot tell the
        // call goes out as asked.
        const int last = wsa::video::last_known_source() >= 0 ? wsa::video::last_known_source()
                                                              : get_number_of_video_sources();
        if (last >= 0 && (request_->channel < 0 || request_->channel > last)) {
            log_warning("Failed to call %s: the camera has no video source %d\n", "GetRules",
                        request_->channel);
            return;
        }
        // A refresh waits for its user's turn (refresh_pace.h); signals that come meanwhile
        // are folded into the one fetch kept behind this one.
        if (guint32 user = 0;
            terms_.why == Fetch::after_change && user_of_service(request_->service, &user))
            wait_refresh_turn(user);
        // Fetches of the library's own ask for the geometry here, off the main loop: a
        // registration of many sources, or signals from many objects, then cost the
        // handlers nothing but a place in the queue.
        const Geometry geometry = terms_.geometry
                                      ? *terms_.geometry
                                      : gather_geometry(request_->channel, RotationAsked::after);
        request_->parameters = g_variant_new("(iiii)", request_->channel, geometry.first,
                                             geometry.second, geometry.rotation);
        g::Ptr<GVariant> reply = call_for_reply(request_, Calls::with_retries);
        const Answerer from{request_->service, request_->object, request_->interface};
        if (reply && store_get_rules_reply(reply.get(), request_->channel, &from))
            return;
        // No usable answer. After RulesChanged what the cache held for the channel is
        // stale: it goes, as the answer would have replaced it.
        if (terms_.why == Fetch::after_change) {
            StoreLock lock;
            remove_provider_rules_on_channel(from.service, from.object, from.interface,
                                             request_->channel);
            release_channel({from.service, from.object, from.interface, request_->channel});
        }
    }

  private:
    MethodCallRequest *request_;
    FetchTerms terms_;
};

// Requests for the same call of the same provider channel share a key in the queue.
std::string fetch_key(const ProviderAddress &p, int channel) {
    std::string key;
    const char *parts[] = {p.service, p.object, p.interface, "GetRules"};
    for (const char *part : parts) {
        key += part ? part : "";
        key += '\n';
    }
    key += std::to_string(channel);
    return key;
}

} // namespace

namespace {

// A GetRules request for the queue, or NULL (logged) when the address is incomplete.
MethodCallRequest *new_request(const ProviderAddress &provider, int channel) {
    if (!provider.service || !provider.object || !provider.interface) {
        log_warning("Failed to call %s: %s\n", "GetRules", "incomplete rule provider");
        return nullptr;
    }
    auto *request = g_new0(MethodCallRequest, 1);
    request->service = g_strdup(provider.service);
    request->object = g_strdup(provider.object);
    request->interface = g_strdup(provider.interface);
    request->method = "GetRules";
    request->channel = channel;
    // The request as the contract describes it; the fetch job stores the answer through
    // the same path as this callback, told which provider answered.
    request->callback = handle_get_rules_response;
    return request;
}

// Queues a GetRules request for the provider channel, unless a fetch of it still waits to
// start: that one then takes this one's terms in, its geometry included, and runs for
// both. With `geometry_here` the channel's geometry is asked for now, in the calling
// thread; else the worker asks for it when the fetch starts.
void request_fetch(const ProviderAddress &provider, int channel, Fetch why, bool geometry_here) {
    FetchTerms terms{why, std::nullopt};
    if (geometry_here)
        terms.geometry = gather_geometry(channel, RotationAsked::alongside);
    // Every job of a GetRules key is a GetRulesFetch: the keys are made here alone.
    const TakeIn take_in = [&terms](FetchJob &waiting) {
        static_cast<GetRulesFetch &>(waiting).take_in(terms);
    };
    // Folded before anything is made for it: a storm of signals costs a key and a look.
    const std::string key = fetch_key(provider, channel);
    if (fold_into_waiting(key, take_in))
        return;
    MethodCallRequest *request = new_request(provider, channel);
    if (!request)
        return;
    const std::string group = request->service;
    // Beyond the jobs its user may keep waiting the request is dropped: it would only
    // wait behind that user's own, which its provider has left unanswered. The cache
    // keeps what it held for the channel.
    if (std::optional<FetchRefusal> refused = submit_fetch(
            key, group, "GetRules", std::make_unique<GetRulesFetch>(request, terms), take_in);
        refused && refused->first)
        log_warning("Failed to call %s: %s\n", "GetRules", refused->why);
}

} // namespace

void fetch_rules(const ProviderAddress &provider, int channel, Fetch why) noexcept {
    request_fetch(provider, channel, why, false);
}

void fetch_rules_with_geometry_here(const RuleProvider *provider, int channel) noexcept {
    if (!provider) {
        log_warning("Failed to call %s: %s\n", "GetRules", "incomplete rule provider");
        return;
    }
    request_fetch(ProviderAddress{provider->service, provider->object, provider->interface},
                  channel, Fetch::asked, true);
}

void fetch_rules(const RuleProvider *provider, int channel, Fetch why) noexcept {
    if (!provider) {
        log_warning("Failed to call %s: %s\n", "GetRules", "incomplete rule provider");
        return;
    }
    fetch_rules(ProviderAddress{provider->service, provider->object, provider->interface}, channel,
                why);
}

} // namespace wsa::rules

extern "C" {

WSA_EXPORT int wsanalytics_dbus_create_rules(RuleProvider *provider, int channel,
                                             const gchar *rules) noexcept {
    return send_rules(provider, channel, rules, "CreateRules");
}

WSA_EXPORT int wsanalytics_dbus_modify_rules(RuleProvider *provider, int channel,
                                             const gchar *rules) noexcept {
    return send_rules(provider, channel, rules, "ModifyRules");
}

WSA_EXPORT int wsanalytics_dbus_delete_rules(RuleProvider *provider, int channel,
                                             gchar **names) noexcept {
    if (const char *problem = provider_problem(provider)) {
        log_user("%s%s.DeleteRules: %s", "", interface_of(provider), problem);
        return 0;
    }
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
    for (gchar **name = names; name && *name; ++name) {
        if (!wsa::is_utf8(*name)) {
            g_variant_builder_clear(&builder);
            log_user("%s%s.DeleteRules: %s", "", provider->interface,
                     "a rule name is not valid UTF-8");
            return 0;
        }
        g_variant_builder_add(&builder, "s", *name);
    }
    return call_provider(provider, "DeleteRules", g_variant_new("(ias)", channel, &builder));
}

WSA_EXPORT void wsanalytics_dbus_get_rules(RuleProvider *provider, int channel) noexcept {
    wsa::rules::fetch_rules_with_geometry_here(provider, channel);
}

WSA_EXPORT gpointer method_call(gpointer data) noexcept {
    auto *request = static_cast<MethodCallRequest *>(data);
    if (!request)
        return GINT_TO_POINTER(0);
    int result = wsa::rules::perform_call(request);
    wsa::rules::free_request(request);
    return GINT_TO_POINTER(result);
}

} // extern "C"
