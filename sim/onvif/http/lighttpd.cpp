// SPDX-License-Identifier: GPL-2.0-or-later
#include "lighttpd.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <glib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace wsa::onvif {

namespace {

// A string in lighttpd's configuration: quotes and backslashes escaped.
std::string quoted(const std::string &text) {
    std::string q = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            q += '\\';
        q += c;
    }
    return q + "\"";
}

std::string find_program(const std::string &program) {
    if (program.find('/') != std::string::npos)
        return program;
    gchar *found = g_find_program_in_path(program.c_str());
    std::string path = found ? found : "/usr/sbin/" + program;
    g_free(found);
    return path;
}

} // namespace

std::string lighttpd_configuration(const LighttpdOptions &o) {
    const std::string pages = o.run_dir + "/status-";
    std::string c;
    c += "server.modules = (\"mod_proxy\")\n";
    c += "server.document-root = " + quoted(o.run_dir + "/empty") + "\n";
    c += "server.upload-dirs = (" + quoted(o.run_dir) + ")\n";
    // The listening socket is inherited: it is found by its address and port.
    c += "server.systemd-socket-activation = \"enable\"\n";
    c += "server.bind = " + quoted(o.address) + "\n";
    c += "server.port = " + std::to_string(o.port) + "\n";
    if (!o.error_log.empty()) // else its standard error, which is ours
        c += "server.errorlog = " + quoted(o.error_log) + "\n";
    if (!o.pid_file.empty())
        c += "server.pid-file = " + quoted(o.pid_file) + "\n";
    // No Server header: the answer says nothing of the software that wrote it.
    c += "server.tag = \"\"\n";
    // Heads and bodies: a head of more than 8 KiB gets 431, a body over the cap 413 (the
    // cap is in KiB), before the body is read.
    c += "server.max-request-field-size = 8192\n";
    c += "server.max-request-size = " + std::to_string((o.max_body + 1023) / 1024) + "\n";
    // The whole body is read before the request goes on: the SOAP service never waits
    // on a client.
    c += "server.stream-request-body = 0\n";
    c += "server.stream-response-body = 0\n";
    // Slow and idle clients hold a connection of lighttpd's, and only for so long.
    const std::string timeout = std::to_string(o.timeout_s);
    c += "server.max-read-idle = " + timeout + "\n";
    c += "server.max-write-idle = " + timeout + "\n";
    c += "server.max-keep-alive-idle = " + timeout + "\n";
    c += "server.max-keep-alive-requests = 100\n";
    c += "server.max-connections = 1024\n";
    c += "server.max-fds = 2048\n";
    // Strict parsing of heads (its defaults, said here): bare CR or LF, control characters
    // and malformed names are refused with 400.
    c += "server.http-parseopts = (\"header-strict\" => \"enable\", \"host-strict\" => "
         "\"enable\", \"host-normalize\" => \"enable\", \"method-get-body\" => \"disable\")\n";
    // lighttpd's own refusals are SOAP faults, as the service's are.
    c += "server.errorfile-prefix = " + quoted(pages) + "\n";
    c += "mimetype.assign = (\".html\" => \"application/soap+xml; charset=utf-8\")\n";
    // The service paths go to the SOAP service, every method (it answers 405 to all but
    // POST); any other path is 404.
    c += "$HTTP[\"url\"] =~ \"^/onvif/(device_service|media_service|analytics)$\" {\n";
    c += "  proxy.server = (\"\" => ((\"host\" => " + quoted(o.backend) + ")))\n";
    c += "}\n";
    return c;
}

std::string Lighttpd::start(const LighttpdOptions &o, int listening) {
    if (g_mkdir_with_parents((o.run_dir + "/empty").c_str(), 0700) != 0)
        return "cannot make " + o.run_dir + ": " + g_strerror(errno);
    for (const auto &[status, body] : o.pages)
        std::ofstream(o.run_dir + "/status-" + std::to_string(status) + ".html") << body;
    const std::string conf = o.run_dir + "/lighttpd.conf";
    std::ofstream(conf) << lighttpd_configuration(o);
    error_log_ = o.error_log;
    const std::string program = find_program(o.program);

    // The configuration is checked first: a wrong one ends the start with lighttpd's words.
    gchar *out = nullptr, *err = nullptr;
    gint status = 0;
    const gchar *check[] = {program.c_str(), "-tt", "-f", conf.c_str(), nullptr};
    GError *error = nullptr;
    if (!g_spawn_sync(nullptr, const_cast<gchar **>(check), nullptr, G_SPAWN_DEFAULT, nullptr,
                      nullptr, &out, &err, &status, &error)) {
        std::string why = "cannot run " + program + ": " + error->message;
        g_error_free(error);
        return why;
    }
    std::string said = std::string(out ? out : "") + (err ? err : "");
    g_free(out);
    g_free(err);
    if (!g_spawn_check_wait_status(status, nullptr))
        return program + " refuses its configuration: " + said;

    // The environment of socket activation: the socket at descriptor 3, for this process.
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e)
        if (strncmp(*e, "LISTEN_", 7) != 0)
            env.emplace_back(*e);
    env.emplace_back("LISTEN_FDS=1");
    std::vector<char *> envp;
    for (auto &e : env)
        envp.push_back(e.data());
    char listen_pid[32] = "LISTEN_PID=";
    envp.push_back(listen_pid);
    envp.push_back(nullptr);
    const char *argv[] = {program.c_str(), "-D", "-f", conf.c_str(), nullptr};
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child < 0)
        return std::string("cannot start lighttpd: ") + g_strerror(errno);
    if (child == 0) {
        // Only what is safe after fork: it ends when its parent does, however that ends.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent)
            _exit(127);
        char digits[16];
        int n = 0;
        for (pid_t p = getpid(); p > 0; p /= 10)
            digits[n++] = char('0' + p % 10);
        char *at = listen_pid + strlen(listen_pid);
        while (n > 0)
            *at++ = digits[--n];
        *at = 0;
        if (listening == 3)
            fcntl(3, F_SETFD, 0);
        else if (dup2(listening, 3) < 0)
            _exit(127);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(argv[0], const_cast<char **>(argv), envp.data());
        _exit(127);
    }
    pid_ = child;
    return "";
}

void Lighttpd::stop() {
    if (pid_ <= 0)
        return;
    kill(pid_, SIGTERM);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

} // namespace wsa::onvif
