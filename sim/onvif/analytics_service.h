/* SPDX-License-Identifier: GPL-2.0-or-later */
// The stand-in host daemon's analytics service: one SOAP request in, one envelope out.
// Request threads call handle(); it takes rule_cache_mutex as the host duties say and asks
// the main-loop thread for what must be asked there.
#pragma once

#include "http_server.h"
#include "soap_xml.h"
#include "wsse.h"

#include <string>

namespace wsa::onvif {

struct ServiceOptions {
    // How long a change that a provider or the metadata server accepted may take to show
    // in the rule cache or the module registry before the client gets a fault.
    int change_wait_ms = 5000;
};

class AnalyticsService {
  public:
    AnalyticsService(Credentials &credentials, ServiceOptions options)
        : credentials_(credentials), options_(options) {}
    void handle(const char *body, size_t length, HttpResponse &response);

  private:
    Fault dispatch(xmlNode *operation, std::string &answer);
    Credentials &credentials_;
    ServiceOptions options_;
};

/// The video source index that a video analytics configuration token names, or -1. The
/// media configuration's WS.ONVIF.Media.VideoAnalytics groups carry the index in decimal
/// as their token; a token names a source when such a group exists.
int channel_of_token(const std::string &token);

} // namespace wsa::onvif
