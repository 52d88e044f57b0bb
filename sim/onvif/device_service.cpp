// SPDX-License-Identifier: GPL-2.0-or-later
// The device operations through which stock ONVIF clients find the analytics service's
// address (GetServices, GetCapabilities), and the camera's clock, identity, scopes, name
// and network.
#include "device_service.h"

#include "dispatcher.h"
#include "gsoap.h"
#include "http_server.h"
#include "media_service.h"

#include <glib.h>
#include <string>
#include <vector>

using namespace wsa::onvif;

namespace {

constexpr const char *kDeviceNs = "http://www.onvif.org/ver10/device/wsdl";
constexpr const char *kMediaNs = "http://www.onvif.org/ver10/media/wsdl";

// The address a client reached, as it named it in its Host header ("http://HOST[:PORT]"),
// with the service's path. gSOAP builds the endpoint from that header; a Host without a
// port (as some clients send for any port) gets the port the request arrived on.
char *service_address(struct soap *soap, const char *path) {
    std::string base = soap->endpoint;
    const size_t host = base.find("://");
    const size_t end = host == std::string::npos ? std::string::npos : base.find('/', host + 3);
    if (host == std::string::npos || host + 3 >= base.size())
        base = "http://127.0.0.1";
    else if (end != std::string::npos)
        base.resize(end);
    const size_t authority = base.find("://") + 3;
    const size_t bracket = base.find(']', authority); // an IPv6 literal's own colons
    const bool has_port =
        base.find(':', bracket == std::string::npos ? authority : bracket) != std::string::npos;
    if (const int port = arrival_port(soap); !has_port && port > 0)
        base += ":" + std::to_string(port);
    return soap_strdup(soap, (base + path).c_str());
}

// What the device service's capabilities say, each true of the camera: WS-Security's
// UsernameToken is the one way to log in; there is no TLS, no HTTP digest, no network,
// user or firmware configuration, and discovery answers probes only.
constexpr const char *kDeviceCapabilities =
    "<tds:Network IPFilter=\"false\" ZeroConfiguration=\"false\" IPVersion6=\"false\" "
    "DynDNS=\"false\" Dot11Configuration=\"false\" HostnameFromDHCP=\"false\" NTP=\"0\"/>"
    "<tds:Security TLS1.0=\"false\" TLS1.1=\"false\" TLS1.2=\"false\" "
    "OnboardKeyGeneration=\"false\" AccessPolicyConfig=\"false\" DefaultAccessPolicy=\"false\" "
    "Dot1X=\"false\" RemoteUserHandling=\"false\" X.509Token=\"false\" SAMLToken=\"false\" "
    "KerberosToken=\"false\" UsernameToken=\"true\" HttpDigest=\"false\" RELToken=\"false\"/>"
    "<tds:System DiscoveryResolve=\"false\" DiscoveryBye=\"false\" RemoteDiscovery=\"false\" "
    "SystemBackup=\"false\" SystemLogging=\"false\" CloudFirmwareUpgrade=\"false\" "
    "HttpFirmwareUpgrade=\"false\" HttpSystemBackup=\"false\" HttpSystemLogging=\"false\" "
    "HttpSupportInformation=\"false\" NetworkConfigNotSupported=\"true\" "
    "UserConfigNotSupported=\"true\"/>";

tds__Literal *literal(struct soap *soap, const std::string &content) {
    auto *l = make_zeroed<tds__Literal>(soap);
    l->__any = soap_strdup(soap, content.c_str());
    return l;
}

} // namespace

const std::vector<std::string> &wsa::onvif::device_scopes() {
    // No profile: the camera serves no streaming, imaging, events or Media2, which every
    // ONVIF profile it could claim asks for.
    static const std::vector<std::string> scopes = {"onvif://www.onvif.org/type/video_analytics",
                                                    "onvif://www.onvif.org/name/Simulated_camera",
                                                    "onvif://www.onvif.org/hardware/wsa-sim-onvif"};
    return scopes;
}

extern "C" {

// Answered without credentials, as ONVIF's access classes have it: a client learns here
// how to log in.
int __tds__GetServices(struct soap *soap, _tds__GetServices *request,
                       _tds__GetServicesResponse *answer) {
    answer_anyone(soap);
    const std::string services_capabilities[] = {
        "<tds:Capabilities>" + std::string(kDeviceCapabilities) + "</tds:Capabilities>",
        "<trt:Capabilities>" + media_capabilities() + "</trt:Capabilities>",
        "<tan:Capabilities RuleSupport=\"true\" AnalyticsModuleSupport=\"true\" "
        "CellBasedSceneDescriptionSupported=\"false\" RuleOptionsSupported=\"true\" "
        "AnalyticsModuleOptionsSupported=\"true\" SupportedMetadata=\"true\"/>"};
    const struct {
        const char *ns, *path;
    } services[] = {
        {kDeviceNs, kDeviceServicePath},
        {kMediaNs, kMediaServicePath},
        {kTanNs, "/onvif/analytics"},
    };
    answer->__sizeService = 3;
    answer->Service = make_zeroed<tds__Service>(soap, 3);
    for (int i = 0; i < 3; ++i) {
        tds__Service &s = answer->Service[i];
        s.Namespace = soap_strdup(soap, services[i].ns);
        s.XAddr = service_address(soap, services[i].path);
        if (request->IncludeCapability == xsd__boolean__true_)
            s.Capabilities = literal(soap, services_capabilities[i]);
        s.Version = make_zeroed<tt__OnvifVersion>(soap);
        s.Version->Major = 2;
        s.Version->Minor = 60;
    }
    return SOAP_OK;
}

int __tds__GetCapabilities(struct soap *soap, _tds__GetCapabilities *request,
                           _tds__GetCapabilitiesResponse *answer) {
    answer_anyone(soap);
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
        c->Media->XAddr = service_address(soap, kMediaServicePath);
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
    answer_anyone(soap);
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
    // The same text as the hardware scope in device_scopes; keep the two in step.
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

int __tds__GetServiceCapabilities(struct soap *soap, _tds__GetServiceCapabilities *,
                                  _tds__GetServiceCapabilitiesResponse *answer) {
    answer_anyone(soap);
    answer->Capabilities = literal(soap, kDeviceCapabilities);
    return SOAP_OK;
}

// The host's name, set by the system, not by DHCP through the camera.
int __tds__GetHostname(struct soap *soap, _tds__GetHostname *, _tds__GetHostnameResponse *answer) {
    answer_anyone(soap);
    answer->HostnameInformation = make_zeroed<tt__HostnameInformation>(soap);
    answer->HostnameInformation->FromDHCP = xsd__boolean__false_;
    answer->HostnameInformation->Name = soap_strdup(soap, g_get_host_name());
    return SOAP_OK;
}

// The one interface the simulated camera is reached on: loopback.
int __tds__GetNetworkInterfaces(struct soap *soap, _tds__GetNetworkInterfaces *,
                                _tds__GetNetworkInterfacesResponse *answer) {
    if (int e = authorize(soap))
        return e;
    auto *lo = make_zeroed<tt__NetworkInterface>(soap);
    lo->token = soap_strdup(soap, "lo");
    lo->Enabled = xsd__boolean__true_;
    lo->Info = make_zeroed<tt__NetworkInterfaceInfo>(soap);
    lo->Info->Name = soap_strdup(soap, "lo");
    lo->Info->HwAddress = soap_strdup(soap, "00:00:00:00:00:00");
    lo->IPv4 = make_zeroed<tt__IPv4NetworkInterface>(soap);
    lo->IPv4->Enabled = xsd__boolean__true_;
    lo->IPv4->Config = make_zeroed<tt__IPv4Configuration>(soap);
    lo->IPv4->Config->DHCP = xsd__boolean__false_;
    lo->IPv4->Config->__sizeManual = 1;
    lo->IPv4->Config->Manual = make_zeroed<tt__PrefixedIPv4Address>(soap);
    lo->IPv4->Config->Manual->Address = soap_strdup(soap, "127.0.0.1");
    lo->IPv4->Config->Manual->PrefixLength = 8;
    answer->__sizeNetworkInterfaces = 1;
    answer->NetworkInterfaces = lo;
    return SOAP_OK;
}

} // extern "C"
