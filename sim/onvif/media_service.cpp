// SPDX-License-Identifier: GPL-2.0-or-later
// The media operations through which stock ONVIF clients learn the configuration tokens
// that the analytics service takes (GetProfiles, GetVideoAnalyticsConfigurations), one
// video source per profile, as the analytics kit maps tokens to sources.
#include "dispatcher.h"
#include "gsoap.h"
#include "wsanalytics-kit.h"

#include <string>
#include <vector>

using namespace wsa::onvif;

namespace {

constexpr int kMostSources = 64;

// The video sources that have a video analytics configuration, by token.
std::vector<std::string> configuration_tokens() {
    std::vector<std::string> tokens;
    for (int i = 0; i < kMostSources; ++i)
        if (wsanalytics_kit_source(std::to_string(i).c_str()) == i)
            tokens.push_back(std::to_string(i));
    return tokens;
}

void fill_configuration(struct soap *soap, tt__VideoAnalyticsConfiguration &c,
                        const std::string &token) {
    c.Name = soap_strdup(soap, ("Analytics " + token).c_str());
    c.UseCount = 1;
    c.token = soap_strdup(soap, token.c_str());
    c.AnalyticsEngineConfiguration = make_zeroed<tt__AnalyticsEngineConfiguration>(soap);
    c.RuleEngineConfiguration = make_zeroed<tt__RuleEngineConfiguration>(soap);
}

} // namespace

extern "C" {

int __trt__GetProfiles(struct soap *soap, _trt__GetProfiles *, _trt__GetProfilesResponse *answer) {
    if (int e = authorize(soap))
        return e;
    const auto tokens = configuration_tokens();
    answer->__sizeProfiles = static_cast<int>(tokens.size());
    answer->Profiles = make_zeroed<tt__Profile>(soap, tokens.size() + 1);
    for (size_t i = 0; i < tokens.size(); ++i) {
        tt__Profile &p = answer->Profiles[i];
        p.Name = soap_strdup(soap, ("Video source " + tokens[i]).c_str());
        p.token = soap_strdup(soap, ("Profile_" + tokens[i]).c_str());
        p.VideoAnalyticsConfiguration = make_zeroed<tt__VideoAnalyticsConfiguration>(soap);
        fill_configuration(soap, *p.VideoAnalyticsConfiguration, tokens[i]);
    }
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
    for (size_t i = 0; i < tokens.size(); ++i)
        fill_configuration(soap, answer->Configurations[i], tokens[i]);
    return SOAP_OK;
}

} // extern "C"
