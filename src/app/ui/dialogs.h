#pragma once

#include <memory>

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#ifndef Q_MOC_RUN
#include <QCoroTask>
#endif

class QQmlEngine;
class QJSEngine;

// Dialogs that parts outside the screens (release checks, tray actions, import links, failed
// actions) open over the main window. The main shell attaches itself as the presenter once it is
// on screen; while only the splash shows there is nobody to present, hasContext() is false and
// callers skip their dialog.
namespace norvane {

class Dialogs : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(bool hasContext READ hasContext NOTIFY hasContextChanged)
public:
    // No default constructor: QML must take the dialogs from create(), not make their own.
    explicit Dialogs(QObject *parent);
    ~Dialogs() override;

    // The dialogs of the screen models given to the engine (ScreenModels).
    static Dialogs *create(QQmlEngine *engine, QJSEngine *);

    [[nodiscard]] bool hasContext() const { return !m_presenter.isNull(); }

    // A modal "Error" dialog with the message as selectable text, and "Copy" (copies the whole
    // message and closes) and "OK". Completes when it closes; at once when there is no presenter.
    QCoro::Task<> showErrorDialog(QString message);
    // A modal dialog with a title, a text and buttons (the last one emphasised); completes with the
    // index of the chosen button, or -1 when dismissed or when there is no presenter.
    QCoro::Task<int> ask(QString title, QString text, QStringList buttons);

    // The presenter (the main shell) attaches itself while it is on screen.
    Q_INVOKABLE void attach(QObject *presenter);
    Q_INVOKABLE void detach(QObject *presenter);
    // The presenter reports that a dialog it opened has closed.
    Q_INVOKABLE void finish(int id, int result);
    Q_INVOKABLE void copyToClipboard(const QString &text);

Q_SIGNALS:
    void hasContextChanged();
    void errorDialogRequested(int id, const QString &message);
    void askRequested(int id, const QString &title, const QString &text, const QStringList &buttons);

private:
    struct Pending;
    QCoro::Task<int> waitFor(int id);
    void finishAll();

    QPointer<QObject> m_presenter;
    QMetaObject::Connection m_presenterGone;
    int m_nextId = 1;
    QHash<int, std::shared_ptr<Pending>> m_pending;
};

} // namespace norvane
