// SPDX-License-Identifier: GPL-2.0-or-later
// The media operations through which stock ONVIF clients learn the configuration tokens
// that the analytics service takes: one profile per video source, holding the source's
// video source configuration and its video analytics configuration, as the analytics kit
// maps tokens to sources. The camera streams nothing: its profiles have no encoder, and
// GetStreamUri says so.
#include "media_service.h"

#include "dispatcher.h"
#include "gsoap.h"
#include "wsanalytics-kit.h"
#include "wsanalytics.h"

#include <string>
#include <vector>

using namespace wsa::onvif;

namespace {

constexpr int kMostSources = 64;
constexpr const char *kProfilePrefix = "Profile_";
constexpr const char *kSourcePrefix = "VideoSource_";
constexpr const char *kSourceConfigurationPrefix = "VideoSourceConfig_";

// The video sources that have a video analytics configuration, by token.
std::vector<std::string> configuration_tokens() {
    std::vector<std::string> tokens;
    for (int i = 0; i < kMostSources; ++i)
        if (wsanalytics_kit_source(std::to_string(i).c_str()) == i)
            tokens.push_back(std::to_string(i));
    return tokens;
}

// The configuration token that `name` gives after `prefix` ("Profile_1": "1"), or "".
std::string token_after(const char *name, const char *prefix) {
    const size_t n = strlen(prefix);
    if (!name || strncmp(name, prefix, n) != 0)
        return {};
    const std::string token = name + n;
    for (const auto &t : configuration_tokens())
        if (t == token)
            return token;
    return {};
}

// The analytics service's answers about one video source, each module and rule written
// whole as the service writes it (its own declarations with it), read on a context of
// their own so that the request's answer does not point into the kit's memory.
class AnalyticsListing {
  public:
    AnalyticsListing() : soap_(soap_new1(SOAP_C_UTFSTRING)) {
        if (soap_ && wsanalytics_kit_attach(soap_) != SOAP_OK) {
            soap_free(soap_);
            soap_ = nullptr;
        }
        if (soap_) {
            soap_set_omode(soap_, SOAP_XML_CANONICAL);
            soap_->fsend = [](struct soap *soap, const char *s, size_t n) {
                static_cast<std::string *>(soap->user)->append(s, n);
                return SOAP_OK;
            };
        }
    }
    ~AnalyticsListing() {
        if (soap_) {
            soap_destroy(soap_);
            soap_end(soap_);
            soap_free(soap_);
        }
    }
    AnalyticsListing(const AnalyticsListing &) = delete;
    AnalyticsListing &operator=(const AnalyticsListing &) = delete;

    // The source's tt:AnalyticsModule elements and its tt:Rule elements, or false with a fault
    // in `request`.
    bool list(struct soap *request, const std::string &token, std::string &modules,
              std::string &rules) {
        if (!soap_)
            return false;
        // The request has been let in already: its listing context holds no credentials
        // (soap->user is the listing's own), which the camera's check lets through.
        _tan__GetAnalyticsModules ask_modules{};
        _tan__GetAnalyticsModulesResponse module_answer{};
        ask_modules.ConfigurationToken = const_cast<char *>(token.c_str());
        soap_->user = nullptr;
        if (__tan__GetAnalyticsModules(soap_, &ask_modules, &module_answer) != SOAP_OK)
            return failed(request);
        for (int i = 0; i < module_answer.__sizeAnalyticsModule; ++i)
            modules += written(module_answer.AnalyticsModule[i], "tt:AnalyticsModule");
        _tan__GetRules ask_rules{};
        _tan__GetRulesResponse rule_answer{};
        ask_rules.ConfigurationToken = const_cast<char *>(token.c_str());
        soap_->user = nullptr;
        if (__tan__GetRules(soap_, &ask_rules, &rule_answer) != SOAP_OK)
            return failed(request);
        for (int i = 0; i < rule_answer.__sizeRule; ++i)
            rules += written(rule_answer.Rule[i], "tt:Rule");
        return true;
    }

  private:
    std::string written(const tt__Config &config, const char *tag) {
        std::string text;
        soap_->user = &text;
        if (soap_begin_send(soap_) != SOAP_OK ||
            soap_out_tt__Config(soap_, tag, -1, &config, nullptr) != SOAP_OK ||
            soap_end_send(soap_) != SOAP_OK)
            text.clear();
        soap_->user = nullptr;
        return text;
    }

    bool failed(struct soap *request) {
        receiver_fault(request, "Action", nullptr,
                       "The analytics service cannot list the configuration's modules and rules");
        return false;
    }

    struct soap *soap_;
};

void fill_analytics(struct soap *soap, tt__VideoAnalyticsConfiguration &c,
                    const std::string &token) {
    c.Name = soap_strdup(soap, ("Analytics " + token).c_str());
    c.UseCount = 1;
    c.token = soap_strdup(soap, token.c_str());
    c.AnalyticsEngineConfiguration = make_zeroed<tt__AnalyticsEngineConfiguration>(soap);
    c.RuleEngineConfiguration = make_zeroed<tt__RuleEngineConfiguration>(soap);
}

// The configuration with the source's modules and rules; false with a fault when the
// analytics service could not list them.
bool fill_analytics_in_full(struct soap *soap, AnalyticsListing &listing,
                            tt__VideoAnalyticsConfiguration &c, const std::string &token) {
    fill_analytics(soap, c, token);
    std::string modules, rules;
    if (!listing.list(soap, token, modules, rules))
        return false;
    c.AnalyticsEngineConfiguration->__any = soap_strdup(soap, modules.c_str());
    c.RuleEngineConfiguration->__any = soap_strdup(soap, rules.c_str());
    return true;
}

// The source's resolution, width first; 0 by 0 when the device cannot tell.
void resolution_of(const std::string &token, int &width, int &height) {
    gint32 first = 0, second = 0;
    if (!get_resolution(&first, &second, std::stoi(token)))
        first = second = 0;
    width = first;
    height = second;
}

// The whole of the source's picture, as the analytics see it.
void fill_source_configuration(struct soap *soap, tt__VideoSourceConfiguration &c,
                               const std::string &token) {
    c.Name = soap_strdup(soap, ("Video source " + token).c_str());
    c.UseCount = 1;
    c.token = soap_strdup(soap, (kSourceConfigurationPrefix + token).c_str());
    c.SourceToken = soap_strdup(soap, (kSourcePrefix + token).c_str());
    c.Bounds = make_zeroed<tt__IntRectangle>(soap);
    resolution_of(token, c.Bounds->width, c.Bounds->height);
}

// The profiles leave their analytics configurations' modules and rules out, as ONVIF
// lets them: the configurations' own operations list them.
void fill_profile(struct soap *soap, tt__Profile &p, const std::string &token) {
    p.Name = soap_strdup(soap, ("Video source " + token).c_str());
    p.token = soap_strdup(soap, (kProfilePrefix + token).c_str());
    p.VideoSourceConfiguration = make_zeroed<tt__VideoSourceConfiguration>(soap);
    fill_source_configuration(soap, *p.VideoSourceConfiguration, token);
    p.VideoAnalyticsConfiguration = make_zeroed<tt__VideoAnalyticsConfiguration>(soap);
    fill_analytics(soap, *p.VideoAnalyticsConfiguration, token);
}

int no_profile(struct soap *soap, const char *token) {
    return sender_fault(soap, "InvalidArgVal", "NoProfile",
                        std::string("No profile with the token '") + (token ? token : "") + "'");
}

int no_config(struct soap *soap, const char *token) {
    return sender_fault(soap, "InvalidArgVal", "NoConfig",
                        std::string("No configuration with the token '") + (token ? token : "") +
                            "'");
}

} // namespace

// The camera has one profile per video source and streams nothing: no RTP, no RTSP.
std::string wsa::onvif::media_capabilities() {
    return "<trt:ProfileCapabilities MaximumNumberOfProfiles=\"" +
           std::to_string(configuration_tokens().size()) +
           "\"/><trt:StreamingCapabilities RTPMulticast=\"false\" RTP_TCP=\"false\" "
           "RTP_RTSP_TCP=\"false\" NonAggregateControl=\"false\" NoRTSPStreaming=\"true\"/>";
}

extern "C" {

int __trt__GetProfiles(struct soap *soap, _trt__GetProfiles *, _trt__GetProfilesResponse *answer) {
    if (int e = authorize(soap))
        return e;
    const auto tokens = configuration_tokens();
    answer->__sizeProfiles = static_cast<int>(tokens.size());
    answer->Profiles = make_zeroed<tt__Profile>(soap, tokens.size() + 1);
    for (size_t i = 0; i < tokens.size(); ++i)
        fill_profile(soap, answer->Profiles[i], tokens[i]);
    return SOAP_OK;
}

int __trt__GetProfile(struct soap *soap, _trt__GetProfile *request,
                      _trt__GetProfileResponse *answer) {
    if (int e = authorize(soap))
        return e;
    const std::string token = token_after(request->ProfileToken, kProfilePrefix);
    if (token.empty())
        return no_profile(soap, request->ProfileToken);
    answer->Profile = make_zeroed<tt__Profile>(soap);
    fill_profile(soap, *answer->Profile, token);
    return SOAP_OK;
}

int __trt__GetVideoSources(struct soap *soap, _trt__GetVideoSources *,
                           _trt__GetVideoSourcesResponse *answer) {
    if (int e = authorize(soap))
        return e;
    const auto tokens = configuration_tokens();
    answer->__sizeVideoSources = static_cast<int>(tokens.size());
    answer->VideoSources = make_zeroed<tt__VideoSource>(soap, tokens.size() + 1);
    for (size_t i = 0; i < tokens.size(); ++i) {
        tt__VideoSource &s = answer->VideoSources[i];
        s.token = soap_strdup(soap, (kSourcePrefix + tokens[i]).c_str());
        // No frame rate to tell: the camera streams nothing.
        s.Framerate = 0;
        s.Resolution = make_zeroed<tt__VideoResolution>(soap);
        resolution_of(tokens[i], s.Resolution->Width, s.Resolution->Height);
    }
    return SOAP_OK;
}

int __trt__GetVideoSourceConfigurations(struct soap *soap, _trt__GetVideoSourceConfigurations *,
                                        _trt__GetVideoSourceConfigurationsResponse *answer) {
    if (int e = authorize(soap))
        return e;
    const auto tokens = configuration_tokens();
    answer->__sizeConfigurations = static_cast<int>(tokens.size());
    answer->Configurations = make_zeroed<tt__VideoSourceConfiguration>(soap, tokens.size() + 1);
    for (size_t i = 0; i < tokens.size(); ++i)
        fill_source_configuration(soap, answer->Configurations[i], tokens[i]);
    return SOAP_OK;
}

int __trt__GetVideoSourceConfiguration(struct soap *soap,
                                       _trt__GetVideoSourceConfiguration *request,
                                       _trt__GetVideoSourceConfigurationResponse *answer) {
    if (int e = authorize(soap))
        return e;
    const std::string token = token_after(request->ConfigurationToken, kSourceConfigurationPrefix);
    if (token.empty())
        return no_config(soap, request->ConfigurationToken);
    answer->Configuration = make_zeroed<tt__VideoSourceConfiguration>(soap);
    fill_source_configuration(soap, *answer->Configuration, token);
    return SOAP_OK;
}

int __trt__GetVideoAnalyticsConfigurations(struct soap *soap,
                                           _trt__GetVideoAnalyticsConfigurations *,
                                           _trt__GetVideoAnalyticsConfigurationsResponse *answer) {
    if (int e = authorize(soap))
        return e;
    const auto tokens = configuration_tokens();
    answer->__sizeConfigurations = static_cast<int>(tokens.size());
    answer->Configurations = make_zeroed<tt__VideoAnalyticsConfiguration>(soap, tokens.size() + 1);
    AnalyticsListing listing;
    for (size_t i = 0; i < tokens.size(); ++i)
        if (!fill_analytics_in_full(soap, listing, answer->Configurations[i], tokens[i]))
            return soap->error;
    return SOAP_OK;
}

int __trt__GetVideoAnalyticsConfiguration(struct soap *soap,
                                          _trt__GetVideoAnalyticsConfiguration *request,
                                          _trt__GetVideoAnalyticsConfigurationResponse *answer) {
    if (int e = authorize(soap))
        return e;
    const char *token = request->ConfigurationToken;
    if (!token || wsanalytics_kit_source(token) < 0 || token_after(token, "").empty())
        return no_config(soap, token);
    answer->Configuration = make_zeroed<tt__VideoAnalyticsConfiguration>(soap);
    AnalyticsListing listing;
    return fill_analytics_in_full(soap, listing, *answer->Configuration, token) ? SOAP_OK
                                                                                : soap->error;
}

// Answered without credentials, as ONVIF's access classes have it.
int __trt__GetServiceCapabilities(struct soap *soap, _trt__GetServiceCapabilities *,
                                  _trt__GetServiceCapabilitiesResponse *answer) {
    answer_anyone(soap);
    answer->Capabilities = make_zeroed<tds__Literal>(soap);
    answer->Capabilities->__any = soap_strdup(soap, media_capabilities().c_str());
    return SOAP_OK;
}

// A profile of this camera has no encoder configuration, so there is no stream to give a
// URI for: ONVIF's answer for a profile that cannot stream.
int __trt__GetStreamUri(struct soap *soap, _trt__GetStreamUri *request,
                        _trt__GetStreamUriResponse *) {
    if (int e = authorize(soap))
        return e;
    if (token_after(request->ProfileToken, kProfilePrefix).empty())
        return no_profile(soap, request->ProfileToken);
    return receiver_fault(soap, "Action", "IncompleteConfiguration",
                          std::string("The profile '") + request->ProfileToken +
                              "' has no encoder configuration: the camera streams nothing");
}

} // extern "C"
