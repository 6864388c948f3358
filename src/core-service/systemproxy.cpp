/*
 * Registers the local proxy with the GNOME and KDE desktop settings by running their command-line
 * tools, and later puts the user's previous settings back. processRunner builds the CommandRunner
 * that forks each tool with only its standard streams and a 5-second limit, and, when the service
 * is elevated, with the real user's identity and a minimal environment. apply reads the current
 * values and saves them to a backup file through the as-user file helpers before changing
 * anything, then writes the proxy keys; restore replays that backup, the GNOME mode last, and
 * deletes it. Tools are located through the injected ToolFinder, so a desktop whose tools are
 * absent is skipped.
 */
#include "core-service/systemproxy.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <boost/json.hpp>

#include "core-service/descriptors.h"
#include "core-service/jsonrpc.h"

namespace norvane::coreservice {

namespace json = boost::json;

namespace {

// Each tool run is killed after this long; restoring runs one command per key, so a full restore
// can take several multiples of it.
constexpr auto commandLimit = std::chrono::seconds(5);

// GNOME keys saved and restored, as schema and key.
const std::vector<std::pair<std::string, std::string>> gnomeKeys = {
    {"org.gnome.system.proxy", "mode"},       {"org.gnome.system.proxy.http", "host"},
    {"org.gnome.system.proxy.http", "port"},  {"org.gnome.system.proxy.https", "host"},
    {"org.gnome.system.proxy.https", "port"}, {"org.gnome.system.proxy.socks", "host"},
    {"org.gnome.system.proxy.socks", "port"}, {"org.gnome.system.proxy", "ignore-hosts"}};

// The keys of the "Proxy Settings" group in kioslaverc that apply saves and restore writes back.
const std::vector<std::string> kdeKeys = {"ProxyType", "httpProxy", "httpsProxy", "socksProxy", "NoProxyFor"};

std::string trimmed(std::string s)
{
    // Only trailing newline, carriage return and space are removed, which is how a tool ends its
    // printed value; leading text is kept.
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' '))
        s.pop_back();
    return s;
}

std::string gvariantString(const std::string &s)
{
    // Quotes s as a GVariant string literal for gsettings set, escaping quote and backslash: it's
    // becomes 'it\'s'.
    std::string out = "'";
    for (char c : s) {
        if (c == '\'' || c == '\\')
            out.push_back('\\');
        out.push_back(c);
    }
    return out + "'";
}

} // namespace

CommandRunner processRunner(const Privileges &privileges)
{
    return [privileges](const std::vector<std::string> &argv) -> CommandResult {
        CommandResult result;
        // An empty command or a pipe that cannot be made gives a default CommandResult without
        // running anything.
        if (argv.empty())
            return result;
        int out[2];
        // Both pipe ends are close-on-exec; dup2 onto standard output in the child clears that
        // flag on the copy, so the tool inherits only that one.
        if (::pipe2(out, O_CLOEXEC) != 0)
            return result;
        // Everything the child needs is prepared before fork.
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        std::vector<std::string> envStrings;
        // When elevated, the tool gets only this environment through execve, pointing at the real
        // user's session bus, runtime directory and home; otherwise execv passes on the service's
        // own environment.
        if (privileges.elevated()) {
            const std::string uid = std::to_string(privileges.realUid());
            envStrings.push_back("PATH=/usr/bin:/bin");
            envStrings.push_back("XDG_RUNTIME_DIR=/run/user/" + uid);
            envStrings.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/" + uid + "/bus");
            if (const passwd *pw = ::getpwuid(privileges.realUid()); pw && pw->pw_dir)
                envStrings.push_back(std::string("HOME=") + pw->pw_dir);
        }
        std::vector<char *> env;
        for (std::string &e : envStrings)
            env.push_back(e.data());
        env.push_back(nullptr);

        const pid_t pid = ::fork();
        if (pid < 0) {
            ::close(out[0]);
            ::close(out[1]);
            return result;
        }
        if (pid == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            // Standard input and error go to /dev/null so the tool never reads the service's input
            // or writes to its error stream; if /dev/null cannot be opened they stay as inherited.
            const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
            if (devnull >= 0) {
                ::dup2(devnull, STDIN_FILENO);
                ::dup2(devnull, STDERR_FILENO);
            }
            // The tool gets its three standard streams and nothing else, whatever the service holds
            // and however it was opened: a tool that outlives the service must not keep its ports.
            closeDescriptorsFrom(3);
            // Exit status 126 means the identity change failed and 127 that the tool could not be
            // executed; args[0] is run as given, since neither execv nor execve searches PATH.
            if (privileges.elevated()) {
                // The service normally runs as the real user already (it drops root at start); should
                // it not, the tool still never runs with more than the user's rights.
                if (::geteuid() != privileges.realUid()
                    && (::setgroups(0, nullptr) != 0
                        || ::setresgid(privileges.realGid(), privileges.realGid(), privileges.realGid()) != 0
                        || ::setresuid(privileges.realUid(), privileges.realUid(), privileges.realUid()) != 0))
                    ::_exit(126);
                ::execve(args[0], args.data(), env.data());
            } else {
                ::execv(args[0], args.data());
            }
            ::_exit(127);
        }
        ::close(out[1]);
        // With the parent's write end closed, end of file arrives once the tool and whatever
        // inherited its output close it; the whole read is bounded by one 5-second deadline.
        const auto deadline = std::chrono::steady_clock::now() + commandLimit;
        char buffer[4096];
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline
                                                                                    - std::chrono::steady_clock::now());
            // Past the deadline the tool is killed and reading stops; waitpid below then reaps it.
            if (left.count() <= 0) {
                ::kill(pid, SIGKILL);
                break;
            }
            pollfd p{out[0], POLLIN, 0};
            const int ready = ::poll(&p, 1, int(left.count()));
            if (ready < 0 && errno == EINTR)
                continue;
            // A timeout or any other poll failure goes back to the deadline check at the top.
            if (ready <= 0)
                continue;
            const ssize_t n = ::read(out[0], buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            // End of file or a read error ends the output.
            if (n <= 0)
                break;
            // Output beyond 64 KiB is read but dropped, which keeps the pipe drained so the tool
            // is not blocked on a full pipe; the size is checked before appending, so up to 4095
            // bytes past 65536 can be kept.
            if (result.output.size() < (1u << 16))
                result.output.append(buffer, std::size_t(n));
        }
        ::close(out[0]);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // A tool ended by a signal, including the timeout kill, gives -1.
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return result;
    };
}

SystemProxy::SystemProxy(Privileges privileges, std::string backupPath, CommandRunner runner, ToolFinder findTool,
                         LogSink log)
    : m_privileges(privileges)
    , m_backupPath(std::move(backupPath))
    , m_run(std::move(runner))
    , m_findTool(std::move(findTool))
    , m_log(std::move(log))
{
}

bool SystemProxy::hasBackup() const
{
    // A backup counts as present whenever the file can be read as the user, whatever it holds.
    return readFileAsUser(m_privileges, m_backupPath).has_value();
}

bool SystemProxy::apply(const std::string &host, std::uint16_t port)
{
    const auto gsettings = m_findTool("gsettings");
    // kwriteconfig6 and kreadconfig6 are used only as a pair; if either is missing, both are
    // looked up again in their 5 versions.
    std::optional<std::string> kwrite = m_findTool("kwriteconfig6");
    std::optional<std::string> kread = m_findTool("kreadconfig6");
    if (!kwrite || !kread) {
        kwrite = m_findTool("kwriteconfig5");
        kread = m_findTool("kreadconfig5");
    }
    // A wildcard listener is reached through loopback.
    const std::string target = host == "0.0.0.0" || host == "::" || host.empty() ? "127.0.0.1" : host;
    const std::string portText = std::to_string(port);

    // Everything is read and saved before anything is changed: a crash at any point of the
    // registration then leaves either the untouched settings or a backup that holds them.
    json::object backup;
    bool gnome = false;
    // One call reads every key of the proxy schemas ("schema key value" per line); only the keys
    // this service changes are kept (the schemas also hold a proxy password).
    const CommandResult listing = gsettings ? m_run({*gsettings, "list-recursively", "org.gnome.system.proxy"})
                                            : CommandResult{};
    // GNOME counts as present only when the listing succeeded and shows the mode key of the base
    // proxy schema.
    if (listing.exitCode == 0 && listing.output.find("org.gnome.system.proxy mode ") != std::string::npos) {
        json::object saved;
        std::size_t start = 0;
        while (start < listing.output.size()) {
            const std::size_t nl = listing.output.find('\n', start);
            const std::string line = listing.output.substr(start,
                                                           nl == std::string::npos ? std::string::npos : nl - start);
            start = nl == std::string::npos ? listing.output.size() : nl + 1;
            for (const auto &[schema, key] : gnomeKeys) {
                const std::string prefix = schema + " " + key + " ";
                // The trailing space in the prefix keeps a key from matching a longer key that
                // starts with its name; the value is stored as printed under "schema key", which
                // restore splits at the first space.
                if (line.rfind(prefix, 0) == 0)
                    saved[schema + " " + key] = trimmed(line.substr(prefix.size()));
            }
        }
        backup["gnome"] = std::move(saved);
        gnome = true;
    }
    const bool kde = kwrite && kread;
    if (kde) {
        json::object saved;
        for (const std::string &key : kdeKeys) {
            const CommandResult r = m_run({*kread, "--file", "kioslaverc", "--group", "Proxy Settings", "--key", key});
            // A key kreadconfig cannot read is left out of the backup, so restore leaves it as it
            // finds it.
            if (r.exitCode == 0)
                saved[key] = trimmed(r.output);
        }
        backup["kde"] = std::move(saved);
    }
    // Without either tool set nothing is saved or changed, and apply reports failure.
    if (!gnome && !kde) {
        m_log(LogLevel::warn,
              "no supported desktop settings tool (gsettings, kwriteconfig) found; the system proxy is not registered");
        return false;
    }
    // A backup still pending from an earlier registration holds the user's own settings; what the
    // desktop shows now may be ours.
    if (!hasBackup()) {
        try {
            writeFileAsUser(m_privileges, m_backupPath, json::serialize(backup));
        } catch (const std::exception &e) {
            m_log(LogLevel::error,
                  std::string("cannot save the previous proxy settings, so the system proxy is not registered: ")
                      + e.what());
            return false;
        }
    }

    if (gnome) {
        bool ok = true;
        for (const char *schema :
             {"org.gnome.system.proxy.http", "org.gnome.system.proxy.https", "org.gnome.system.proxy.socks"}) {
            // The command sits left of && so every setting is attempted even after one fails; ok
            // only records whether all succeeded.
            ok = m_run({*gsettings, "set", schema, "host", gvariantString(target)}).exitCode == 0 && ok;
            ok = m_run({*gsettings, "set", schema, "port", portText}).exitCode == 0 && ok;
        }
        // Localhost and loopback addresses bypass the proxy, in GNOME's list syntax.
        ok = m_run({*gsettings, "set", "org.gnome.system.proxy", "ignore-hosts", "['localhost', '127.0.0.0/8', '::1']"})
                    .exitCode
                == 0
            && ok;
        // The mode is switched to manual last, once host, port and ignore-hosts are in place.
        ok = m_run({*gsettings, "set", "org.gnome.system.proxy", "mode", "'manual'"}).exitCode == 0 && ok;
        if (ok)
            m_log(LogLevel::info, "system proxy registered with GNOME: " + target + ":" + portText);
        else
            m_log(LogLevel::warn, "could not register the system proxy with GNOME (gsettings failed)");
    }
    if (kde) {
        const std::string http = "http://" + target + " " + portText;
        const std::string socks = "socks://" + target + " " + portText;
        bool ok = true;
        for (const auto &[key, value] :
             std::vector<std::pair<std::string, std::string>>{{"httpProxy", http},
                                                              {"httpsProxy", http},
                                                              {"socksProxy", socks},
                                                              {"NoProxyFor", "localhost,127.0.0.0/8,::1"},
                                                              {"ProxyType", "1"}})
            ok = m_run({*kwrite, "--file", "kioslaverc", "--group", "Proxy Settings", "--key", key, value}).exitCode
                    == 0
                && ok;
        // Sent only when dbus-send is found; its result does not affect ok.
        if (const auto dbusSend = m_findTool("dbus-send"))
            (void)m_run({*dbusSend, "--type=signal", "/KIO/Scheduler",
                         "org.kde.KIO.Scheduler.reparseSlaveConfiguration", "string:"});
        if (ok)
            m_log(LogLevel::info, "system proxy registered with KDE: " + target + ":" + portText);
        else
            m_log(LogLevel::warn, "could not register the system proxy with KDE (kwriteconfig failed)");
    }
    // apply returns true once a desktop was found and a backup exists, even when some settings
    // failed; those failures show only in the log.
    return true;
}

void SystemProxy::restore()
{
    const auto text = readFileAsUser(m_privileges, m_backupPath);
    // Without a readable backup there is nothing to restore.
    if (!text)
        return;
    json::value backup;
    try {
        backup = parseJsonStrict(*text, 8);
    } catch (const std::exception &) {
        // A backup that does not parse is deleted rather than kept, so later restores do not meet
        // it again.
        m_log(LogLevel::error, "the saved proxy settings are unreadable; removing them");
        removeFileAsUser(m_privileges, m_backupPath);
        return;
    }
    bool ok = true;
    if (const json::value *gnome = backup.is_object() ? backup.get_object().if_contains("gnome") : nullptr;
        gnome && gnome->is_object()) {
        if (const auto gsettings = m_findTool("gsettings")) {
            // The mode last, so the desktop never points at half-restored values.
            std::optional<std::string> mode;
            for (const auto &[name, value] : gnome->get_object()) {
                if (!value.is_string())
                    continue;
                const std::string full(name);
                const auto space = full.find(' ');
                // Names that cannot be split into schema and key are skipped, as are non-string
                // values.
                if (space == std::string::npos)
                    continue;
                const std::string schema = full.substr(0, space);
                const std::string key = full.substr(space + 1);
                if (schema == "org.gnome.system.proxy" && key == "mode") {
                    mode = std::string(value.get_string());
                    continue;
                }
                // The saved text is passed back unchanged, in the form the listing printed it.
                ok = m_run({*gsettings, "set", schema, key, std::string(value.get_string())}).exitCode == 0 && ok;
            }
            if (mode)
                ok = m_run({*gsettings, "set", "org.gnome.system.proxy", "mode", *mode}).exitCode == 0 && ok;
        }
    }
    if (const json::value *kde = backup.is_object() ? backup.get_object().if_contains("kde") : nullptr;
        kde && kde->is_object()) {
        // Restoring needs only a writer, tried in version 6 before 5.
        std::optional<std::string> kwrite = m_findTool("kwriteconfig6");
        if (!kwrite)
            kwrite = m_findTool("kwriteconfig5");
        if (kwrite) {
            for (const auto &[name, value] : kde->get_object()) {
                if (value.is_string())
                    ok = m_run({*kwrite, "--file", "kioslaverc", "--group", "Proxy Settings", "--key",
                                std::string(name), std::string(value.get_string())})
                                .exitCode
                            == 0
                        && ok;
            }
            if (const auto dbusSend = m_findTool("dbus-send"))
                (void)m_run({*dbusSend, "--type=signal", "/KIO/Scheduler",
                             "org.kde.KIO.Scheduler.reparseSlaveConfiguration", "string:"});
        }
    }
    m_log(ok ? LogLevel::info : LogLevel::warn,
          ok ? "previous system proxy settings restored" : "some previous system proxy settings could not be restored");
    // The backup is removed even when some commands failed or no tool was found, so the next apply
    // saves the settings current at that time.
    removeFileAsUser(m_privileges, m_backupPath);
}

} // namespace norvane::coreservice
