/*
 * Drives the About screen. Each action (release check, core version, log export, removal of the
 * elevated core) starts a coroutine that sets a state or busy flag, awaits a call through the
 * replaceable Services table, then updates properties and posts to the message bar. Every
 * coroutine copies the shared m_alive flag before its first await and stops after an await once
 * the destructor has cleared it. The log's save dialog is a handshake: saveRequested opens it in
 * QML, and saveChosen or saveCancelled completes the PendingSave that saveWithDialog waits on.
 */
#include "ui/aboutcontroller.h"

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QQmlEngine>
#include <QSaveFile>
#include <QStandardPaths>

#include "i18n/tr.h"
#include "services/defaults.h"
#include "services/updatechecker.h"
#include "ui/dialogs.h"
#include "ui/messagebar.h"
#include "ui/screenmodels.h"
#include "util/async.h"
#include "util/errors.h"
#include "util/logfilewriter.h"

namespace norvane {

namespace {

// The co_return makes each throwing lambda a coroutine, so the error reaches whoever awaits the
// task rather than escaping from the call itself. ask, saveFile and messages stay empty, so the
// engine's dialogs, the screen's save dialog and the engine's message bar are used.
AboutController::Services realServices()
{
    // The release check and the core's calls are the app's to give (App does); until then they fail.
    AboutController::Services s;
    s.checkForUpdate = []() -> QCoro::Task<std::optional<QString>> {
        throw StateError(QStringLiteral("no release check"));
        co_return std::nullopt;
    };
    s.getVersion = []() -> QCoro::Task<QString> {
        throw StateError(QStringLiteral("no core"));
        co_return QString();
    };
    s.uninstallService = []() -> QCoro::Task<> {
        throw StateError(QStringLiteral("no core"));
        co_return;
    };
    s.openUrl = [](const QUrl &url) { QDesktopServices::openUrl(url); };
    s.now = [] { return QDateTime::currentDateTime(); };
    return s;
}

} // namespace

// The one save dialog an export waits on: path stays empty on cancel, and completing done resumes
// saveWithDialog.
struct AboutController::PendingSave
{
    std::optional<QString> path;
    Completion done;
};

AboutController::Services &AboutController::services()
{
    // One table for the whole process, built on first use; tests assign to it, and resetServices
    // restores it.
    static Services s = realServices();
    return s;
}

void AboutController::resetServices()
{
    services() = realServices();
}

AboutController::AboutController(QObject *parent)
    : QObject(parent)
    , m_currentVersion(Defaults::version())
{
    m_tapTimer.setSingleShot(true);
    // The single-shot timer runs from the first tap; when it fires, the streak is lost and the
    // count returns to zero.
    connect(&m_tapTimer, &QTimer::timeout, this, [this] {
        m_tapCount = 0;
        Q_EMIT tapCountChanged();
    });
}

// The flag is cleared before the pending save is completed, so the resumed saveWithDialog sees the
// controller gone and returns nothing without touching it.
AboutController::~AboutController()
{
    *m_alive = false;
    // A save dialog that is still open can no longer be answered.
    if (m_pendingSave)
        m_pendingSave->done.complete();
}

QString AboutController::checkState() const
{
    switch (m_state) {
    case CheckState::idle: return QStringLiteral("idle");
    case CheckState::checking: return QStringLiteral("checking");
    case CheckState::upToDate: return QStringLiteral("upToDate");
    case CheckState::hasUpdate: return QStringLiteral("hasUpdate");
    case CheckState::failed: return QStringLiteral("failed");
    }
    // Reached only for a value outside the enum.
    return QStringLiteral("idle");
}

QString AboutController::website() const
{
    return QString::fromLatin1(ProjectLinks::website);
}

QString AboutController::sourceRepository() const
{
    return QString::fromLatin1(ProjectLinks::sourceRepository);
}

QString AboutController::coreRepository() const
{
    return QString::fromLatin1(ProjectLinks::coreRepository);
}

QString AboutController::exportFileName(const QDateTime &localTime)
{
    const QDate d = localTime.date();
    const QTime t = localTime.time();
    // Each field but the year is zero-padded to two digits, so month 3 and 9:05:03 give "03" and
    // "090503".
    return QStringLiteral("norvane-%1%2%3-%4%5%6.log")
        .arg(d.year())
        .arg(d.month(), 2, 10, QLatin1Char('0'))
        .arg(d.day(), 2, 10, QLatin1Char('0'))
        .arg(t.hour(), 2, 10, QLatin1Char('0'))
        .arg(t.minute(), 2, 10, QLatin1Char('0'))
        .arg(t.second(), 2, 10, QLatin1Char('0'));
}

void AboutController::setState(CheckState state)
{
    if (m_state == state)
        return;
    m_state = state;
    Q_EMIT checkStateChanged();
}

void AboutController::setExporting(bool busy)
{
    if (m_exporting == busy)
        return;
    m_exporting = busy;
    Q_EMIT exportingChanged();
}

void AboutController::setUninstalling(bool busy)
{
    if (m_uninstalling == busy)
        return;
    m_uninstalling = busy;
    Q_EMIT uninstallingChanged();
}

void AboutController::check()
{
    // runCheck repeats the guard, so tests that call it directly get the same one-at-a-time rule;
    // the task is not awaited here.
    if (m_state != CheckState::checking) [[maybe_unused]]
        auto t = runCheck();
}

QCoro::Task<> AboutController::runCheck()
{
    if (m_state == CheckState::checking)
        co_return;
    // Copied before the first await, because after it the controller may already be destroyed.
    const std::shared_ptr<bool> alive = m_alive;
    setState(CheckState::checking);
    std::optional<QString> latest;
    bool failed = false;
    try {
        latest = co_await services().checkForUpdate();
    } catch (const std::exception &) {
        failed = true; // logged by the check; the tile's icon says it
    }
    // A result that arrives after the screen has closed is dropped.
    if (!*alive)
        co_return;
    if (failed) {
        setState(CheckState::failed);
        co_return;
    }
    // No version from the check means there is no newer release.
    if (!latest) {
        setState(CheckState::upToDate);
        co_return;
    }
    m_latestVersion = *latest;
    setState(CheckState::hasUpdate);
    // Button 1 is the download button; 0 and the -1 of an unanswered question only close.
    const int choice = co_await ask(
        norvane::tr("about.newVersionFound"),
        norvane::tr("about.versionInfo", {{"current", m_currentVersion}, {"latest", *latest}}),
        {norvane::tr("about.ignore"), norvane::tr("about.goDownload")});
    // "Ignore" only closes: remembering a version belongs to the start-up check.
    if (choice == 1 && services().openUrl)
        services().openUrl(QUrl(QString::fromLatin1(ProjectLinks::latestReleasePage)));
}

void AboutController::loadKernelVersion()
{
    const std::shared_ptr<bool> alive = m_alive;
    // self and alive are passed as parameters, not captured. A coroutine frame keeps copies of its
    // parameters, while the temporary lambda and its captures are gone once the first await
    // suspends.
    [[maybe_unused]] auto t = [](AboutController *self, std::shared_ptr<bool> alive) -> QCoro::Task<> {
        QString version;
        try {
            version = co_await services().getVersion();
        } catch (const std::exception &) {
            // A failed call shows "-" in the tile.
            version = QStringLiteral("-");
        }
        if (!*alive)
            co_return;
        // An empty answer leaves the tile at "Loading...".
        if (self->m_kernelVersion != version) {
            self->m_kernelVersion = version;
            Q_EMIT self->kernelVersionChanged();
        }
    }(this, alive);
}

void AboutController::exportLog()
{
    if (!m_exporting) [[maybe_unused]]
        auto t = runExport();
}

QCoro::Task<> AboutController::runExport()
{
    if (m_exporting)
        co_return;
    const std::shared_ptr<bool> alive = m_alive;
    setExporting(true);
    QString message;
    try {
        LogFileWriter *writer = LogFileWriter::instance();
        // A missing writer and a missing log file each give a message instead of a save dialog.
        if (!writer || writer->path().isEmpty()) {
            message = norvane::tr("about.logNotInitialized");
        } else if (!QFileInfo::exists(writer->path())) {
            message = norvane::tr("about.logFileNotExist");
        } else {
            const QByteArray bytes = (co_await LogFileWriter::exportBundle()).toUtf8();
            if (!*alive)
                co_return;
            // The clock comes from the services when one is set, so tests get a fixed name.
            const QString name = exportFileName(services().now ? services().now() : QDateTime::currentDateTime());
            std::optional<QString> saved;
            if (services().saveFile)
                saved = co_await services().saveFile(bytes, name);
            else
                saved = co_await saveWithDialog(bytes, name);
            if (!*alive)
                co_return;
            // A cancelled save gives no path, and so no message.
            if (saved)
                message = norvane::tr("about.logSavedTo", {{"path", QDir::toNativeSeparators(*saved)}});
        }
    } catch (const std::exception &e) {
        // Errors from the bundle, the save dialog or the write all land here: the log gets the
        // full text, and the user gets userErrorText.
        appLog(QStringLiteral("export"), QStringLiteral("export log failed: ") + errorText(e), LogLevel::error);
        message = norvane::tr("about.exportFailedBecause", {{"error", userErrorText(e)}});
    }
    // If the controller died during an await, it returns without touching the controller.
    if (!*alive)
        co_return;
    // Queued behind any message on screen, unlike the other tiles' messages.
    if (!message.isEmpty())
        if (MessageBar *messages = messageBar())
            messages->enqueue(message);
    setExporting(false);
}

QCoro::Task<int> AboutController::ask(QString title, QString text, QStringList buttons)
{
    // The services' ask takes precedence over the engine's dialogs.
    if (services().ask)
        co_return co_await services().ask(std::move(title), std::move(text), std::move(buttons));
    QPointer<Dialogs> dialogs;
    if (QQmlEngine *engine = qmlEngine(this))
        dialogs = &ScreenModels::forEngine(*engine).dialogs;
    // Without an engine there is nobody to answer, so the result is -1, which every caller treats
    // as declining.
    if (!dialogs)
        co_return -1;
    co_return co_await dialogs->ask(std::move(title), std::move(text), std::move(buttons));
}

MessageBar *AboutController::messageBar()
{
    // A controller made by QML always posts to its engine's bar; services().messages serves only
    // controllers outside an engine and may be null.
    if (QQmlEngine *engine = qmlEngine(this))
        return &ScreenModels::forEngine(*engine).messages;
    return services().messages;
}

QString AboutController::exportFolder(const QString &documents, const QString &home)
{
    // Documents is used only when the path is not empty, the folder exists or can be made, and it
    // is writable; otherwise home is used.
    if (!documents.isEmpty() && QDir().mkpath(documents) && QFileInfo(documents).isWritable())
        return documents;
    return home;
}

QUrl AboutController::exportFolderUrl() const
{
    return QUrl::fromLocalFile(
        exportFolder(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation), QDir::homePath()));
}

QCoro::Task<std::optional<QString>> AboutController::saveWithDialog(QByteArray bytes, QString suggestedName)
{
    const std::shared_ptr<bool> alive = m_alive;
    // Shared between this coroutine and m_pendingSave, so the answer survives saveChosen clearing
    // the member.
    auto pending = std::make_shared<PendingSave>();
    m_pendingSave = pending;
    Q_EMIT saveRequested(suggestedName);
    co_await pending->done;
    // A cancel, an empty choice or the controller's destruction all end here without writing.
    if (!*alive || !pending->path)
        co_return std::nullopt;
    m_pendingSave.reset();
    const QString path = *pending->path;
    // QSaveFile writes to a temporary file and replaces the target only on commit, so a failed
    // export leaves an existing file untouched.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw IoError(norvane::tr("about.cannotWrite",
                                  {{"path", QDir::toNativeSeparators(path)}, {"reason", file.errorString()}}));
    file.write(bytes);
    if (!file.commit())
        throw IoError(norvane::tr("about.cannotWrite",
                                  {{"path", QDir::toNativeSeparators(path)}, {"reason", file.errorString()}}));
    co_return path;
}

void AboutController::saveChosen(const QUrl &file)
{
    if (!m_pendingSave)
        return;
    // A non-local URL is kept in its text form; an empty path leaves the pending path unset, which
    // counts as a cancel.
    const QString path = file.isLocalFile() ? file.toLocalFile() : file.toString();
    if (!path.isEmpty())
        m_pendingSave->path = path;
    // The member is cleared before completing, so whatever resumes finds no pending save and a
    // second answer is ignored.
    const auto pending = std::exchange(m_pendingSave, nullptr);
    pending->done.complete();
}

void AboutController::saveCancelled()
{
    if (const auto pending = std::exchange(m_pendingSave, nullptr))
        pending->done.complete();
}

void AboutController::uninstall()
{
    if (!m_uninstalling) [[maybe_unused]]
        auto t = runUninstall();
}

QCoro::Task<> AboutController::runUninstall()
{
    if (m_uninstalling)
        co_return;
    const std::shared_ptr<bool> alive = m_alive;
    // The question comes before the busy flag is set, so a second uninstall can open a dialog
    // meanwhile; the check after it keeps only one removal running.
    const int choice = co_await ask(norvane::tr("about.removeElevationConfirm"),
                                    norvane::tr("about.removeElevationDesc"),
                                    {norvane::tr("dialogs.cancel"), norvane::tr("dialogs.confirm")});
    if (choice != 1 || !*alive || m_uninstalling)
        co_return;
    setUninstalling(true);
    QString failure;
    bool failed = false;
    try {
        co_await services().uninstallService();
    } catch (const std::exception &e) {
        failed = true;
        failure = errorText(e);
    }
    // The failure is logged even when the screen has since closed.
    if (failed)
        appLog(QStringLiteral("service"), QStringLiteral("uninstallServiceAndRestart failed: ") + failure,
               LogLevel::error);
    if (!*alive)
        co_return;
    // Posted with replace rather than queued behind other messages.
    if (MessageBar *messages = messageBar())
        messages->replace(failed ? norvane::tr("about.operationFailed") : norvane::tr("about.elevationRemoved"));
    setUninstalling(false);
}

QString AboutController::logoTap()
{
    ++m_tapCount;
    // Only the first tap of a streak starts the window, so all 18 taps must fall within tapWindow
    // (6000 ms by default) of the first one.
    if (m_tapCount == 1)
        m_tapTimer.start(services().tapWindow);
    QString feedback = QStringLiteral("none");
    // Taps 1 and 2 give "none", taps 3 to 17 give "light", and tap 18 gives "found" and starts a
    // fresh streak.
    if (m_tapCount >= tapsToWin) {
        m_tapCount = 0;
        m_tapTimer.stop();
        Q_EMIT shake();
        if (MessageBar *messages = messageBar())
            messages->replace(norvane::tr("about.easterEgg"), 2000);
        feedback = QStringLiteral("found");
    } else if (m_tapCount >= 3) {
        feedback = QStringLiteral("light");
    }
    Q_EMIT tapCountChanged();
    return feedback;
}

void AboutController::openUrl(const QString &url)
{
    // With no opener set, the link is ignored.
    if (services().openUrl)
        services().openUrl(QUrl(url));
}

} // namespace norvane
