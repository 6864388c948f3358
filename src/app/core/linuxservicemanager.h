#pragma once

#include <functional>

#include "core/servicemanager.h"

// The service manager on Linux. The packaged core lies next to the host executable; the elevated
// copy for TUN is <home>/norvane-core, made root-owned and set-user-id through polkit's pkexec
// prompt, with <home>/norvane-core.marker recording which packaged executable it was copied from
// (its modification time in whole milliseconds). The service is started detached, without standard
// streams, so it outlives the app.
namespace norvane {

class LinuxServiceManager : public ServiceManager
{
public:
    explicit LinuxServiceManager(QString homePath);
    ~LinuxServiceManager() override;

    [[nodiscard]] QString elevatedBinaryPath() const;
    [[nodiscard]] QString elevatedMarkerPath() const;
    // Whether the marker names the packaged executable's current modification time.
    [[nodiscard]] bool elevatedUpToDate() const;
    // The process this manager started last; 0 when none is kept.
    [[nodiscard]] qint64 processId() const { return m_pid; }

    QCoro::Task<bool> start() override;
    QCoro::Task<bool> startDirect() override;
    QCoro::Task<bool> stop() override;
    QCoro::Task<bool> isReady() override;
    QCoro::Task<bool> setup() override;
    QCoro::Task<> uninstall() override;

    // pkexec running one fixed shell script that takes the path as its first positional parameter,
    // so no path (quotes and all) can change the command that runs as root.
    [[nodiscard]] static CommandLine defaultElevationCommand(const QString &elevatedPath);

    // The privileged step of setup; tests simulate an accepted, refused or cancelled prompt.
    std::function<CommandLine(const QString &elevatedPath)> elevationCommand = &defaultElevationCommand;
    // Ends every service process of this kind, whoever started it.
    CommandLine patternKillCommand{QStringLiteral("pkill"),
                                   {QStringLiteral("-f"), QStringLiteral("norvane-core.*ipc")}};

    // Runs a program to completion without a shell. A program that cannot start gives exit code -1
    // and the reason as its error output.
    static QCoro::Task<ProcessResult> runToCompletion(CommandLine command);
    // The packaged executable's modification time in whole milliseconds; throws IoError.
    [[nodiscard]] qint64 packagedModifiedMs() const;

private:
    // Starts path with "ipc --home <home>", detached; throws IoError.
    void startDetached(const QString &path);
    // Whether the kept process id still belongs to the executable this manager started (a dead
    // service's id can be reused by an unrelated process, which must not get the signal).
    [[nodiscard]] bool keptProcessIsOurs() const;

    qint64 m_pid = 0;
    QString m_pidProgram;
};

} // namespace norvane
