// SPDX-License-Identifier: GPL-2.0-or-later
// The baseline of the ONVIF benchmarks: the same generated gSOAP daemon as wsa-sim-onvif
// (its serialisers and dispatcher), without the library. GetRules answers a prepared typed
// response of 100 rules (configuration "0") or 1000 ("1"), each as the benchmark's
// provider holds them; every other operation answers ActionNotSupported. Served as the
// stand-in serves, behind the same lighttpd with the same request threads (8, as the
// benchmark runs the stand-in), time-outs and body cap, so that only the answers differ.
//   onvif_baseline PORT_FILE
#include "gsoap.h"
#include "http_server.h"

extern "C" {
#include "wsddapi.h"
}

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

// Index 0 answers for configuration "0" and index 1 for "1". prepare() fills both lists once
// before the first connection is accepted, and __tan__GetRules only hands out pointers to them
// afterwards.
tt__Config *prepared[2];
int prepared_size[2] = {100, 1000};

// The rules' typed form, as gSOAP reads a provider's line detector: a Direction and a
// Polyline of two points.
void prepare(struct soap *soap) {
    static constexpr const char *kTt = "http://www.onvif.org/ver10/schema";
    for (int k = 0; k < 2; ++k) {
        // Both lists get room for 1000 rules, so no entry of prepared_size may exceed that. List 0
        // uses its first 100 entries and leaves the rest uninitialised, which is harmless only
        // while the answer's count comes from prepared_size.
        prepared[k] = static_cast<tt__Config *>(soap_malloc(soap, sizeof(tt__Config) * 1000));
        for (int i = 0; i < prepared_size[k]; ++i) {
            tt__Config &rule = prepared[k][i];
            // soap_malloc does not clear its memory; the defaults null the optional pointers,
            // which the serialiser would otherwise follow into garbage.
            soap_default_tt__Config(soap, &rule);
            rule.Name = soap_strdup(soap, ("Line " + std::to_string(i)).c_str());
            rule.Type = soap_strdup(soap, "tt:LineDetector");
            auto *list = static_cast<tt__ItemList *>(soap_malloc(soap, sizeof(tt__ItemList)));
            soap_default_tt__ItemList(soap, list);
            list->__sizeSimpleItem = 1;
            list->SimpleItem = static_cast<_tt__ItemList_SimpleItem *>(
                soap_malloc(soap, sizeof(_tt__ItemList_SimpleItem)));
            list->SimpleItem->Name = soap_strdup(soap, "Direction");
            list->SimpleItem->Value = soap_strdup(soap, "Any");
            list->__sizeElementItem = 1;
            list->ElementItem = static_cast<_tt__ItemList_ElementItem *>(
                soap_malloc(soap, sizeof(_tt__ItemList_ElementItem)));
            // The defaults have to come before Name and __any are filled in, as they would wipe
            // both.
            soap_default__tt__ItemList_ElementItem(soap, list->ElementItem);
            list->ElementItem->Name = soap_strdup(soap, "Segments");
            soap_dom_element *line = soap_elt_new(soap, kTt, "tt:Polyline");
            // soap_nth_elt counts from 1, hence the increment before use: the first pass makes
            // child 1 at x -0.5, the second child 2 at x 0.5, both with y 0.0.
            size_t nth = 0;
            for (const char *x : {"-0.5", "0.5"}) {
                // soap_elt would find the first point again: the second is the second child.
                soap_dom_element *point = soap_nth_elt(line, kTt, "tt:Point", ++nth);
                soap_att_text(soap_att(point, nullptr, "x"), x);
                soap_att_text(soap_att(point, nullptr, "y"), "0.0");
            }
            // __any holds a DOM element by value, so the root node is copied in. The copy is
            // shallow: the points and their attributes are still those hanging from line, and live
            // as long as the context that prepare() was given.
            memcpy(static_cast<void *>(&list->ElementItem->__any), line, sizeof *line);
            rule.Parameters = list;
        }
    }
}

// Sets the fault on the request's own context; returning SOAP_FAULT is what makes gSOAP send it as
// the response.
int not_here(struct soap *soap) {
    soap_receiver_fault(soap, "The baseline serves GetRules only", nullptr);
    return SOAP_FAULT;
}

} // namespace

extern "C" {
int __tan__GetRules(struct soap *, _tan__GetRules *request, _tan__GetRulesResponse *answer) {
    const int k = request->ConfigurationToken && std::string(request->ConfigurationToken) == "1";
    answer->__sizeRule = prepared_size[k];
    answer->Rule = prepared[k];
    return SOAP_OK;
}
// clang-format off
int __tan__GetServiceCapabilities(struct soap *s, _tan__GetServiceCapabilities *, _tan__GetServiceCapabilitiesResponse *) { return not_here(s); }
int __tan__GetSupportedRules(struct soap *s, _tan__GetSupportedRules *, _tan__GetSupportedRulesResponse *) { return not_here(s); }
int __tan__CreateRules(struct soap *s, _tan__CreateRules *, _tan__CreateRulesResponse *) { return not_here(s); }
int __tan__DeleteRules(struct soap *s, _tan__DeleteRules *, _tan__DeleteRulesResponse *) { return not_here(s); }
int __tan__GetRuleOptions(struct soap *s, _tan__GetRuleOptions *, _tan__GetRuleOptionsResponse *) { return not_here(s); }
int __tan__ModifyRules(struct soap *s, _tan__ModifyRules *, _tan__ModifyRulesResponse *) { return not_here(s); }
int __tan__GetSupportedAnalyticsModules(struct soap *s, _tan__GetSupportedAnalyticsModules *, _tan__GetSupportedAnalyticsModulesResponse *) { return not_here(s); }
int __tan__CreateAnalyticsModules(struct soap *s, _tan__CreateAnalyticsModules *, _tan__CreateAnalyticsModulesResponse *) { return not_here(s); }
int __tan__DeleteAnalyticsModules(struct soap *s, _tan__DeleteAnalyticsModules *, _tan__DeleteAnalyticsModulesResponse *) { return not_here(s); }
int __tan__GetAnalyticsModules(struct soap *s, _tan__GetAnalyticsModules *, _tan__GetAnalyticsModulesResponse *) { return not_here(s); }
int __tan__ModifyAnalyticsModules(struct soap *s, _tan__ModifyAnalyticsModules *, _tan__ModifyAnalyticsModulesResponse *) { return not_here(s); }
int __tan__GetAnalyticsModuleOptions(struct soap *s, _tan__GetAnalyticsModuleOptions *, _tan__GetAnalyticsModuleOptionsResponse *) { return not_here(s); }
int __tan__GetSupportedMetadata(struct soap *s, _tan__GetSupportedMetadata *, _tan__GetSupportedMetadataResponse *) { return not_here(s); }
int SOAP_ENV__Fault(struct soap *s, char *, char *, char *, SOAP_ENV__Detail *, SOAP_ENV__Code *, SOAP_ENV__Reason *, char *, char *, SOAP_ENV__Detail *) { return not_here(s); }
int __tds__GetServices(struct soap *s, _tds__GetServices *, _tds__GetServicesResponse *) { return not_here(s); }
int __tds__GetCapabilities(struct soap *s, _tds__GetCapabilities *, _tds__GetCapabilitiesResponse *) { return not_here(s); }
int __tds__GetSystemDateAndTime(struct soap *s, _tds__GetSystemDateAndTime *, _tds__GetSystemDateAndTimeResponse *) { return not_here(s); }
int __tds__GetDeviceInformation(struct soap *s, _tds__GetDeviceInformation *, _tds__GetDeviceInformationResponse *) { return not_here(s); }
int __tds__GetScopes(struct soap *s, _tds__GetScopes *, _tds__GetScopesResponse *) { return not_here(s); }
int __trt__GetProfiles(struct soap *s, _trt__GetProfiles *, _trt__GetProfilesResponse *) { return not_here(s); }
int __trt__GetVideoAnalyticsConfigurations(struct soap *s, _trt__GetVideoAnalyticsConfigurations *, _trt__GetVideoAnalyticsConfigurationsResponse *) { return not_here(s); }
int __tds__GetServiceCapabilities(struct soap *s, _tds__GetServiceCapabilities *, _tds__GetServiceCapabilitiesResponse *) { return not_here(s); }
int __tds__GetHostname(struct soap *s, _tds__GetHostname *, _tds__GetHostnameResponse *) { return not_here(s); }
int __tds__GetNetworkInterfaces(struct soap *s, _tds__GetNetworkInterfaces *, _tds__GetNetworkInterfacesResponse *) { return not_here(s); }
int __trt__GetProfile(struct soap *s, _trt__GetProfile *, _trt__GetProfileResponse *) { return not_here(s); }
int __trt__GetVideoSources(struct soap *s, _trt__GetVideoSources *, _trt__GetVideoSourcesResponse *) { return not_here(s); }
int __trt__GetVideoSourceConfigurations(struct soap *s, _trt__GetVideoSourceConfigurations *, _trt__GetVideoSourceConfigurationsResponse *) { return not_here(s); }
int __trt__GetVideoSourceConfiguration(struct soap *s, _trt__GetVideoSourceConfiguration *, _trt__GetVideoSourceConfigurationResponse *) { return not_here(s); }
int __trt__GetVideoAnalyticsConfiguration(struct soap *s, _trt__GetVideoAnalyticsConfiguration *, _trt__GetVideoAnalyticsConfigurationResponse *) { return not_here(s); }
int __trt__GetServiceCapabilities(struct soap *s, _trt__GetServiceCapabilities *, _trt__GetServiceCapabilitiesResponse *) { return not_here(s); }
int __trt__GetStreamUri(struct soap *s, _trt__GetStreamUri *, _trt__GetStreamUriResponse *) { return not_here(s); }
// WS-Discovery's messages, which wsddapi serves: this daemon is not to be discovered.
soap_wsdd_mode wsdd_event_Probe(struct soap *, const char *, const char *, const char *, const char *, const char *, struct wsdd__ProbeMatchesType *) { return SOAP_WSDD_ADHOC; }
soap_wsdd_mode wsdd_event_Resolve(struct soap *, const char *, const char *, const char *, struct wsdd__ResolveMatchType *) { return SOAP_WSDD_ADHOC; }
void wsdd_event_Hello(struct soap *, unsigned int, const char *, unsigned int, const char *, const char *, const char *, const char *, const char *, const char *, const char *, unsigned int) {}
void wsdd_event_Bye(struct soap *, unsigned int, const char *, unsigned int, const char *, const char *, const char *, const char *, const char *, const char *, const char *, unsigned int *) {}
void wsdd_event_ProbeMatches(struct soap *, unsigned int, const char *, unsigned int, const char *, const char *, struct wsdd__ProbeMatchesType *) {}
void wsdd_event_ResolveMatches(struct soap *, unsigned int, const char *, unsigned int, const char *, const char *, struct wsdd__ResolveMatchType *) {}
// clang-format on
}

int main(int argc, char **argv) {
    if (argc != 2)
        return fprintf(stderr, "usage: onvif_baseline PORT_FILE\n"), 2;
    // The signals that end it are taken in turn below, not by a handler.
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGINT);
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    struct soap *data = soap_new();
    prepare(data);
    wsa::onvif::HttpOptions options;
    options.threads = 8;
    wsa::onvif::HttpServer server;
    if (const std::string why = server.listen(options); !why.empty())
        return fprintf(stderr, "%s\n", why.c_str()), 1;
    if (const std::string why = server.serve([](struct soap *soap) { soap_serve(soap); });
        !why.empty())
        return fprintf(stderr, "%s\n", why.c_str()), 1;
    {
        std::ofstream partial(std::string(argv[1]) + ".partial");
        partial << server.port() << "\n";
    }
    rename((std::string(argv[1]) + ".partial").c_str(), argv[1]);
    int signal = 0;
    sigwait(&ending, &signal);
    server.stop();
    soap_end(data);
    soap_free(data);
    return 0;
}
