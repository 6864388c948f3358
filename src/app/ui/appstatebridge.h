#pragma once

#include <functional>
#include <optional>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "util/observable.h"

class QQmlEngine;
class QJSEngine;

// The application-wide values the shell reads (start-up finished, chosen theme, start-up error),
// seen from QML as properties of the singleton "AppState".
//
// The values themselves belong to the application state, not to the interface: bind() points the
// bridge at the observables that hold them, and the properties follow those from then on. Until
// something is bound, the bridge's own fallback values serve, which is also what tests set.
namespace norvane {

class AppStateBridge : public QObject
{
    Q_OBJECT
    QML_NAMED_ELEMENT(AppState)
    QML_SINGLETON
    Q_PROPERTY(bool appReady READ appReady NOTIFY appReadyChanged)
    Q_PROPERTY(QString themeMode READ themeMode NOTIFY themeModeChanged)
    Q_PROPERTY(QString initError READ initError NOTIFY initErrorChanged)
    Q_PROPERTY(bool hasInitError READ hasInitError NOTIFY initErrorChanged)
public:
    explicit AppStateBridge(QObject *parent);
    ~AppStateBridge() override;

    // The bridge of the screen models given to the engine (ScreenModels).
    static AppStateBridge *create(QQmlEngine *engine, QJSEngine *);

    [[nodiscard]] bool appReady() const;
    // "system", "light" or "dark".
    [[nodiscard]] QString themeMode() const;
    // The start-up or connection error to show; empty when there is none.
    [[nodiscard]] QString initError() const;
    [[nodiscard]] bool hasInitError() const;
    // Sets or (with nullopt) clears the error, in whatever observable holds it.
    void setInitError(std::optional<QString> error);

    // Where the values live. Each call re-points one property and notifies QML.
    void bindAppReady(Observable<bool> &source);
    void bindInitError(Observable<std::optional<QString>> &source);
    template <typename T, typename ToName> void bindThemeMode(Observable<T> &source, ToName toName)
    {
        m_themeModeSource = &source;
        m_themeModeRead = [&source, toName] { return QString(toName(source.peek())); };
        rebind(m_themeModeConnection, &source, &AppStateBridge::themeModeChanged);
    }

    // The bridge's own values, used until bind*() points elsewhere.
    Observable<bool> fallbackAppReady{false};
    Observable<QString> fallbackThemeMode{QStringLiteral("system")};
    Observable<std::optional<QString>> fallbackInitError;

Q_SIGNALS:
    void appReadyChanged();
    void themeModeChanged();
    void initErrorChanged();

private:
    void rebind(QMetaObject::Connection &connection, ObservableBase *source, void (AppStateBridge::*signal)());

    // A bound source that goes away (a test's value, a service torn down) leaves the fallback in use.
    [[nodiscard]] Observable<bool> &appReadySource() const;
    [[nodiscard]] Observable<std::optional<QString>> &initErrorSource() const;

    Observable<bool> *m_appReady = nullptr;
    QPointer<ObservableBase> m_appReadyGuard;
    Observable<std::optional<QString>> *m_initError = nullptr;
    QPointer<ObservableBase> m_initErrorGuard;
    QPointer<ObservableBase> m_themeModeSource;
    std::function<QString()> m_themeModeRead;
    QMetaObject::Connection m_appReadyConnection;
    QMetaObject::Connection m_themeModeConnection;
    QMetaObject::Connection m_initErrorConnection;
};

} // namespace norvane
