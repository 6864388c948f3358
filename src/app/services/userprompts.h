#pragma once

#include <chrono>

#include <QString>
#include <QStringList>

#ifndef Q_MOC_RUN
#include <QCoroTask>
#endif

// What the app's services ask of the person in front of it: read an error, answer a question, see a
// short notice, look at the window or one of its screens, quit. The interface implements it over the
// main window (ui/uiprompts.h); services only ever see this, never the screens themselves. Without a
// window to show them in (the splash, no interface at all) dialogs are skipped and notices dropped.
namespace norvane {

class UserPrompts
{
public:
    virtual ~UserPrompts() = default;

    // Whether a dialog can be shown now.
    [[nodiscard]] virtual bool canAsk() const = 0;
    // Waits, at most `limit`, until a dialog can be shown; whether one can.
    virtual QCoro::Task<bool> untilCanAsk(std::chrono::milliseconds limit) = 0;
    // An error dialog with the message; completes when it closes, at once when none can be shown.
    virtual QCoro::Task<> showError(QString message) = 0;
    // A question with its buttons (the last one emphasised): the index chosen, or -1 when it was
    // dismissed or could not be shown.
    virtual QCoro::Task<int> ask(QString title, QString text, QStringList buttons) = 0;
    // A short notice at the bottom of the window, in place of any shown, for `shownFor`.
    virtual void notify(const QString &text, std::chrono::milliseconds shownFor) = 0;
    void notify(const QString &text) { notify(text, defaultNoticeTime); }
    static constexpr std::chrono::milliseconds defaultNoticeTime{4000};
    // The main window, shown and raised.
    virtual void showWindow() = 0;
    // One of the screens, by its location ("/profiles").
    virtual void showScreen(const QString &location) = 0;
    // Completes once the window has drawn its next frame (at once when it is not on screen), so that
    // a dialog goes on a window that is really there.
    virtual QCoro::Task<> nextFrame() = 0;
    // Quits through the host's clean-up path.
    virtual void quit() = 0;
};

} // namespace norvane
