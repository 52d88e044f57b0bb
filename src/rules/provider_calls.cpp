// Calls on a registered rule provider. Create, modify and delete block the calling
// thread; GetRules runs on a worker thread of its own and stores its answer in the cache.
#include "common/cache_lock.h"
#include "common/dbus_util.h"
#include "common/glib_ptr.h"
#include "common/log.h"
#include "rules/provider_calls_internal.h"
#include "rules/rule_cache_internal.h"
#include "rules/rule_list.h"
#include "wsanalytics.h"

#include <algorithm>
#include <string>
#include <vector>

using wsa::log_user;
using wsa::log_warning;
namespace g = wsa::g;

namespace {

struct Geometry {
    gint32 first = 0;
    gint32 second = 0;
    gint32 rotation = 0;
};

// Asked in the calling thread before every create, modify and get. A failed resolution
// leaves both dimensions 0; a missing rotation is sent as 0.
Geometry gather_geometry(int channel) {
    Geometry g;
    get_resolution(&g.first, &g.second, channel);
    int rotation = get_rotation_value(channel);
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
    g::Ptr<GVariant> reply(g_dbus_proxy_call_sync(
        provider->proxy, method, parameters, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error.out()));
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
    Geometry geometry = gather_geometry(channel);
    return call_provider(provider, method,
                         g_variant_new("(iiiis)", channel, geometry.first, geometry.second,
                                       geometry.rotation, rules));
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

namespace {

// The request's call, LimitsExceeded tried again; the reply, or NULL with the failure
// logged.
g::Ptr<GVariant> call_for_reply(MethodCallRequest *request) {
    // The parameters are floating until a call consumes them; sink them so that every
    // path, each try included, releases them exactly once.
    g::Ptr<GVariant> parameters(request->parameters ? g_variant_ref_sink(request->parameters)
                                                    : nullptr);
    request->parameters = nullptr;
    g::Error error;
    g::Ptr<GDBusConnection> connection(g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, error.out()));
    if (!connection) {
        log_warning("Failed to connect to DBus: %s\n", error.message());
        return nullptr;
    }
    if (const char *problem = request_problem(request)) {
        log_warning("Failed to call %s: %s\n", request->method ? request->method : "(null)",
                    problem);
        return nullptr;
    }
    // The bus refuses a call with LimitsExceeded while the connection waits for too many
    // replies, its own or those of other callers on it; the call is asked again after a
    // growing pause, for about five seconds in all.
    g::Ptr<GVariant> reply;
    for (gulong pause_us = 10000;; pause_us *= 2) {
        reply.reset(g_dbus_connection_call_sync(connection.get(), request->service, request->object,
                                                request->interface, request->method,
                                                parameters.get(), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                -1, nullptr, error.out()));
        if (!error || pause_us > 5000000 ||
            wsa::remote_error_name_or_message(error.get()) !=
                "org.freedesktop.DBus.Error.LimitsExceeded")
            break;
        g_usleep(pause_us);
    }
    if (error) {
        log_warning("Failed to call %s: %s\n", request->method, error.message());
        return nullptr;
    }
    return reply;
}

} // namespace

int perform_call(MethodCallRequest *request) {
    g::Ptr<GVariant> reply = call_for_reply(request);
    if (!reply)
        return 0;
    return request->callback ? request->callback(reply.get(), request->channel) : 1;
}

int perform_fetch(MethodCallRequest *request) {
    if (request->callback != handle_get_rules_response)
        return perform_call(request);
    g::Ptr<GVariant> reply = call_for_reply(request);
    if (!reply)
        return 0;
    // As handle_get_rules_response, with two more rules, applied under the lock once the
    // text is parsed:
    // - a rule is stored only while its Type is registered by the provider that answered.
    //   A provider that left the bus, or withdrew a type, while its answer was on the way
    //   has had that type's rules dropped already; storing them now would leave rules no
    //   registration ever removes. (The host daemon also reaches a rule's provider
    //   through its Type.)
    // - the answer replaces that provider's rules on the channel. The queue runs one
    //   fetch of a channel at a time and the newest last, so an earlier answer that
    //   arrives after a RulesChanged cannot bring back a rule the provider has deleted.
    if (!g_variant_is_of_type(reply.get(), G_VARIANT_TYPE("(s)"))) {
        log_user("%sFailed to parse rules", "");
        return 1;
    }
    const gchar *text = nullptr;
    g_variant_get(reply.get(), "(&s)", &text);
    try {
        parse_rule_list(request->channel, text, [request](std::vector<ParsedRule> &rules) {
            CacheLock lock;
            rules.erase(std::remove_if(rules.begin(), rules.end(),
                                       [request](const ParsedRule &rule) {
                                           return !registered_by(rule.config->type,
                                                                 request->service, request->object,
                                                                 request->interface);
                                       }),
                        rules.end());
            remove_provider_rules_on_channel(request->service, request->object, request->interface,
                                             request->channel);
            store_rules(rules);
        });
    } catch (...) {
        log_user("%sFailed to parse rules", "");
    }
    return 1;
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
    if (!provider || !provider->service || !provider->object || !provider->interface) {
        log_warning("Failed to call %s: %s\n", "GetRules", "incomplete rule provider");
        return;
    }
    auto *request = g_new0(MethodCallRequest, 1);
    request->service = g_strdup(provider->service);
    request->object = g_strdup(provider->object);
    request->interface = g_strdup(provider->interface);
    request->method = "GetRules";
    request->channel = channel;
    Geometry geometry = gather_geometry(channel);
    request->parameters =
        g_variant_new("(iiii)", channel, geometry.first, geometry.second, geometry.rotation);
    request->callback = handle_get_rules_response;
    wsa::rules::submit_get_rules(request);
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
