#include "core/servicemanager.h"

#include <QCoreApplication>
#include <QDir>
#include <QLocalSocket>
#include <QPointer>

#include <QCoroLocalSocket>

#include "core/linuxservicemanager.h"
#include "util/async.h"
#include "util/logfilewriter.h"

namespace norvane {

namespace {
constexpr qsizetype kSummaryLimit = 300;
}

ServiceManager::ServiceManager(QString homePath)
    : m_homePath(std::move(homePath))
{
}

ServiceManager::~ServiceManager()
{
    // Coroutines of this manager that are still suspended see the token expire and stop.
    m_alive.reset();
}

std::unique_ptr<ServiceManager> ServiceManager::create(const QString &homePath)
{
    return std::make_unique<LinuxServiceManager>(homePath);
}

QString ServiceManager::defaultIpcPath(const QString &homePath)
{
    return homePath + QStringLiteral("/command.sock");
}

QString ServiceManager::serviceBinaryPath()
{
    return QCoreApplication::applicationDirPath() + QLatin1Char('/') + QLatin1String(binaryName);
}

QString ServiceManager::packagedBinaryPath() const
{
    if (hostDir.isEmpty())
        return serviceBinaryPath();
    return QDir(hostDir).filePath(QLatin1String(binaryName));
}

QCoro::Task<bool> ServiceManager::isRunning()
{
    QLocalSocket socket;
    socket.connectToServer(ipcPath());
    // A Unix socket connects or fails at once in almost every case; only a full backlog leaves the
    // attempt pending, and QCoro's wait would sit out the whole limit after an immediate failure.
    if (socket.state() != QLocalSocket::ConnectedState && socket.state() != QLocalSocket::UnconnectedState) {
        std::weak_ptr<int> alive = m_alive;
        const bool ok = co_await qCoro(socket).waitForConnected(timings.probeLimit);
        if (alive.expired())
            co_return false;
        if (!ok) {
            socket.abort();
            co_return false;
        }
    }
    const bool connected = socket.state() == QLocalSocket::ConnectedState;
    socket.abort();
    co_return connected;
}

QCoro::Task<bool> ServiceManager::waitForIpcGone()
{
    std::weak_ptr<int> alive = m_alive;
    const int attempts = std::max(1, timings.pollAttempts);
    for (int i = 0; i < attempts; ++i) {
        const bool running = co_await isRunning();
        if (alive.expired())
            co_return false;
        if (!running)
            co_return true;
        if (i + 1 < attempts) {
            co_await sleepFor(timings.pollInterval);
            if (alive.expired())
                co_return false;
        }
    }
    co_return false;
}

void ServiceManager::logMsg(const QString &message, LogLevel level)
{
    appLog(QStringLiteral("service"), message, level);
}

QString ServiceManager::procSummary(const ProcessResult &result)
{
    QString text = result.standardOutput.trimmed();
    const QString err = result.standardError.trimmed();
    if (!err.isEmpty())
        text = err;
    if (text.isEmpty())
        return QStringLiteral("exit=") + QString::number(result.exitCode);
    // Counted in characters (code points), so a cut never splits a surrogate pair.
    const QList<uint> codePoints = text.toUcs4();
    if (codePoints.size() > kSummaryLimit)
        text = QString::fromUcs4(reinterpret_cast<const char32_t *>(codePoints.constData()), kSummaryLimit)
            + QStringLiteral("...");
    return QStringLiteral("exit=") + QString::number(result.exitCode) + QLatin1Char(' ') + text;
}

} // namespace norvane
