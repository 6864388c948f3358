#pragma once

#include <chrono>
#include <memory>

#include <QCoroTask>
#include <QString>
#include <QStringList>

#include "domain/enums.h"

// Finds, installs, elevates, starts, probes and stops the core service executable. Two copies
// matter: the packaged one next to the host executable, which runs with the user's rights, and the
// elevated copy in the home directory (owned by root, set-user-id), which the core needs for TUN.
// The common parts live here; the platform's manager derives from it. Every operation reports
// failure through its result and a log line in category "service", never by throwing.
namespace norvane {

// A child process that ran to completion.
struct ProcessResult
{
    int exitCode = 0;
    QString standardOutput;
    QString standardError;
};

// A program with its arguments, run without a shell.
struct CommandLine
{
    QString program;
    QStringList arguments;
};

class ServiceManager
{
public:
    // Why the last setup() gave false, so that the user can be told what to do.
    enum class ElevationFailure {
        None,
        // The user dismissed the administrator prompt.
        Cancelled,
        // The prompt was answered, but the rights were not granted.
        NotAuthorized,
        // There is no program to ask for the rights with (pkexec).
        NoPrompt,
        // Anything else (the copy could not be made or checked); the log says what.
        Failed,
    };

    // How long the socket probe and the wait for shutdown take; tests shorten them.
    struct Timings
    {
        std::chrono::milliseconds probeLimit{1000};
        std::chrono::milliseconds pollInterval{500};
        int pollAttempts = 20;
    };

    static constexpr const char *binaryName = "norvane-core";

    explicit ServiceManager(QString homePath);
    virtual ~ServiceManager();
    ServiceManager(const ServiceManager &) = delete;
    ServiceManager &operator=(const ServiceManager &) = delete;

    // The platform's manager for a home directory.
    [[nodiscard]] static std::unique_ptr<ServiceManager> create(const QString &homePath);
    // The service's socket for a home directory: <home>/command.sock.
    [[nodiscard]] static QString defaultIpcPath(const QString &homePath);
    // The packaged executable next to the running host executable.
    [[nodiscard]] static QString serviceBinaryPath();

    [[nodiscard]] QString homePath() const { return m_homePath; }
    [[nodiscard]] QString ipcPath() const { return defaultIpcPath(m_homePath); }
    // The packaged executable this manager starts: in hostDir when set, else serviceBinaryPath().
    [[nodiscard]] QString packagedBinaryPath() const;

    // Starts the preferred copy (an up-to-date elevated copy, else the packaged one), detached.
    virtual QCoro::Task<bool> start() = 0;
    // Starts the packaged copy, detached; it has no root rights, so TUN is not available.
    virtual QCoro::Task<bool> startDirect() = 0;
    // Ends the service and waits until its socket is gone; always true.
    virtual QCoro::Task<bool> stop() = 0;
    // Whether an up-to-date elevated copy with the set-user-id bit exists.
    virtual QCoro::Task<bool> isReady() = 0;
    // Installs the elevated copy; asks for the administrator password.
    virtual QCoro::Task<bool> setup() = 0;
    // Removes the elevated copy and its marker.
    virtual QCoro::Task<> uninstall() = 0;
    [[nodiscard]] ElevationFailure lastElevationFailure() const { return m_elevationFailure; }
    // Whether this system can make the virtual network device TUN mode needs at all.
    [[nodiscard]] virtual bool tunDeviceAvailable() const { return true; }

    // Whether the socket accepts a connection within the probe limit.
    virtual QCoro::Task<bool> isRunning();
    // Whether the socket stopped accepting connections within the polling limit.
    QCoro::Task<bool> waitForIpcGone();

    static void logMsg(const QString &message, LogLevel level = LogLevel::info);
    // "exit=<code>" and the trimmed error output (or else standard output), cut at 300 characters.
    [[nodiscard]] static QString procSummary(const ProcessResult &result);

    Timings timings;
    // The directory that holds the packaged executable; empty: the host executable's own directory.
    QString hostDir;

protected:
    QString m_homePath;
    ElevationFailure m_elevationFailure = ElevationFailure::None;
    // Expires when the manager is destroyed, so suspended coroutines never touch a dead manager.
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);
};

} // namespace norvane
