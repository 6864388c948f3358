#pragma once

#include <QObject>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

// Text helpers and small pieces of logic for QML ("Ui.formatBytes(n)"), the same functions the C++
// side uses, so that a screen and the tray menu always agree.
namespace norvane {

class UiHelpers : public QObject
{
    Q_OBJECT
    QML_NAMED_ELEMENT(Ui)
    QML_SINGLETON
    // Bumped on every change of language; bindings that build texts in code read it to re-run.
    Q_PROPERTY(int localeRevision READ localeRevision NOTIFY localeRevisionChanged)
    // "zh" or "en".
    Q_PROPERTY(QString language READ language NOTIFY localeRevisionChanged)
public:
    explicit UiHelpers(QObject *parent);

    [[nodiscard]] static UiHelpers &instance();
    static UiHelpers *create(QQmlEngine *, QJSEngine *);

    [[nodiscard]] int localeRevision() const { return m_localeRevision; }
    [[nodiscard]] QString language() const;

    Q_INVOKABLE QString formatBytes(double bytes) const;
    Q_INVOKABLE QString formatDuration(double startMs) const;
    Q_INVOKABLE QString modeLabel(const QString &mode) const;
    Q_INVOKABLE QString relativeTime(double momentMs) const;
    Q_INVOKABLE double shakeAngle(double t) const;
    // A name from outside as it is drawn (shownText): without characters that reorder or hide text.
    Q_INVOKABLE QString shown(const QString &text) const;
    // A text by key path with named parameters filled in: Ui.tr("core.initFailed", {error: e}).
    Q_INVOKABLE QString tr(const QString &keyPath, const QVariantMap &params = {}) const;

Q_SIGNALS:
    void localeRevisionChanged();

private:
    int m_localeRevision = 0;
};

} // namespace norvane
