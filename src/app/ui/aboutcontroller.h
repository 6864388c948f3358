#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#ifndef Q_MOC_RUN
#include <QCoroTask>
#endif

// The About screen's state and actions: the release check of the version tile, the core's version,
// the log export, the removal of the elevated core and the logo's hidden game. Each About screen
// makes its own controller, so every visit starts afresh; work still running when the screen closes
// finishes in the background and its result is dropped.
namespace norvane {

class Completion;
class MessageBar;

class AboutController : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString checkState READ checkState NOTIFY checkStateChanged)
    Q_PROPERTY(QString currentVersion READ currentVersion CONSTANT)
    Q_PROPERTY(QString latestVersion READ latestVersion NOTIFY checkStateChanged)
    Q_PROPERTY(QString kernelVersion READ kernelVersion NOTIFY kernelVersionChanged)
    Q_PROPERTY(bool exporting READ exporting NOTIFY exportingChanged)
    Q_PROPERTY(bool uninstalling READ uninstalling NOTIFY uninstallingChanged)
    Q_PROPERTY(int tapCount READ tapCount NOTIFY tapCountChanged)
    Q_PROPERTY(QString website READ website CONSTANT)
    Q_PROPERTY(QString sourceRepository READ sourceRepository CONSTANT)
    Q_PROPERTY(QString coreRepository READ coreRepository CONSTANT)
public:
    // The version tile's states, in this order: "idle", "checking", "upToDate", "hasUpdate", "failed".
    enum class CheckState { idle, checking, upToDate, hasUpdate, failed };
    static constexpr int tapsToWin = 18;

    // What the screen reaches outside itself; tests replace these.
    struct Services
    {
        std::function<QCoro::Task<std::optional<QString>>()> checkForUpdate;
        std::function<QCoro::Task<QString>()> getVersion;
        std::function<QCoro::Task<>()> uninstallService;
        // Empty: the dialogs of the engine that made the controller (none outside QML: dismissed).
        std::function<QCoro::Task<int>(QString title, QString text, QStringList buttons)> ask;
        // Writes the bytes where the user chooses (suggesting a name); the chosen path, or none when
        // cancelled. Empty: the screen's own save dialog.
        std::function<QCoro::Task<std::optional<QString>>(QByteArray bytes, QString suggestedName)> saveFile;
        std::function<void(const QUrl &)> openUrl;
        std::function<QDateTime()> now;
        std::chrono::milliseconds tapWindow{6000};
        // Where a controller outside any QML engine posts its messages; none: they are dropped. One
        // made by QML posts to the message bar of its engine's screen models.
        MessageBar *messages = nullptr;
    };
    [[nodiscard]] static Services &services();
    // Back to the real services.
    static void resetServices();

    explicit AboutController(QObject *parent = nullptr);
    ~AboutController() override;

    [[nodiscard]] QString checkState() const;
    [[nodiscard]] CheckState state() const { return m_state; }
    [[nodiscard]] QString currentVersion() const { return m_currentVersion; }
    [[nodiscard]] QString latestVersion() const { return m_latestVersion; }
    [[nodiscard]] QString kernelVersion() const { return m_kernelVersion; }
    [[nodiscard]] bool exporting() const { return m_exporting; }
    [[nodiscard]] bool uninstalling() const { return m_uninstalling; }
    [[nodiscard]] int tapCount() const { return m_tapCount; }
    [[nodiscard]] QString website() const;
    [[nodiscard]] QString sourceRepository() const;
    [[nodiscard]] QString coreRepository() const;

    // "norvane-YYYYMMDD-HHMMSS.log" for a local time.
    [[nodiscard]] static QString exportFileName(const QDateTime &localTime);
    // Where the save dialog opens: the documents folder, made when it is missing, else `home`.
    [[nodiscard]] static QString exportFolder(const QString &documents, const QString &home);
    // The same for this user's folders, as a URL for the dialog.
    Q_INVOKABLE QUrl exportFolderUrl() const;

    // Starts a release check unless one is running.
    Q_INVOKABLE void check();
    // Asks the core for its version (the screen does so once when it opens).
    Q_INVOKABLE void loadKernelVersion();
    // Exports the log through the save dialog unless an export is running.
    Q_INVOKABLE void exportLog();
    // Asks for confirmation, then removes the elevated core, unless a removal is running.
    Q_INVOKABLE void uninstall();
    // One tap on the logo: "none", "light" (a light tick from the third tap on) or "found" (the
    // eighteenth tap within the window: the logo shakes and a message says so).
    Q_INVOKABLE QString logoTap();
    Q_INVOKABLE void openUrl(const QString &url);

    // The screen's save dialog answers a saveRequested().
    Q_INVOKABLE void saveChosen(const QUrl &file);
    Q_INVOKABLE void saveCancelled();

    // The operations themselves, for tests that wait for them.
    QCoro::Task<> runCheck();
    QCoro::Task<> runExport();
    QCoro::Task<> runUninstall();

Q_SIGNALS:
    void checkStateChanged();
    void kernelVersionChanged();
    void exportingChanged();
    void uninstallingChanged();
    void tapCountChanged();
    // The logo's game was won: shake it.
    void shake();
    // The screen opens its save dialog with this name and answers with saveChosen/saveCancelled.
    void saveRequested(const QString &suggestedName);

private:
    struct PendingSave;
    // The message bar of the engine that made this controller, else the one the services name.
    [[nodiscard]] MessageBar *messageBar();
    // A question through the services' ask, else the dialogs of the engine that made this controller.
    QCoro::Task<int> ask(QString title, QString text, QStringList buttons);
    void setState(CheckState state);
    void setExporting(bool busy);
    void setUninstalling(bool busy);
    QCoro::Task<std::optional<QString>> saveWithDialog(QByteArray bytes, QString suggestedName);

    CheckState m_state = CheckState::idle;
    QString m_currentVersion;
    QString m_latestVersion;
    QString m_kernelVersion;
    bool m_exporting = false;
    bool m_uninstalling = false;
    int m_tapCount = 0;
    QTimer m_tapTimer;
    std::shared_ptr<PendingSave> m_pendingSave;
    // Lets coroutines that outlive this object find out that it is gone.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace norvane
