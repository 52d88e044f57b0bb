// SPDX-License-Identifier: GPL-2.0-or-later
// One datagram to the camera's discovery port, served by the same code the discovery
// thread runs (the checks before parsing, gSOAP's parse, the Probe handler), the answer
// written into a buffer instead of to the sender. Whatever arrives, the answer is nothing
// or one ProbeMatches about the camera, never a fault and never addressed elsewhere.
#include "discovery.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void require(bool ok) {
    if (!ok)
        abort();
}

wsa::onvif::Discovery &camera() {
    static wsa::onvif::Discovery *discovery = [] {
        auto *d = new wsa::onvif::Discovery;
        wsa::onvif::DiscoveryOptions options;
        options.address = "127.0.0.1";
        options.device_host = "127.0.0.1:8080";
        require(d->configure(options).empty());
        return d;
    }();
    return *discovery;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_port = htons(40000);
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string answer = camera().answer(reinterpret_cast<const char *>(data), size, from);
    if (answer.empty())
        return 0;
    require(answer.find("/discovery/ProbeMatches</") != std::string::npos);
    require(answer.find("http://127.0.0.1:8080/onvif/device_service") != std::string::npos);
    // The element, not the word: a probe's MessageID comes back in RelatesTo and may say
    // anything, "FaultTo" included.
    require(answer.find("<SOAP-ENV:Fault") == std::string::npos);
    // Addressed to the anonymous address, whatever ReplyTo the probe named.
    require(answer.find("<wsa5:To SOAP-ENV:mustUnderstand=\"true\">"
                        "http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous"
                        "</wsa5:To>") != std::string::npos);
    return 0;
}
