/* SPDX-License-Identifier: GPL-2.0-or-later */
/* Input of soapcpp2 (C mode), not a C header: the camera's ONVIF Analytics service, its
   operations and the types they carry, the device and media operations through which
   clients find it and learn its configuration tokens, with WS-Security and WS-Addressing
   from gSOAP's own import files, WS-Discovery (the 2005 version that ONVIF devices speak,
   over the same WS-Addressing, whose table entry also reads the 2004 addressing that
   discovery clients send) from gSOAP's too, and the DOM for untyped content (the library
   parses rule lists with it, and takes it from this program's glue when gSOAP comes from
   the host). The build generates soapC.c, soapServer.c, soapClient.c (wsddapi sends with
   the client stubs), soapH.h and AnalyticsService.nsmap from it. */
/* clang-format off */
#import "dom.h"
#import "wsse.h"
#import "wsa5.h"
#import "wsdd5.h"

//gsoap tt   schema namespace:     http://www.onvif.org/ver10/schema
//gsoap tt   schema elementForm:   qualified
//gsoap tt   schema attributeForm: unqualified
//gsoap ter  schema namespace:     http://www.onvif.org/ver10/error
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
//gsoap tan  service name:         AnalyticsService
//gsoap tan  service type:         AnalyticsEnginePort
//gsoap tan  service style:        document
//gsoap tan  service encoding:     literal
//gsoap tan  service namespace:    http://www.onvif.org/ver20/analytics/wsdl
//gsoap tan  schema namespace:     http://www.onvif.org/ver20/analytics/wsdl
//gsoap tan  schema elementForm:   qualified
//gsoap tan  schema attributeForm: unqualified

typedef char *XML; /* literal XML, written as it stands */
typedef char *xsd__string;
typedef char *tt__ReferenceToken;
/* Faults' subcodes are QNames of the ONVIF error namespace (ter:InvalidArgVal): the type
   puts ter in the namespace table, so that every answer declares it. */
typedef _QName ter__Subcode;
/* Rule descriptions name their items' types xs:string, xs:boolean, leaving xs to the
   answer that carries them: the envelope declares it beside gSOAP's own xsd. */
//gsoap xs   schema namespace:     http://www.w3.org/2001/XMLSchema
typedef _QName xs__TypeName;

/* ---- Rules and modules: tt:Config and its tt:ItemList ---------------------------- */
struct _tt__ItemList_SimpleItem {
    @char *Name 1;
    @char *Value 1;
};
struct _tt__ItemList_ElementItem {
    xsd__anyType __any; /* one element of any schema (a tt:Polyline, a tt:Polygon) */
    @char *Name 1;
};
struct tt__ItemList {
    int __sizeSimpleItem;
    struct _tt__ItemList_SimpleItem *SimpleItem 0;
    int __sizeElementItem;
    struct _tt__ItemList_ElementItem *ElementItem 0;
};
struct tt__Config {
    struct tt__ItemList *Parameters 1;
    @char *Name 1;
    @_QName Type 1;
};

/* What providers and the metadata server registered, carried as literal XML. */
struct tt__SupportedRules {
    int __size;
    XML *__any; /* tt:RuleDescription elements */
};
struct tt__SupportedAnalyticsModules {
    int __size;
    XML *__any; /* tt:AnalyticsModuleDescription elements */
};
struct tan__MetadataInfo {
    xsd__anyType *SampleFrame 1; /* a tt:Frame's attributes and children */
    @_QName Type 1;
};
struct tan__Capabilities {
    @enum xsd__boolean { xsd__boolean__false_, xsd__boolean__true_ } *RuleSupport 0;
    @enum xsd__boolean *AnalyticsModuleSupport 0;
    @enum xsd__boolean *CellBasedSceneDescriptionSupported 0;
    @enum xsd__boolean *RuleOptionsSupported 0;
    @enum xsd__boolean *AnalyticsModuleOptionsSupported 0;
    @enum xsd__boolean *SupportedMetadata 0;
};

/* ---- Requests and answers ----------------------------------------------------------- */
struct _tan__GetServiceCapabilities { };
struct _tan__GetServiceCapabilitiesResponse { struct tan__Capabilities *Capabilities 1; };
struct _tan__GetSupportedRules { tt__ReferenceToken ConfigurationToken 1; };
struct _tan__GetSupportedRulesResponse { struct tt__SupportedRules *SupportedRules 1; };
struct _tan__CreateRules {
    tt__ReferenceToken ConfigurationToken 1;
    int __sizeRule 1;
    struct tt__Config *Rule 1;
};
struct _tan__CreateRulesResponse { };
struct _tan__DeleteRules {
    tt__ReferenceToken ConfigurationToken 1;
    int __sizeRuleName 1;
    char **RuleName 1;
};
struct _tan__DeleteRulesResponse { };
struct _tan__ModifyRules {
    tt__ReferenceToken ConfigurationToken 1;
    int __sizeRule 1;
    struct tt__Config *Rule 1;
};
struct _tan__ModifyRulesResponse { };
struct _tan__GetRules { tt__ReferenceToken ConfigurationToken 1; };
struct _tan__GetRulesResponse {
    int __sizeRule;
    struct tt__Config *Rule 0;
};
struct _tan__GetRuleOptions {
    _QName RuleType 0;
    tt__ReferenceToken ConfigurationToken 1;
};
struct _tan__GetRuleOptionsResponse {
    int __size;
    xsd__anyType *__any; /* tan:RuleOptions elements, read from what providers registered */
};
struct _tan__GetSupportedAnalyticsModules { tt__ReferenceToken ConfigurationToken 1; };
struct _tan__GetSupportedAnalyticsModulesResponse {
    struct tt__SupportedAnalyticsModules *SupportedAnalyticsModules 1;
};
struct _tan__CreateAnalyticsModules {
    tt__ReferenceToken ConfigurationToken 1;
    int __sizeAnalyticsModule 1;
    struct tt__Config *AnalyticsModule 1;
};
struct _tan__CreateAnalyticsModulesResponse { };
struct _tan__DeleteAnalyticsModules {
    tt__ReferenceToken ConfigurationToken 1;
    int __sizeAnalyticsModuleName 1;
    char **AnalyticsModuleName 1;
};
struct _tan__DeleteAnalyticsModulesResponse { };
struct _tan__ModifyAnalyticsModules {
    tt__ReferenceToken ConfigurationToken 1;
    int __sizeAnalyticsModule 1;
    struct tt__Config *AnalyticsModule 1;
};
struct _tan__ModifyAnalyticsModulesResponse { };
struct _tan__GetAnalyticsModules { tt__ReferenceToken ConfigurationToken 1; };
struct _tan__GetAnalyticsModulesResponse {
    int __sizeAnalyticsModule;
    struct tt__Config *AnalyticsModule 0;
};
struct _tan__GetAnalyticsModuleOptions {
    _QName Type 0;
    tt__ReferenceToken ConfigurationToken 1;
};
struct _tan__GetAnalyticsModuleOptionsResponse { };
struct _tan__GetSupportedMetadata { _QName Type 0; };
struct _tan__GetSupportedMetadataResponse {
    int __sizeAnalyticsModule;
    struct tan__MetadataInfo *AnalyticsModule 0;
};

/* ---- The device service: how clients find the others ------------------------------ */
struct tt__OnvifVersion { int Major 1; int Minor 1; };
struct tds__Service {
    char *Namespace 1;
    char *XAddr 1;
    XML Capabilities 0; /* a tds:Capabilities element, when asked for */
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

/* ---- The media service: the configuration tokens the analytics service takes ------ */
struct tt__AnalyticsEngineConfiguration {
    int __sizeAnalyticsModule;
    struct tt__Config *AnalyticsModule 0;
};
struct tt__RuleEngineConfiguration {
    int __sizeRule;
    struct tt__Config *Rule 0;
};
struct tt__VideoAnalyticsConfiguration {
    char *Name 1;
    int UseCount 1;
    struct tt__AnalyticsEngineConfiguration *AnalyticsEngineConfiguration 1;
    struct tt__RuleEngineConfiguration *RuleEngineConfiguration 1;
    @tt__ReferenceToken token 1;
};
struct tt__Profile {
    char *Name 1;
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

/* ---- The analytics service's operations ------------------------------------------- */
//gsoap tan service method-action: GetServiceCapabilities http://www.onvif.org/ver20/analytics/wsdl/GetServiceCapabilities
int __tan__GetServiceCapabilities(struct _tan__GetServiceCapabilities *tan__GetServiceCapabilities, struct _tan__GetServiceCapabilitiesResponse *tan__GetServiceCapabilitiesResponse);
//gsoap tan service method-action: GetSupportedRules http://www.onvif.org/ver20/analytics/wsdl/GetSupportedRules
int __tan__GetSupportedRules(struct _tan__GetSupportedRules *tan__GetSupportedRules, struct _tan__GetSupportedRulesResponse *tan__GetSupportedRulesResponse);
//gsoap tan service method-action: CreateRules http://www.onvif.org/ver20/analytics/wsdl/CreateRules
int __tan__CreateRules(struct _tan__CreateRules *tan__CreateRules, struct _tan__CreateRulesResponse *tan__CreateRulesResponse);
//gsoap tan service method-action: DeleteRules http://www.onvif.org/ver20/analytics/wsdl/DeleteRules
int __tan__DeleteRules(struct _tan__DeleteRules *tan__DeleteRules, struct _tan__DeleteRulesResponse *tan__DeleteRulesResponse);
//gsoap tan service method-action: GetRules http://www.onvif.org/ver20/analytics/wsdl/GetRules
int __tan__GetRules(struct _tan__GetRules *tan__GetRules, struct _tan__GetRulesResponse *tan__GetRulesResponse);
//gsoap tan service method-action: GetRuleOptions http://www.onvif.org/ver20/analytics/wsdl/GetRuleOptions
int __tan__GetRuleOptions(struct _tan__GetRuleOptions *tan__GetRuleOptions, struct _tan__GetRuleOptionsResponse *tan__GetRuleOptionsResponse);
//gsoap tan service method-action: ModifyRules http://www.onvif.org/ver20/analytics/wsdl/ModifyRules
int __tan__ModifyRules(struct _tan__ModifyRules *tan__ModifyRules, struct _tan__ModifyRulesResponse *tan__ModifyRulesResponse);
//gsoap tan service method-action: GetSupportedAnalyticsModules http://www.onvif.org/ver20/analytics/wsdl/GetSupportedAnalyticsModules
int __tan__GetSupportedAnalyticsModules(struct _tan__GetSupportedAnalyticsModules *tan__GetSupportedAnalyticsModules, struct _tan__GetSupportedAnalyticsModulesResponse *tan__GetSupportedAnalyticsModulesResponse);
//gsoap tan service method-action: CreateAnalyticsModules http://www.onvif.org/ver20/analytics/wsdl/CreateAnalyticsModules
int __tan__CreateAnalyticsModules(struct _tan__CreateAnalyticsModules *tan__CreateAnalyticsModules, struct _tan__CreateAnalyticsModulesResponse *tan__CreateAnalyticsModulesResponse);
//gsoap tan service method-action: DeleteAnalyticsModules http://www.onvif.org/ver20/analytics/wsdl/DeleteAnalyticsModules
int __tan__DeleteAnalyticsModules(struct _tan__DeleteAnalyticsModules *tan__DeleteAnalyticsModules, struct _tan__DeleteAnalyticsModulesResponse *tan__DeleteAnalyticsModulesResponse);
//gsoap tan service method-action: GetAnalyticsModules http://www.onvif.org/ver20/analytics/wsdl/GetAnalyticsModules
int __tan__GetAnalyticsModules(struct _tan__GetAnalyticsModules *tan__GetAnalyticsModules, struct _tan__GetAnalyticsModulesResponse *tan__GetAnalyticsModulesResponse);
//gsoap tan service method-action: ModifyAnalyticsModules http://www.onvif.org/ver20/analytics/wsdl/ModifyAnalyticsModules
int __tan__ModifyAnalyticsModules(struct _tan__ModifyAnalyticsModules *tan__ModifyAnalyticsModules, struct _tan__ModifyAnalyticsModulesResponse *tan__ModifyAnalyticsModulesResponse);
//gsoap tan service method-action: GetAnalyticsModuleOptions http://www.onvif.org/ver20/analytics/wsdl/GetAnalyticsModuleOptions
int __tan__GetAnalyticsModuleOptions(struct _tan__GetAnalyticsModuleOptions *tan__GetAnalyticsModuleOptions, struct _tan__GetAnalyticsModuleOptionsResponse *tan__GetAnalyticsModuleOptionsResponse);
//gsoap tan service method-action: GetSupportedMetadata http://www.onvif.org/ver20/analytics/wsdl/GetSupportedMetadata
int __tan__GetSupportedMetadata(struct _tan__GetSupportedMetadata *tan__GetSupportedMetadata, struct _tan__GetSupportedMetadataResponse *tan__GetSupportedMetadataResponse);
/* clang-format on */
