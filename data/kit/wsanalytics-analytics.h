/* SPDX-License-Identifier: MIT
 * Copyright 2025 libwsanalytics maintainers
 *
 * Permission is hereby granted, free of charge, to any person obtaining a copy of this
 * software and associated documentation files (the "Software"), to deal in the Software
 * without restriction, including without limitation the rights to use, copy, modify,
 * merge, publish, distribute, sublicense, and/or sell copies of the Software, and to
 * permit persons to whom the Software is furnished to do so, subject to the following
 * conditions: The above copyright notice and this permission notice shall be included in
 * all copies or substantial portions of the Software. THE SOFTWARE IS PROVIDED "AS IS",
 * WITHOUT WARRANTY OF ANY KIND, EXPRESS OR IMPLIED, INCLUDING BUT NOT LIMITED TO THE
 * WARRANTIES OF MERCHANTABILITY, FITNESS FOR A PARTICULAR PURPOSE AND NONINFRINGEMENT. IN
 * NO EVENT SHALL THE AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM, DAMAGES OR
 * OTHER LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR OTHERWISE, ARISING FROM, OUT
 * OF OR IN CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER DEALINGS IN THE SOFTWARE.
 */

/* Input of soapcpp2, not a C or C++ header: the ONVIF Analytics service's 14 operations and
   the types they carry, for a gSOAP daemon to import into its own interface header
   (#import "wsanalytics-analytics.h") beside its other services. soapcpp2 then generates
   the daemon's dispatcher with these operations in it, in the daemon's mode (C with -c or
   C++), and the analytics kit (wsanalytics-kit.cpp) defines them. Imports gSOAP's DOM for
   the untyped content of rules and options. */
/* clang-format off */
#import "dom.h"

//gsoap tt   schema namespace:     http://www.onvif.org/ver10/schema
//gsoap tt   schema elementForm:   qualified
//gsoap tt   schema attributeForm: unqualified
/* The ONVIF error namespace of faults' subcodes (ter:InvalidArgVal): the type puts ter in
   the daemon's namespace table, so that every answer declares it. */
//gsoap ter  schema namespace:     http://www.onvif.org/ver10/error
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
