/*
 * Each request takes a fresh id from m_nextId, registers a Pending under it, emits a signal for
 * the presenter and suspends until finish(id, result) or finishAll() completes it. Without a
 * presenter, requests return at once. Detaching, the presenter's destruction and the destructor
 * all complete every open request, so an ask() still waiting then returns -1.
 */
#include "ui/dialogs.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QQmlEngine>

#include "ui/screenmodels.h"
#include "util/async.h"

namespace norvane {

struct Dialogs::Pending
{
    // Stays -1 unless finish() sets it, so a request completed by finishAll() reads as dismissed.
    int result = -1;
    Completion done;
};

Dialogs::Dialogs(QObject *parent)
    : QObject(parent)
{
}

Dialogs::~Dialogs()
{
    finishAll();
}

Dialogs *Dialogs::create(QQmlEngine *engine, QJSEngine *)
{
    return ScreenModels::singletonFor(engine, &ScreenModels::dialogs);
}

void Dialogs::attach(QObject *presenter)
{
    if (m_presenter == presenter)
        return;
    disconnect(m_presenterGone);
    m_presenter = presenter;
    if (presenter) {
        // By the time this runs the QPointer already reads null, so hasContext() is false when the
        // signal goes out.
        m_presenterGone = connect(presenter, &QObject::destroyed, this, [this] {
            finishAll();
            Q_EMIT hasContextChanged();
        });
    }
    Q_EMIT hasContextChanged();
}

void Dialogs::detach(QObject *presenter)
{
    if (m_presenter != presenter)
        return;
    disconnect(m_presenterGone);
    m_presenter = nullptr;
    // Dialogs of a presenter that left can no longer be answered.
    finishAll();
    Q_EMIT hasContextChanged();
}

QCoro::Task<int> Dialogs::waitFor(int id)
{
    // Shared so that finish() can take the entry out of m_pending while this frame still holds the
    // Pending and can read its result after it resumes.
    auto pending = std::make_shared<Pending>();
    m_pending.insert(id, pending);
    co_await pending->done;
    co_return pending->result;
}

QCoro::Task<> Dialogs::showErrorDialog(QString message)
{
    if (!hasContext())
        co_return;
    const int id = m_nextId++;
    // The task runs up to its co_await at once, so the id is registered before the signal; a
    // presenter that calls finish() from inside the signal still finds it.
    auto wait = waitFor(id);
    Q_EMIT errorDialogRequested(id, message);
    co_await wait;
}

QCoro::Task<int> Dialogs::ask(QString title, QString text, QStringList buttons)
{
    if (!hasContext())
        co_return -1;
    const int id = m_nextId++;
    auto wait = waitFor(id);
    Q_EMIT askRequested(id, title, text, buttons);
    co_return co_await wait;
}

void Dialogs::finish(int id, int result)
{
    // Unknown ids and a second finish() for the same id do nothing.
    const auto pending = m_pending.take(id);
    if (!pending)
        return;
    pending->result = result;
    pending->done.complete();
}

void Dialogs::finishAll()
{
    // The map is emptied before any waiter resumes, so code that resumes and opens a new dialog
    // inserts into a fresh map, not the one being walked.
    const auto pending = std::exchange(m_pending, {});
    for (const auto &p : pending)
        p->done.complete();
}

void Dialogs::copyToClipboard(const QString &text)
{
    if (auto *clipboard = QGuiApplication::clipboard())
        clipboard->setText(text);
}

} // namespace norvane
