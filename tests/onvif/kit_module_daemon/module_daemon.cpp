// SPDX-License-Identifier: GPL-2.0-or-later
// A C++ gSOAP daemon with ONVIF types of its own (module_daemon_services.h) that takes the
// analytics kit as a module: the kit's dispatcher is asked first for each request, the
// daemon's own (its device service) after it, on one context. gSOAP's C++ runtime, one
// thread, the kit's own main loop; a UsernameToken digest checked when given --user.
//
//   wsa-test-kit-module-daemon [--port PORT] [--port-file FILE] [--user USER:PASSWORD]
//                              [--media-conf FILE]
#include "DeviceBinding.nsmap"
#include "soapH.h"
#include "wsanalytics-kit.h"
#include "wsseapi.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

volatile std::sig_atomic_t stopping = 0;

struct User {
    std::string name, password;
};

int check_token(struct soap *soap, void *data) {
    const auto *user = static_cast<const User *>(data);
    if (user->name.empty())
        return SOAP_OK;
    const char *name = soap_wsse_get_Username(soap);
    if (name && user->name == name &&
        soap_wsse_verify_Password(soap, user->password.c_str()) == SOAP_OK)
        return SOAP_OK;
    return wsanalytics_kit_fault(soap, 1, "NotAuthorized", nullptr, "Sender not Authorized");
}

} // namespace

// The daemon's own operation, with its own tt: types beside the kit's.
int __tds__GetDeviceInformation(struct soap *soap, _tds__GetDeviceInformation *,
                                _tds__GetDeviceInformationResponse &answer) {
    soap->header = nullptr;
    tt__Config unused; // the daemon's tt:Config, not the kit's
    unused.Name = "its own";
    answer.Manufacturer = "Kit module test";
    answer.Model = unused.Name;
    answer.FirmwareVersion = "1.0";
    answer.SerialNumber = "1";
    answer.HardwareId = "1";
    return SOAP_OK;
}

extern "C" void soap_ssl_init(void) {}

int main(int argc, char **argv) {
    int port = 0;
    const char *port_file = nullptr;
    User user;
    wsanalytics_kit_options options{};
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i], value = argv[i + 1];
        if (option == "--port")
            port = atoi(value.c_str());
        else if (option == "--port-file")
            port_file = argv[i + 1];
        else if (option == "--media-conf")
            options.media_configuration = argv[i + 1];
        else if (option == "--user" && value.find(':') != std::string::npos)
            user = User{value.substr(0, value.find(':')), value.substr(value.find(':') + 1)};
        else
            return fprintf(stderr, "unknown option %s\n", argv[i]), 2;
    }

    struct soap *soap = soap_new1(SOAP_IO_KEEPALIVE);
    soap_register_plugin(soap, soap_wsse);
    wsanalytics_kit_attach(soap);
    soap->bind_flags = SO_REUSEADDR;
    soap->accept_timeout = 1;
    soap->recv_timeout = soap->send_timeout = 5;
    if (!soap_valid_socket(soap_bind(soap, "127.0.0.1", port, 16))) {
        soap_print_fault(soap, stderr);
        return 1;
    }
    options.own_main_loop = 1;
    options.authorize = check_token;
    options.data = &user;
    if (!wsanalytics_kit_start(&options))
        return fprintf(stderr, "the analytics service did not start\n"), 1;
    std::signal(SIGTERM, [](int) { stopping = 1; });
    std::signal(SIGINT, [](int) { stopping = 1; });
    sockaddr_in bound{};
    socklen_t size = sizeof bound;
    if (port_file && getsockname(soap->master, reinterpret_cast<sockaddr *>(&bound), &size) == 0) {
        if (FILE *f = fopen(port_file, "w")) {
            fprintf(f, "%d\n", ntohs(bound.sin_port));
            fclose(f);
        }
    }

    while (!stopping) {
        if (!soap_valid_socket(soap_accept(soap)))
            continue;
        wsanalytics_kit_serve_with(soap, soap_serve_request);
        soap_destroy(soap);
        soap_end(soap);
    }
    wsanalytics_kit_stop();
    soap_destroy(soap);
    soap_end(soap);
    soap_free(soap);
    return 0;
}
