#pragma once

#include <csignal>

#include <sys/types.h>

#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

#include "asynctest.h"
#include "core/linuxservicemanager.h"
#include "processes.h"

// A temporary "application package" holding the fake service executable under the name the service
// manager looks for, plus helpers to see and end the processes that tests start from it. Processes
// are only ever signalled by the ids they wrote themselves, after checking that the id still runs
// the fake with this test's home directory.
namespace testing_support {

class FakeServicePackage
{
public:
    explicit FakeServicePackage(QString homePath)
        : m_home(std::move(homePath))
    {
        QFile::copy(QStringLiteral(NORVANE_FAKE_SERVICE_BINARY), binaryPath());
        QFile::setPermissions(binaryPath(), QFile::permissions(binaryPath()) | QFile::ExeOwner);
#ifdef NORVANE_ELEVATE_BINARY
        // The real privileged helper, which copies this package's core.
        QFile::copy(QStringLiteral(NORVANE_ELEVATE_BINARY), helperPath());
#endif
    }
    ~FakeServicePackage()
    {
        killAll();
    }

    [[nodiscard]] QString dir() const
    {
        return m_dir.path();
    }
    [[nodiscard]] QString binaryPath() const
    {
        return m_dir.filePath(QStringLiteral("norvane-core"));
    }
    [[nodiscard]] QString helperPath() const
    {
        return m_dir.filePath(QStringLiteral("norvane-elevate"));
    }

    // A manager for the home that starts this package's copy, with short waits.
    [[nodiscard]] std::unique_ptr<norvane::LinuxServiceManager> makeManager() const
    {
        auto m = std::make_unique<norvane::LinuxServiceManager>(m_home);
        configure(*m);
        return m;
    }
    void configure(norvane::LinuxServiceManager &m) const
    {
        m.hostDir = dir();
        m.timings.probeLimit = std::chrono::milliseconds(500);
        m.timings.pollInterval = std::chrono::milliseconds(20);
        m.timings.pollAttempts = 20;
    }

    struct Started
    {
        qint64 pid = 0;
        QStringList argv;
    };
    // Every start the fake recorded in the home, oldest first.
    [[nodiscard]] QList<Started> started() const
    {
        QList<Started> out;
        QFile f(m_home + QStringLiteral("/fake-service.log"));
        if (!f.open(QIODevice::ReadOnly))
            return out;
        for (const QByteArray &line : f.readAll().split('\n')) {
            if (line.isEmpty())
                continue;
            QStringList parts = QString::fromLocal8Bit(line).split(QLatin1Char(' '));
            Started s;
            s.pid = parts.takeFirst().toLongLong();
            s.argv = parts;
            out.append(s);
        }
        return out;
    }

    // Whether pid is a live (not zombie) fake service of this home.
    [[nodiscard]] bool isOurLiveService(qint64 pid) const
    {
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (!cmdline.open(QIODevice::ReadOnly))
            return false;
        const QList<QByteArray> args = cmdline.readAll().split('\0');
        if (args.size() < 4 || !args[0].endsWith("norvane-core") || args[3] != QFile::encodeName(m_home))
            return false;
        return processRuns(pid);
    }
    bool signal(qint64 pid, int sig) const
    {
        return isOurLiveService(pid) && ::kill(pid_t(pid), sig) == 0;
    }
    [[nodiscard]] bool waitGone(qint64 pid, std::chrono::milliseconds limit = std::chrono::seconds(5)) const
    {
        return waitUntil([&] { return !isOurLiveService(pid); }, limit);
    }
    void killAll() const
    {
        for (const Started &s : started())
            signal(s.pid, SIGKILL); // ends a stopped process too
    }

private:
    QString m_home;
    QTemporaryDir m_dir;
};

} // namespace testing_support
