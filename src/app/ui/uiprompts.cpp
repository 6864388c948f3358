/*
 * Implements the UserPrompts interface on top of the window's dialogs, message bar, router and
 * window manager. It holds references to all four, so they must outlive it. Most calls forward
 * directly; untilCanAsk and nextFrame add waiting.
 */
#include "ui/uiprompts.h"

#include <QCoroSignal>
#include <QPointer>
#include <QQuickWindow>

#include "ui/dialogs.h"
#include "ui/messagebar.h"
#include "ui/router.h"
#include "ui/windowmanager.h"
#include "util/async.h"

namespace norvane {

UiPrompts::UiPrompts(Dialogs &dialogs, MessageBar &messages, Router &router, WindowManager &window)
    : m_dialogs(dialogs)
    , m_messages(messages)
    , m_router(router)
    , m_window(window)
{
}

bool UiPrompts::canAsk() const
{
    return m_dialogs.hasContext();
}

QCoro::Task<bool> UiPrompts::untilCanAsk(std::chrono::milliseconds limit)
{
    // The main shell presents dialogs once it is on screen, shortly after start-up is ready.
    QPointer<Dialogs> dialogs(&m_dialogs);
    // Waits for hasContextChanged for at most limit. The outcome of the wait is ignored and the
    // context is checked again afterwards.
    if (!dialogs->hasContext())
        (void)co_await qCoro(dialogs.data(), &Dialogs::hasContextChanged, limit);
    // The QPointer turns a Dialogs object deleted during the wait into false rather than a
    // dangling access.
    co_return dialogs && dialogs->hasContext();
}

QCoro::Task<> UiPrompts::showError(QString message)
{
    co_await m_dialogs.showErrorDialog(std::move(message));
}

QCoro::Task<int> UiPrompts::ask(QString title, QString text, QStringList buttons)
{
    co_return co_await m_dialogs.ask(std::move(title), std::move(text), std::move(buttons));
}

void UiPrompts::notify(const QString &text, std::chrono::milliseconds shownFor)
{
    m_messages.replace(text, int(shownFor.count()));
}

void UiPrompts::showWindow()
{
    m_window.show();
}

void UiPrompts::showScreen(const QString &location)
{
    m_router.go(location);
}

QCoro::Task<> UiPrompts::nextFrame()
{
    // A window that has just been shown draws its first frame before a dialog goes on it.
    QPointer<QQuickWindow> window = m_window.window();
    if (window && window->isExposed()) {
        window->update();
        // The update request makes a frame due; the wait gives up after 500 ms either way.
        co_await qCoro(window.data(), &QQuickWindow::frameSwapped, std::chrono::milliseconds(500));
    } else {
        // Even without a visible window, the coroutine still yields to the event loop once.
        co_await sleepFor(std::chrono::milliseconds(0));
    }
}

void UiPrompts::quit()
{
    m_window.requestQuit();
}

} // namespace norvane
