#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core-service/loglevel.h"
#include "core-service/privileges.h"

// Registers the mixed port as the desktop's proxy on GNOME (gsettings) and KDE (kwriteconfig), where
// their tools exist, and puts the previous settings back afterwards. The previous settings are kept
// in a file in the home directory until they are restored, so a crash loses nothing: the next start
// restores them. Commands run without a shell; tests inject the runner.
namespace norvane::coreservice {

struct CommandResult
{
    int exitCode = -1;
    std::string output; // standard output
};

using CommandRunner = std::function<CommandResult(const std::vector<std::string> &argv)>;
using ToolFinder = std::function<std::optional<std::string>(const std::string &name)>;
using LogSink = LogFunction;

// Runs a program and waits at most a few seconds for it. When privileges are elevated, the child
// runs as the real user with a fixed, minimal environment.
[[nodiscard]] CommandRunner processRunner(const Privileges &privileges);

class SystemProxy
{
public:
    SystemProxy(Privileges privileges, std::string backupPath, CommandRunner runner, ToolFinder findTool, LogSink log);

    // Saves the current settings (unless a backup from an earlier registration is still pending)
    // and points the desktop at host:port. Returns whether any desktop was changed.
    bool apply(const std::string &host, std::uint16_t port);
    // Puts back the saved settings and removes the backup; does nothing without a backup.
    void restore();
    [[nodiscard]] bool hasBackup() const;

private:
    Privileges m_privileges;
    std::string m_backupPath;
    CommandRunner m_run;
    ToolFinder m_findTool;
    LogSink m_log;
};

} // namespace norvane::coreservice
