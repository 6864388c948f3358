#pragma once

#include <memory>
#include <optional>

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>

#include "domain/singboxconfig.h"
#include "util/async.h"
#include "util/observable.h"

// Makes the core run the selected profile: reads the profile file, merges it with the app's
// settings, has the core check the result and starts it, and falls back to the last configuration
// the core accepted when a switch fails. Activations run strictly one after another; a request
// made while the core is still starting is deferred until it runs; a core that already runs when
// the app starts is adopted instead of restarted. The configuration last started with TUN on is
// kept in cache-tun.json for readers outside the app.
//
// After an activation fails, the core keeps running what it ran (or is rolled back to it), so the
// core settings and the selection it was made from are put back too, on screen and in the files:
// a port that could not be opened or a profile that could not start never stays shown, or saved
// for the next start, as if it were in effect.
namespace norvane {

class AppState;
class CoreConfig;
class LibCore;

class CoreReload : public QObject
{
    Q_OBJECT
public:
    CoreReload(LibCore &core, AppState &app, CoreConfig &config, QObject *parent = nullptr);
    ~CoreReload() override;

    // Activates the selected profile now. True: the core runs it (or will, after a deferral), or
    // nothing is selected. False: refused or failed, with the reason in profileError.
    QCoro::Task<bool> asyncProfile();
    // Activates one profile file after every earlier activation has finished.
    QCoro::Task<bool> activateProfile(QString path);
    // Replays a deferred activation; the controller calls it whenever the core enters "running".
    void flushPendingReload();
    // Hooks the controller's running callback and activates the profile whenever the selection
    // changes to an existing file.
    void startWatchingSelectedFile();

    void recordMergedConfig(const QString &text);
    // Writes cache-tun.json; a failure is logged.
    static void writeTunConfigCache(const QString &text);

    // The selection as a path: absolute paths as they are, bare names inside the profiles directory.
    [[nodiscard]] static QString resolveSelectedPath(const QString &selection);

    [[nodiscard]] std::optional<QString> pendingReload() const { return m_pendingReload; }
    [[nodiscard]] bool activationInFlight() const { return bool(m_inFlight); }
    // Completes once no activation is running or waiting its turn.
    QCoro::Task<> settled();

    // The core settings and the selection that the configuration in effect was made from; nullopt
    // until one was started or adopted.
    struct InEffect
    {
        SingboxConfig settings;
        std::optional<QString> selection;
    };
    [[nodiscard]] const std::optional<InEffect> &inEffect() const { return m_inEffect; }

private:
    QCoro::Task<bool> doActivateProfile(QString path);
    QCoro::Task<> rollBack(QString failedConfig);
    // The attempt failed: each setting the attempt changed, and the selection, go back to what is
    // in effect, unless the user changed them again meanwhile (a later activation decides those).
    void restoreInEffect(const InEffect &attempt);

    LibCore &m_core;
    AppState &m_app;
    CoreConfig &m_config;
    std::shared_ptr<Completion> m_inFlight;
    std::optional<QString> m_pendingReload;
    QPointer<Effect> m_selectionWatcher;
    std::optional<InEffect> m_inEffect;
    // Set while restoreInEffect puts the selection back: the profile it names is running already.
    bool m_restoringSelection = false;
};

} // namespace norvane
