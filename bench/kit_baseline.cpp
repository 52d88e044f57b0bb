// SPDX-License-Identifier: GPL-2.0-or-later
// The baseline of the ONVIF benchmarks' example daemon (--daemon=example): the same
// generated gSOAP daemon as wsa-example-gsoap-daemon (C++, gSOAP's C++ runtime), without
// the library and the analytics kit. GetRules answers a prepared typed
// response of 100 rules (configuration "0") or 1000 ("1"), each as the benchmark's
// provider holds them; every other operation answers ActionNotSupported. One connection at
// a time, as gSOAP's calcserver sample serves, with the front's request-thread settings
// (keep-alive, time-outs, the body cap).
//   kit_baseline PORT_FILE
#include "AnalyticsService.nsmap"
#include "soapH.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

tt__Config *prepared[2];
int prepared_size[2] = {100, 1000};

// The rules' typed form, as gSOAP reads a provider's line detector: a Direction and a
// Polyline of two points.
void prepare(struct soap *soap) {
    static constexpr const char *kTt = "http://www.onvif.org/ver10/schema";
    for (int k = 0; k < 2; ++k) {
        prepared[k] = static_cast<tt__Config *>(soap_malloc(soap, sizeof(tt__Config) * 1000));
        for (int i = 0; i < prepared_size[k]; ++i) {
            tt__Config &rule = prepared[k][i];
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
            soap_default__tt__ItemList_ElementItem(soap, list->ElementItem);
            list->ElementItem->Name = soap_strdup(soap, "Segments");
            soap_dom_element *line = soap_elt_new(soap, kTt, "tt:Polyline");
            size_t nth = 0;
            for (const char *x : {"-0.5", "0.5"}) {
                // soap_elt would find the first point again: the second is the second child.
                soap_dom_element *point = soap_nth_elt(line, kTt, "tt:Point", ++nth);
                soap_att_text(soap_att(point, nullptr, "x"), x);
                soap_att_text(soap_att(point, nullptr, "y"), "0.0");
            }
            memcpy(static_cast<void *>(&list->ElementItem->__any), line, sizeof *line);
            rule.Parameters = list;
        }
    }
}

int not_here(struct soap *soap) {
    soap_receiver_fault(soap, "The baseline serves GetRules only", nullptr);
    return SOAP_FAULT;
}

} // namespace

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
// clang-format on

int main(int argc, char **argv) {
    if (argc != 2)
        return fprintf(stderr, "usage: kit_baseline PORT_FILE\n"), 2;
    struct soap *data = soap_new(), *soap = soap_new();
    prepare(data);
    soap->bind_flags = SO_REUSEADDR;
    if (!soap_valid_socket(soap_bind(soap, "127.0.0.1", 0, 64)))
        return fprintf(stderr, "cannot listen\n"), 1;
    sockaddr_in bound{};
    socklen_t size = sizeof bound;
    getsockname(soap->master, reinterpret_cast<sockaddr *>(&bound), &size);
    {
        std::ofstream partial(std::string(argv[1]) + ".partial");
        partial << ntohs(bound.sin_port) << "\n";
    }
    rename((std::string(argv[1]) + ".partial").c_str(), argv[1]);
    soap->recv_timeout = soap->send_timeout = soap->transfer_timeout = 5;
    soap->recv_maxlength = (1 << 20) + 2 * SOAP_BUFLEN;
    soap_set_mode(soap, SOAP_IO_KEEPALIVE);
    while (soap_valid_socket(soap_accept(soap))) {
        soap_serve(soap);
        soap_destroy(soap);
        soap_end(soap);
    }
    return 0;
}
