/* SPDX-License-Identifier: GPL-2.0-or-later */
/* Input of soapcpp2 (C mode), not a C header: the camera's ONVIF services. The analytics
   service, its operations and the types they carry, are the analytics kit's
   (wsanalytics-analytics.h, imported); beside them the device and media operations
   through which clients find it and learn its configuration tokens, with WS-Security and
   WS-Addressing from gSOAP's own import files, WS-Discovery (the 2005 version that ONVIF
   devices speak, over the same WS-Addressing, whose table entry also reads the 2004
   addressing that discovery clients send) from gSOAP's too, and the DOM for untyped
   content (the library parses rule lists with it, and takes it from this program's glue
   when gSOAP comes from the host). The build generates soapC.c, soapServer.c,
   soapClient.c (wsddapi sends with the client stubs), soapH.h and AnalyticsService.nsmap
   from it. */
/* clang-format off */
#import "dom.h"
#import "wsse.h"
#import "wsa5.h"
#import "wsdd5.h"

//gsoap tt   schema namespace:     http://www.onvif.org/ver10/schema
//gsoap tt   schema elementForm:   qualified
//gsoap tt   schema attributeForm: unqualified
/* The analytics service: the kit's operations and the types they carry. */
#import "wsanalytics-analytics.h"
/* The types a camera announces in its ProbeMatch (dn:NetworkVideoTransmitter): the
   namespace is in the table so that gSOAP writes and reads the QName with its prefix. */
//gsoap dn   schema namespace:     http://www.onvif.org/ver10/network/wsdl
typedef _QName dn__DiscoveryType;
//gsoap tds  service name:         DeviceService
//gsoap tds  service style:        document
//gsoap tds  service encoding:     literal
//gsoap tds  service namespace:    http://www.onvif.org/ver10/device/wsdl
//gsoap tds  schema namespace:     http://www.onvif.org/ver10/device/wsdl
//gsoap tds  schema elementForm:   qualified
//gsoap tds  schema attributeForm: unqualified
//gsoap trt  service name:         MediaService
//gsoap trt  service style:        document
//gsoap trt  service encoding:     literal
//gsoap trt  service namespace:    http://www.onvif.org/ver10/media/wsdl
//gsoap trt  schema namespace:     http://www.onvif.org/ver10/media/wsdl
//gsoap trt  schema elementForm:   qualified
//gsoap trt  schema attributeForm: unqualified
/* ---- The device service: how clients find the others ------------------------------ */
struct tt__OnvifVersion { int Major 1; int Minor 1; };
/* An element whose content is written as it stands (a service's capabilities); a NULL
   pointer to it writes no element at all. */
struct tds__Literal { XML __any; };
struct tds__Service {
    char *Namespace 1;
    char *XAddr 1;
    struct tds__Literal *Capabilities 0; /* the service's Capabilities element, when asked for */
    struct tt__OnvifVersion *Version 1;
};
struct _tds__GetServices { enum xsd__boolean IncludeCapability 1; };
struct _tds__GetServicesResponse {
    int __sizeService;
    struct tds__Service *Service 1;
};
struct tt__AnalyticsCapabilities {
    char *XAddr 1;
    enum xsd__boolean RuleSupport 1;
    enum xsd__boolean AnalyticsModuleSupport 1;
};
struct tt__DeviceCapabilities { char *XAddr 1; };
struct tt__RealTimeStreamingCapabilities { };
struct tt__MediaCapabilities {
    char *XAddr 1;
    struct tt__RealTimeStreamingCapabilities *StreamingCapabilities 1;
};
struct tt__Capabilities {
    struct tt__AnalyticsCapabilities *Analytics 0;
    struct tt__DeviceCapabilities *Device 0;
    struct tt__MediaCapabilities *Media 0;
};
struct _tds__GetCapabilities {
    int __sizeCategory;
    char **Category 0; /* All, Analytics, Device, Events, Imaging, Media, PTZ */
};
struct _tds__GetCapabilitiesResponse { struct tt__Capabilities *Capabilities 1; };
struct tt__Time { int Hour 1; int Minute 1; int Second 1; };
struct tt__Date { int Year 1; int Month 1; int Day 1; };
struct tt__DateTime { struct tt__Time *Time 1; struct tt__Date *Date 1; };
struct tt__TimeZone { char *TZ 1; };
enum tt__SetDateTimeType { tt__SetDateTimeType__Manual, tt__SetDateTimeType__NTP };
struct tt__SystemDateTime {
    enum tt__SetDateTimeType DateTimeType 1;
    enum xsd__boolean DaylightSavings 1;
    struct tt__TimeZone *TimeZone 0;
    struct tt__DateTime *UTCDateTime 0;
};
struct _tds__GetSystemDateAndTime { };
struct _tds__GetSystemDateAndTimeResponse { struct tt__SystemDateTime *SystemDateAndTime 1; };
struct _tds__GetDeviceInformation { };
struct _tds__GetDeviceInformationResponse {
    char *Manufacturer 1;
    char *Model 1;
    char *FirmwareVersion 1;
    char *SerialNumber 1;
    char *HardwareId 1;
};
enum tt__ScopeDefinition { tt__ScopeDefinition__Fixed, tt__ScopeDefinition__Configurable };
struct tt__Scope { enum tt__ScopeDefinition ScopeDef 1; char *ScopeItem 1; };
struct _tds__GetScopes { };
struct _tds__GetScopesResponse {
    int __sizeScopes;
    struct tt__Scope *Scopes 1;
};
struct _tds__GetServiceCapabilities { };
struct _tds__GetServiceCapabilitiesResponse { struct tds__Literal *Capabilities 1; };
struct tt__HostnameInformation { enum xsd__boolean FromDHCP 1; char *Name 0; };
struct _tds__GetHostname { };
struct _tds__GetHostnameResponse { struct tt__HostnameInformation *HostnameInformation 1; };
struct tt__NetworkInterfaceInfo { char *Name 0; char *HwAddress 1; int *MTU 0; };
struct tt__PrefixedIPv4Address { char *Address 1; int PrefixLength 1; };
struct tt__IPv4Configuration {
    int __sizeManual;
    struct tt__PrefixedIPv4Address *Manual 0;
    enum xsd__boolean DHCP 1;
};
struct tt__IPv4NetworkInterface {
    enum xsd__boolean Enabled 1;
    struct tt__IPv4Configuration *Config 1;
};
struct tt__NetworkInterface {
    enum xsd__boolean Enabled 1;
    struct tt__NetworkInterfaceInfo *Info 0;
    struct tt__IPv4NetworkInterface *IPv4 0;
    @tt__ReferenceToken token 1;
};
struct _tds__GetNetworkInterfaces { };
struct _tds__GetNetworkInterfacesResponse {
    int __sizeNetworkInterfaces;
    struct tt__NetworkInterface *NetworkInterfaces 1;
};

/* ---- The media service: the configuration tokens the analytics service takes ------ */
/* The modules and the rules, each a whole tt:AnalyticsModule or tt:Rule element as the
   analytics service writes it, with the declarations it uses. */
struct tt__AnalyticsEngineConfiguration { XML __any; };
struct tt__RuleEngineConfiguration { XML __any; };
struct tt__VideoAnalyticsConfiguration {
    char *Name 1;
    int UseCount 1;
    struct tt__AnalyticsEngineConfiguration *AnalyticsEngineConfiguration 1;
    struct tt__RuleEngineConfiguration *RuleEngineConfiguration 1;
    @tt__ReferenceToken token 1;
};
struct tt__IntRectangle { @int x 1; @int y 1; @int width 1; @int height 1; };
struct tt__VideoSourceConfiguration {
    char *Name 1;
    int UseCount 1;
    char *SourceToken 1;
    struct tt__IntRectangle *Bounds 1;
    @tt__ReferenceToken token 1;
};
struct tt__VideoResolution { int Width 1; int Height 1; };
struct tt__VideoSource {
    float Framerate 1;
    struct tt__VideoResolution *Resolution 1;
    @tt__ReferenceToken token 1;
};
struct tt__Profile {
    char *Name 1;
    struct tt__VideoSourceConfiguration *VideoSourceConfiguration 0;
    struct tt__VideoAnalyticsConfiguration *VideoAnalyticsConfiguration 0;
    @tt__ReferenceToken token 1;
    @enum xsd__boolean *fixed 0;
};
struct _trt__GetProfiles { };
struct _trt__GetProfilesResponse {
    int __sizeProfiles;
    struct tt__Profile *Profiles 0;
};
struct _trt__GetVideoAnalyticsConfigurations { };
struct _trt__GetVideoAnalyticsConfigurationsResponse {
    int __sizeConfigurations;
    struct tt__VideoAnalyticsConfiguration *Configurations 0;
};
struct _trt__GetProfile { char *ProfileToken 1; };
struct _trt__GetProfileResponse { struct tt__Profile *Profile 1; };
struct _trt__GetVideoSources { };
struct _trt__GetVideoSourcesResponse {
    int __sizeVideoSources;
    struct tt__VideoSource *VideoSources 0;
};
struct _trt__GetVideoSourceConfigurations { };
struct _trt__GetVideoSourceConfigurationsResponse {
    int __sizeConfigurations;
    struct tt__VideoSourceConfiguration *Configurations 0;
};
struct _trt__GetVideoSourceConfiguration { char *ConfigurationToken 1; };
struct _trt__GetVideoSourceConfigurationResponse {
    struct tt__VideoSourceConfiguration *Configuration 1;
};
struct _trt__GetVideoAnalyticsConfiguration { char *ConfigurationToken 1; };
struct _trt__GetVideoAnalyticsConfigurationResponse {
    struct tt__VideoAnalyticsConfiguration *Configuration 1;
};
struct _trt__GetServiceCapabilities { };
struct _trt__GetServiceCapabilitiesResponse { struct tds__Literal *Capabilities 1; };
/* What a stream would be set up with; the camera has none, so only the profile is read. */
struct tt__StreamSetup { char *Stream 0; };
struct _trt__GetStreamUri { struct tt__StreamSetup *StreamSetup 1; char *ProfileToken 1; };
struct tt__MediaUri { char *Uri 1; };
struct _trt__GetStreamUriResponse { struct tt__MediaUri *MediaUri 1; };

//gsoap tds service method-action: GetServices http://www.onvif.org/ver10/device/wsdl/GetServices
int __tds__GetServices(struct _tds__GetServices *tds__GetServices, struct _tds__GetServicesResponse *tds__GetServicesResponse);
//gsoap tds service method-action: GetCapabilities http://www.onvif.org/ver10/device/wsdl/GetCapabilities
int __tds__GetCapabilities(struct _tds__GetCapabilities *tds__GetCapabilities, struct _tds__GetCapabilitiesResponse *tds__GetCapabilitiesResponse);
//gsoap tds service method-action: GetSystemDateAndTime http://www.onvif.org/ver10/device/wsdl/GetSystemDateAndTime
int __tds__GetSystemDateAndTime(struct _tds__GetSystemDateAndTime *tds__GetSystemDateAndTime, struct _tds__GetSystemDateAndTimeResponse *tds__GetSystemDateAndTimeResponse);
//gsoap tds service method-action: GetDeviceInformation http://www.onvif.org/ver10/device/wsdl/GetDeviceInformation
int __tds__GetDeviceInformation(struct _tds__GetDeviceInformation *tds__GetDeviceInformation, struct _tds__GetDeviceInformationResponse *tds__GetDeviceInformationResponse);
//gsoap tds service method-action: GetScopes http://www.onvif.org/ver10/device/wsdl/GetScopes
int __tds__GetScopes(struct _tds__GetScopes *tds__GetScopes, struct _tds__GetScopesResponse *tds__GetScopesResponse);
//gsoap trt service method-action: GetProfiles http://www.onvif.org/ver10/media/wsdl/GetProfiles
int __trt__GetProfiles(struct _trt__GetProfiles *trt__GetProfiles, struct _trt__GetProfilesResponse *trt__GetProfilesResponse);
//gsoap trt service method-action: GetVideoAnalyticsConfigurations http://www.onvif.org/ver10/media/wsdl/GetVideoAnalyticsConfigurations
int __trt__GetVideoAnalyticsConfigurations(struct _trt__GetVideoAnalyticsConfigurations *trt__GetVideoAnalyticsConfigurations, struct _trt__GetVideoAnalyticsConfigurationsResponse *trt__GetVideoAnalyticsConfigurationsResponse);
//gsoap tds service method-action: GetServiceCapabilities http://www.onvif.org/ver10/device/wsdl/GetServiceCapabilities
int __tds__GetServiceCapabilities(struct _tds__GetServiceCapabilities *tds__GetServiceCapabilities, struct _tds__GetServiceCapabilitiesResponse *tds__GetServiceCapabilitiesResponse);
//gsoap tds service method-action: GetHostname http://www.onvif.org/ver10/device/wsdl/GetHostname
int __tds__GetHostname(struct _tds__GetHostname *tds__GetHostname, struct _tds__GetHostnameResponse *tds__GetHostnameResponse);
//gsoap tds service method-action: GetNetworkInterfaces http://www.onvif.org/ver10/device/wsdl/GetNetworkInterfaces
int __tds__GetNetworkInterfaces(struct _tds__GetNetworkInterfaces *tds__GetNetworkInterfaces, struct _tds__GetNetworkInterfacesResponse *tds__GetNetworkInterfacesResponse);
//gsoap trt service method-action: GetProfile http://www.onvif.org/ver10/media/wsdl/GetProfile
int __trt__GetProfile(struct _trt__GetProfile *trt__GetProfile, struct _trt__GetProfileResponse *trt__GetProfileResponse);
//gsoap trt service method-action: GetVideoSources http://www.onvif.org/ver10/media/wsdl/GetVideoSources
int __trt__GetVideoSources(struct _trt__GetVideoSources *trt__GetVideoSources, struct _trt__GetVideoSourcesResponse *trt__GetVideoSourcesResponse);
//gsoap trt service method-action: GetVideoSourceConfigurations http://www.onvif.org/ver10/media/wsdl/GetVideoSourceConfigurations
int __trt__GetVideoSourceConfigurations(struct _trt__GetVideoSourceConfigurations *trt__GetVideoSourceConfigurations, struct _trt__GetVideoSourceConfigurationsResponse *trt__GetVideoSourceConfigurationsResponse);
//gsoap trt service method-action: GetVideoSourceConfiguration http://www.onvif.org/ver10/media/wsdl/GetVideoSourceConfiguration
int __trt__GetVideoSourceConfiguration(struct _trt__GetVideoSourceConfiguration *trt__GetVideoSourceConfiguration, struct _trt__GetVideoSourceConfigurationResponse *trt__GetVideoSourceConfigurationResponse);
//gsoap trt service method-action: GetVideoAnalyticsConfiguration http://www.onvif.org/ver10/media/wsdl/GetVideoAnalyticsConfiguration
int __trt__GetVideoAnalyticsConfiguration(struct _trt__GetVideoAnalyticsConfiguration *trt__GetVideoAnalyticsConfiguration, struct _trt__GetVideoAnalyticsConfigurationResponse *trt__GetVideoAnalyticsConfigurationResponse);
//gsoap trt service method-action: GetServiceCapabilities http://www.onvif.org/ver10/media/wsdl/GetServiceCapabilities
int __trt__GetServiceCapabilities(struct _trt__GetServiceCapabilities *trt__GetServiceCapabilities, struct _trt__GetServiceCapabilitiesResponse *trt__GetServiceCapabilitiesResponse);
//gsoap trt service method-action: GetStreamUri http://www.onvif.org/ver10/media/wsdl/GetStreamUri
int __trt__GetStreamUri(struct _trt__GetStreamUri *trt__GetStreamUri, struct _trt__GetStreamUriResponse *trt__GetStreamUriResponse);

/* clang-format on */
