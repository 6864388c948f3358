#pragma once

#include <functional>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#ifndef Q_MOC_RUN
#include <QCoroTask>
#endif

#include "util/observable.h"

class QQmlEngine;
class QJSEngine;

// The core's state as the app bar's indicator shows it, and the reconnect/restart it offers.
//
// The state is the core controller's `kernelState`; the core counts as disconnected when a start-up
// or connection error is pending, or when the state is "destroyed" or "created". Reconnecting clears
// the error, restarts the core through the controller and, when that fails, posts the failure as the
// error again (the Home screen shows it as a banner; no dialog is raised).
namespace norvane {

class AppStateBridge;

class CoreStatus : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QString kernelState READ kernelState NOTIFY kernelStateChanged)
    Q_PROPERTY(bool disconnected READ disconnected NOTIFY disconnectedChanged)
public:
    using RestartFn = std::function<QCoro::Task<>()>;

    // Counts a start-up error that `bridge` holds as disconnected.
    CoreStatus(AppStateBridge &bridge, QObject *parent);

    // The status of the screen models given to the engine (ScreenModels).
    static CoreStatus *create(QQmlEngine *engine, QJSEngine *);

    [[nodiscard]] QString kernelState() const;
    [[nodiscard]] bool disconnected() const;

    // Points the status at the controller's state and its restart operation.
    void bind(Observable<QString> &kernelState, RestartFn restart);

    // Clears the pending error and restarts the core. A failure becomes the pending error again,
    // unless `indicator` (the view that asked) is gone by then. Returns when the restart has ended.
    QCoro::Task<> reconnect(QPointer<QObject> indicator);
    // The same, started from QML.
    Q_INVOKABLE void requestReconnect(QObject *indicator);

    // Used until bind() points at the controller.
    Observable<QString> fallbackKernelState{QStringLiteral("created")};

Q_SIGNALS:
    void kernelStateChanged();
    void disconnectedChanged();

private:
    void refresh();

    AppStateBridge &m_bridge;
    Observable<QString> *m_kernelState = nullptr;
    QPointer<ObservableBase> m_kernelStateGuard;
    QMetaObject::Connection m_kernelStateConnection;
    RestartFn m_restart;
    bool m_lastDisconnected = true;
};

} // namespace norvane
