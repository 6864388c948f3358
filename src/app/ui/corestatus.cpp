/*
 * Works out whether the core counts as disconnected: either the bridge holds a start-up error, or
 * the kernel state is "destroyed" or "created". disconnectedChanged is emitted only when that
 * answer flips. The state comes from a bound observable. reconnect clears the error, runs the
 * bound restart function and, on failure, puts a translated error back.
 */
#include "ui/corestatus.h"

#include <QCoreApplication>
#include <QQmlEngine>

#include "i18n/tr.h"
#include "ui/appstatebridge.h"
#include "ui/screenmodels.h"
#include "util/errors.h"

namespace norvane {

CoreStatus::CoreStatus(AppStateBridge &bridge, QObject *parent)
    : QObject(parent)
    , m_bridge(bridge)
{
    // Starts on the fallback with no restart function, so a reconnect before bind() fails with
    // "Not initialized".
    bind(fallbackKernelState, nullptr);
    connect(&bridge, &AppStateBridge::initErrorChanged, this, &CoreStatus::refresh);
}

CoreStatus *CoreStatus::create(QQmlEngine *engine, QJSEngine *)
{
    return ScreenModels::singletonFor(engine, &ScreenModels::coreStatus);
}

QString CoreStatus::kernelState() const
{
    // The guard turns null when the bound observable is destroyed; the fallback then answers.
    return m_kernelStateGuard ? m_kernelState->peek() : fallbackKernelState.peek();
}

bool CoreStatus::disconnected() const
{
    const QString state = kernelState();
    return m_bridge.hasInitError() || state == QLatin1String("destroyed") || state == QLatin1String("created");
}

void CoreStatus::bind(Observable<QString> &kernelState, RestartFn restart)
{
    m_kernelState = &kernelState;
    m_kernelStateGuard = &kernelState;
    m_restart = std::move(restart);
    disconnect(m_kernelStateConnection);
    m_kernelStateConnection = connect(&kernelState, &ObservableBase::changed, this, [this] {
        Q_EMIT kernelStateChanged();
        refresh();
    });
    Q_EMIT kernelStateChanged();
    refresh();
}

void CoreStatus::refresh()
{
    const bool now = disconnected();
    if (now == m_lastDisconnected)
        return;
    m_lastDisconnected = now;
    Q_EMIT disconnectedChanged();
}

QCoro::Task<> CoreStatus::reconnect(QPointer<QObject> indicator)
{
    // Records whether an indicator was given. A call without one always reports its error; one
    // whose indicator vanished during the restart does not.
    const bool hadIndicator = !indicator.isNull();
    m_bridge.setInitError(std::nullopt);
    try {
        if (!m_restart)
            throw StateError(QStringLiteral("Not initialized"));
        // A copy, so a bind() during the await cannot destroy the function that is still running.
        RestartFn restart = m_restart;
        co_await restart();
    } catch (const std::exception &e) {
        // The indicator that asked may have left the screen meanwhile; then nobody waits for the answer.
        if (!hadIndicator || indicator)
            m_bridge.setInitError(norvane::tr("core.connectionFailed", {{"error", userErrorText(e)}}));
    }
}

void CoreStatus::requestReconnect(QObject *indicator)
{
    // Started and left running: the controller serialises restarts, and the outcome shows through
    // the state and the error.
    [](CoreStatus *self, QPointer<QObject> who) -> QCoro::Task<> { co_await self->reconnect(who); }(this, indicator);
}

} // namespace norvane
