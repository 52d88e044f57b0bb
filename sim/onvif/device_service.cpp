// SPDX-License-Identifier: GPL-2.0-or-later
// The device operations through which stock ONVIF clients find the analytics service's
// address (GetServices, GetCapabilities), and the camera's clock, identity and scopes.
#include "device_service.h"

#include "dispatcher.h"
#include "gsoap.h"

#include <glib.h>
#include <string>
#include <vector>

using namespace wsa::onvif;

namespace {

constexpr const char *kDeviceNs = "http://www.onvif.org/ver10/device/wsdl";
constexpr const char *kMediaNs = "http://www.onvif.org/ver10/media/wsdl";

// The address a client reached, as it named it in its Host header ("http://HOST[:PORT]"),
// with the service's path. gSOAP builds the endpoint from that header.
char *service_address(struct soap *soap, const char *path) {
    std::string base = soap->endpoint;
    const size_t host = base.find("://");
    const size_t end = host == std::string::npos ? std::string::npos : base.find('/', host + 3);
    if (host == std::string::npos || host + 3 >= base.size())
        base = "http://127.0.0.1";
    else if (end != std::string::npos)
        base.resize(end);
    return soap_strdup(soap, (base + path).c_str());
}

} // namespace

const std::vector<std::string> &wsa::onvif::device_scopes() {
    static const std::vector<std::string> scopes = {"onvif://www.onvif.org/Profile/T",
                                                    "onvif://www.onvif.org/type/video_analytics",
                                                    "onvif://www.onvif.org/name/Simulated_camera",
                                                    "onvif://www.onvif.org/hardware/wsa-sim-onvif"};
    return scopes;
}

extern "C" {

int __tds__GetServices(struct soap *soap, _tds__GetServices *request,
                       _tds__GetServicesResponse *answer) {
    if (int e = authorize(soap))
        return e;
    const struct {
        const char *ns, *path, *capabilities;
    } services[] = {
        {kDeviceNs, kDeviceServicePath, "<tds:Capabilities/>"},
        {kMediaNs, "/onvif/media_service", "<trt:Capabilities/>"},
        {kTanNs, "/onvif/analytics",
         "<tan:Capabilities RuleSupport=\"true\" AnalyticsModuleSupport=\"true\" "
         "CellBasedSceneDescriptionSupported=\"false\" RuleOptionsSupported=\"true\" "
         "AnalyticsModuleOptionsSupported=\"true\" SupportedMetadata=\"true\"/>"},
    };
    answer->__sizeService = 3;
    answer->Service = make_zeroed<tds__Service>(soap, 3);
    for (int i = 0; i < 3; ++i) {
        tds__Service &s = answer->Service[i];
        s.Namespace = soap_strdup(soap, services[i].ns);
        s.XAddr = service_address(soap, services[i].path);
        if (request->IncludeCapability == xsd__boolean__true_)
            s.Capabilities = soap_strdup(soap, services[i].capabilities);
        s.Version = make_zeroed<tt__OnvifVersion>(soap);
        s.Version->Major = 2;
        s.Version->Minor = 60;
    }
    return SOAP_OK;
}

int __tds__GetCapabilities(struct soap *soap, _tds__GetCapabilities *request,
                           _tds__GetCapabilitiesResponse *answer) {
    if (int e = authorize(soap))
        return e;
    const auto asked = [&](const char *category) {
        if (request->__sizeCategory == 0)
            return true;
        for (int i = 0; i < request->__sizeCategory; ++i)
            if (request->Category[i] && (strcmp(request->Category[i], "All") == 0 ||
                                         strcmp(request->Category[i], category) == 0))
                return true;
        return false;
    };
    auto *c = make_zeroed<tt__Capabilities>(soap);
    if (asked("Analytics")) {
        c->Analytics = make_zeroed<tt__AnalyticsCapabilities>(soap);
        c->Analytics->XAddr = service_address(soap, "/onvif/analytics");
        c->Analytics->RuleSupport = c->Analytics->AnalyticsModuleSupport = xsd__boolean__true_;
    }
    if (asked("Device")) {
        c->Device = make_zeroed<tt__DeviceCapabilities>(soap);
        c->Device->XAddr = service_address(soap, kDeviceServicePath);
    }
    if (asked("Media")) {
        c->Media = make_zeroed<tt__MediaCapabilities>(soap);
        c->Media->XAddr = service_address(soap, "/onvif/media_service");
        c->Media->StreamingCapabilities = make_zeroed<tt__RealTimeStreamingCapabilities>(soap);
    }
    if (!c->Analytics && !c->Device && !c->Media)
        return receiver_fault(soap, "ActionNotSupported", "NoSuchService",
                              "The camera offers no service of that category");
    answer->Capabilities = c;
    return SOAP_OK;
}

// Answered without credentials, as ONVIF allows: clients read the camera's clock here to
// write a UsernameToken that the camera takes.
int __tds__GetSystemDateAndTime(struct soap *soap, _tds__GetSystemDateAndTime *,
                                _tds__GetSystemDateAndTimeResponse *answer) {
    soap->header = nullptr;
    GDateTime *now = g_date_time_new_now_utc();
    auto *t = make_zeroed<tt__SystemDateTime>(soap);
    t->DateTimeType = tt__SetDateTimeType__Manual;
    t->DaylightSavings = xsd__boolean__false_;
    t->TimeZone = make_zeroed<tt__TimeZone>(soap);
    t->TimeZone->TZ = soap_strdup(soap, "UTC0");
    t->UTCDateTime = make_zeroed<tt__DateTime>(soap);
    t->UTCDateTime->Time = make_zeroed<tt__Time>(soap);
    t->UTCDateTime->Date = make_zeroed<tt__Date>(soap);
    t->UTCDateTime->Time->Hour = g_date_time_get_hour(now);
    t->UTCDateTime->Time->Minute = g_date_time_get_minute(now);
    t->UTCDateTime->Time->Second = g_date_time_get_second(now);
    t->UTCDateTime->Date->Year = g_date_time_get_year(now);
    t->UTCDateTime->Date->Month = g_date_time_get_month(now);
    t->UTCDateTime->Date->Day = g_date_time_get_day_of_month(now);
    g_date_time_unref(now);
    answer->SystemDateAndTime = t;
    return SOAP_OK;
}

int __tds__GetDeviceInformation(struct soap *soap, _tds__GetDeviceInformation *,
                                _tds__GetDeviceInformationResponse *answer) {
    if (int e = authorize(soap))
        return e;
    answer->Manufacturer = soap_strdup(soap, "wsanalytics");
    answer->Model = soap_strdup(soap, "Simulated camera");
    answer->FirmwareVersion = soap_strdup(soap, WSA_VERSION);
    answer->SerialNumber = soap_strdup(soap, "SIM-0001");
    answer->HardwareId = soap_strdup(soap, "wsa-sim-onvif");
    return SOAP_OK;
}

int __tds__GetScopes(struct soap *soap, _tds__GetScopes *, _tds__GetScopesResponse *answer) {
    if (int e = authorize(soap))
        return e;
    const auto &scopes = device_scopes();
    answer->__sizeScopes = static_cast<int>(scopes.size());
    answer->Scopes = make_zeroed<tt__Scope>(soap, scopes.size());
    for (size_t i = 0; i < scopes.size(); ++i) {
        answer->Scopes[i].ScopeDef = tt__ScopeDefinition__Fixed;
        answer->Scopes[i].ScopeItem = soap_strdup(soap, scopes[i].c_str());
    }
    return SOAP_OK;
}

} // extern "C"
