/*
 * Gives QML the start-up flag, the start-up error and the theme mode by reading whichever
 * observables the bridge is bound to, with its own fallback observables behind them. Each bind
 * stores the source, reconnects the source's change signal to the matching notify signal, and
 * emits that signal once so QML re-reads.
 */
#include "ui/appstatebridge.h"
#include "ui/screenmodels.h"

#include <QCoreApplication>
#include <QQmlEngine>

namespace norvane {

AppStateBridge::AppStateBridge(QObject *parent)
    : QObject(parent)
{
    // Bound to the fallbacks from the start, so reads always have a source before bindUiToApp
    // runs.
    bindAppReady(fallbackAppReady);
    bindInitError(fallbackInitError);
    bindThemeMode(fallbackThemeMode, [](const QString &mode) { return mode; });
}

AppStateBridge::~AppStateBridge()
{
    // The fallback values die with the bridge; nobody may hear about it while it is half gone.
    blockSignals(true);
    disconnect(m_appReadyConnection);
    disconnect(m_themeModeConnection);
    disconnect(m_initErrorConnection);
}

AppStateBridge *AppStateBridge::create(QQmlEngine *engine, QJSEngine *)
{
    return ScreenModels::singletonFor(engine, &ScreenModels::bridge);
}

Observable<bool> &AppStateBridge::appReadySource() const
{
    // While the guard is set, the bound source is read; otherwise the fallback answers.
    return m_appReadyGuard ? *m_appReady : const_cast<Observable<bool> &>(fallbackAppReady);
}

Observable<std::optional<QString>> &AppStateBridge::initErrorSource() const
{
    return m_initErrorGuard ? *m_initError : const_cast<Observable<std::optional<QString>> &>(fallbackInitError);
}

bool AppStateBridge::appReady() const
{
    return appReadySource().peek();
}

QString AppStateBridge::themeMode() const
{
    // A theme source without a reader, or no source at all, falls back to the bridge's own value.
    if (!m_themeModeSource || !m_themeModeRead)
        return fallbackThemeMode.peek();
    return m_themeModeRead();
}

QString AppStateBridge::initError() const
{
    return initErrorSource().peek().value_or(QString());
}

bool AppStateBridge::hasInitError() const
{
    return initErrorSource().peek().has_value();
}

void AppStateBridge::setInitError(std::optional<QString> error)
{
    // Writes to whichever source is current, the fallback included.
    initErrorSource().set(std::move(error));
}

void AppStateBridge::bindAppReady(Observable<bool> &source)
{
    m_appReady = &source;
    m_appReadyGuard = &source;
    rebind(m_appReadyConnection, &source, &AppStateBridge::appReadyChanged);
}

void AppStateBridge::bindInitError(Observable<std::optional<QString>> &source)
{
    m_initError = &source;
    m_initErrorGuard = &source;
    rebind(m_initErrorConnection, &source, &AppStateBridge::initErrorChanged);
}

void AppStateBridge::rebind(QMetaObject::Connection &connection, ObservableBase *source,
                            void (AppStateBridge::*signal)())
{
    disconnect(connection);
    // The previous source is disconnected first, so only the newest source drives this signal.
    connection = connect(source, &ObservableBase::changed, this, signal);
    // When a source elsewhere goes away the fallback takes over, which QML must hear about too.
    if (source != &fallbackAppReady && source != &fallbackThemeMode && source != &fallbackInitError)
        connect(source, &QObject::destroyed, this, signal);
    // Emitted on every bind so QML reads the new source's value at once.
    Q_EMIT(this->*signal)();
}

} // namespace norvane
