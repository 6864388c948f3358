#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

// Short messages at the bottom of the main window ("Profile imported successfully", "Log
// exported"), shown for a few seconds. Services and screens post them here; the main shell presents
// them while it is on screen. Without a presenter (splash, tests without a view) a message is
// dropped, as it would be for a screen that has gone.
namespace norvane {

class MessageBar : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(bool hasPresenter READ hasPresenter NOTIFY hasPresenterChanged)
public:
    static constexpr int defaultDurationMs = 4000;

    // No default constructor: QML must take the bar from create(), not make its own.
    explicit MessageBar(QObject *parent);

    // The message bar of the screen models given to the engine (ScreenModels).
    static MessageBar *create(QQmlEngine *engine, QJSEngine *);

    [[nodiscard]] bool hasPresenter() const { return !m_presenter.isNull(); }

    // Removes any message on screen (and those waiting) and shows this one.
    Q_INVOKABLE void replace(const QString &text, int durationMs = defaultDurationMs);
    // Shows this one after those already on screen or waiting.
    Q_INVOKABLE void enqueue(const QString &text, int durationMs = defaultDurationMs);
    // Removes every message.
    Q_INVOKABLE void clear();

    Q_INVOKABLE void attach(QObject *presenter);
    Q_INVOKABLE void detach(QObject *presenter);

Q_SIGNALS:
    void hasPresenterChanged();
    // To the presenter: `replacing` clears what is shown and waiting first.
    void showRequested(const QString &text, int durationMs, bool replacing);
    void clearRequested();

private:
    QPointer<QObject> m_presenter;
};

} // namespace norvane
