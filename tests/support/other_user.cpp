// SPDX-License-Identifier: GPL-2.0-or-later
#include "other_user.h"

#include "common/glib_ptr.h"

#include <glib/gstdio.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wsa::test {

// Checks whether a program can run as another user, starts it through setpriv, and writes a bus
// configuration with extra policies on top of a base one. Call unavailable first and go on only if
// it returns an empty string, because it also finds the setpriv path and the user and group ids
// that start uses. PolicyConfig owns its temporary file and folder, so it has to live as long as
// the bus needs them.
bool others_may(const std::string &path, mode_t mode) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || (st.st_mode & mode) != mode)
        return false;
    // Reaching a file takes search permission on each folder above it: for /a/b/prog these are
    // /a/b, /a and /.
    for (g::Ptr<char> dir(g_path_get_dirname(path.c_str()));;
         dir.reset(g_path_get_dirname(dir.get()))) {
        if (stat(dir.get(), &st) != 0 || !(st.st_mode & S_IXOTH))
            return false;
        // The dirname of "/" is "/" and of "." is ".", so without this stop the walk would not
        // end.
        if (g_str_equal(dir.get(), "/") || g_str_equal(dir.get(), "."))
            return true;
    }
}

std::string OtherUser::unavailable(const std::string &program) {
    if (geteuid() != 0)
        return "needs root, to run a program as another user";
    g::Ptr<char> setpriv(g_find_program_in_path("setpriv"));
    if (!setpriv)
        return "setpriv (util-linux) is not installed";
    setpriv_ = setpriv.get();
    const passwd *user = getpwnam(name_.c_str());
    if (!user)
        return "there is no user " + name_;
    uid_ = user->pw_uid;
    gid_ = user->pw_gid;
    if (!others_may(program, S_IXOTH))
        return "the build tree is closed to other users";
    return "";
}

g::Ptr<GSubprocess> OtherUser::start(const std::string &program,
                                     const std::vector<std::string> &args, GSubprocessFlags flags,
                                     g::Error &error) const {
    const std::string uid = std::to_string(uid_), gid = std::to_string(gid_);
    // These pointers borrow from uid, gid, args and the members, which all outlive the launch
    // below. Clearing the groups keeps root's supplementary ones from the child, and "--" ends
    // setpriv's own options.
    std::vector<const char *> argv{
        setpriv_.c_str(), "--reuid",        uid.c_str(), "--regid",
        gid.c_str(),      "--clear-groups", "--",        program.c_str()};
    for (const auto &a : args)
        argv.push_back(a.c_str());
    // g_subprocess_newv finds the end of the arguments by this null.
    argv.push_back(nullptr);
    return g::Ptr<GSubprocess>(g_subprocess_newv(argv.data(), flags, error.out()));
}

PolicyConfig::~PolicyConfig() {
    if (!file_.empty())
        g_unlink(file_.c_str());
    if (!dir_.empty())
        g_rmdir(dir_.c_str());
}

std::string PolicyConfig::write(const std::string &base, const std::string &policies) {
    g::Ptr<char> dir(g_dir_make_tmp("wsa-policy-XXXXXX", nullptr));
    if (!dir)
        return base;
    // Kept before the file is written, so the destructor removes the folder even when writing
    // fails.
    dir_ = dir.get();
    g::Ptr<char> file(g_build_filename(dir.get(), "bus.conf", nullptr));
    const std::string text =
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig>\n"
        "  <include>" +
        base + "</include>\n" + policies + "</busconfig>\n";
    // On failure the caller gets the base configuration, without the extra policies.
    if (!g_file_set_contents(file.get(), text.c_str(), -1, nullptr))
        return base;
    file_ = file.get();
    return file_;
}

std::string nobody_provider_policy() {
    // own_prefix covers the name itself and names that continue it after a dot, such as
    // ReferenceProvider1.Extra. The send rule lets nobody call just RegisterRule; other calls are
    // left to the base configuration.
    return "  <policy user=\"nobody\">\n"
           "    <allow own_prefix=\"com.vorn.Analytics.ReferenceProvider1\"/>\n"
           "    <allow send_destination=\"com.vorn.Onvif.Analytics1\"\n"
           "           send_interface=\"com.vorn.Onvif.Analytics1\" "
           "send_member=\"RegisterRule\"/>\n"
           "  </policy>\n";
}

} // namespace wsa::test
