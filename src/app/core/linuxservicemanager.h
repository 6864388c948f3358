#pragma once

#include <functional>
#include <optional>

#include "core/servicemanager.h"

// The service manager on Linux. The packaged core lies next to the host executable; the elevated
// copy for TUN is <home>/elevated/norvane-core, set-user-id root inside a directory that root owns,
// with <home>/norvane-core.marker recording which packaged executable it was copied from (its
// modification time in whole milliseconds). Making and removing that copy is the job of
// norvane-elevate, the small helper beside the core, run through polkit's pkexec prompt with fixed
// arguments: it decides itself what becomes set-user-id, so nothing the user's processes put in the
// home can be elevated. The service is started detached, without standard streams, so it outlives
// the app.
namespace norvane {

class LinuxServiceManager : public ServiceManager
{
public:
    explicit LinuxServiceManager(QString homePath);
    ~LinuxServiceManager() override;

    // <home>/elevated, made and owned by root.
    [[nodiscard]] QString elevatedDirPath() const;
    [[nodiscard]] QString elevatedBinaryPath() const;
    [[nodiscard]] QString elevatedMarkerPath() const;
    // Where earlier versions put the elevated copy (<home>/norvane-core); removed wherever found.
    [[nodiscard]] QString legacyElevatedPath() const;
    // The privileged helper beside the packaged core.
    [[nodiscard]] QString helperBinaryPath() const;
    // Whether the marker names the packaged executable's current modification time.
    [[nodiscard]] bool elevatedUpToDate() const;
    // What is wrong with the elevated copy, or an empty text when it is one to trust: a root-owned
    // set-user-id regular file whose content is the packaged core's, in a directory that only root
    // can change.
    [[nodiscard]] QString elevatedCopyProblem() const;
    // The process this manager started last; 0 when none is kept.
    [[nodiscard]] qint64 processId() const { return m_pid; }

    QCoro::Task<bool> start() override;
    QCoro::Task<bool> startDirect() override;
    QCoro::Task<bool> stop() override;
    QCoro::Task<bool> isReady() override;
    QCoro::Task<bool> setup() override;
    QCoro::Task<> uninstall() override;
    // Whether tunDevicePath exists: without the tun module there is nothing to elevate for.
    [[nodiscard]] bool tunDeviceAvailable() const override;

    // The device TUN mode opens; tests point it elsewhere.
    QString tunDevicePath = QStringLiteral("/dev/net/tun");

    // pkexec running the helper with "install" or "remove" and the home as separate arguments; no
    // shell is involved, so no path can change the command that runs as root.
    [[nodiscard]] static CommandLine defaultElevationCommand(const QString &helperPath, const QString &homePath);
    [[nodiscard]] static CommandLine defaultRemovalCommand(const QString &helperPath, const QString &homePath);

    // The privileged steps of setup and uninstall; tests simulate accepted, refused or cancelled prompts.
    std::function<CommandLine(const QString &helperPath, const QString &homePath)> elevationCommand =
        &defaultElevationCommand;
    std::function<CommandLine(const QString &helperPath, const QString &homePath)> removalCommand =
        &defaultRemovalCommand;

    // A running service process of this home, as far as /proc shows it.
    struct HomeService
    {
        qint64 pid = 0;
        // The kernel's start time of the process (clock ticks after boot): a later check that
        // finds another value sees a new process under a reused id.
        quint64 startTime = 0;
    };
    // <home>/command.sock.lock, where the running service records its process id.
    [[nodiscard]] QString lockPath() const;
    // The process that pid names, when it runs the service executable ("norvane-core", whichever
    // copy) with "ipc --home <this home>" for the user running the app; nullopt for anything else
    // (another home's service, an unrelated process, a zombie, another user's process).
    [[nodiscard]] std::optional<HomeService> homeService(qint64 pid) const;
    // The service that the lock file names, checked by homeService().
    [[nodiscard]] std::optional<HomeService> lockedService() const;

    // pkexec's exit codes when the prompt was dismissed, and when the rights were not granted.
    static constexpr int promptDismissed = 126;
    static constexpr int notAuthorized = 127;

    // Runs a program to completion without a shell. A program that cannot start gives exit code -1
    // and the reason as its error output.
    static QCoro::Task<ProcessResult> runToCompletion(CommandLine command);
    // The packaged executable's modification time in whole milliseconds; throws IoError.
    [[nodiscard]] qint64 packagedModifiedMs() const;

private:
    // Starts path with "ipc --home <home>", detached, in workingDirectory when given; throws IoError.
    void startDetached(const QString &path, const QString &workingDirectory = {});
    // Removes the marker, a copy in the old place and whatever of the elevated copy this process may
    // remove (all of it when it is the user's own; nothing of root's). Returns whether a root-owned
    // copy is left. Throws IoError.
    bool removeUnprivileged();
    // Whether the kept process id still belongs to the executable this manager started (a dead
    // service's id can be reused by an unrelated process, which must not get the signal).
    [[nodiscard]] bool keptProcessIsOurs() const;
    // Signals a checked service again only when its id still names the same process.
    bool signalService(const HomeService &service, int signal) const;

    qint64 m_pid = 0;
    QString m_pidProgram;
};

} // namespace norvane
