#pragma once

#include "services/userprompts.h"

// The services' prompts shown in the main window: error and question dialogs through Dialogs,
// notices through the MessageBar, screens through the Router, the window through the WindowManager.
namespace norvane {

class Dialogs;
class MessageBar;
class Router;
class WindowManager;

class UiPrompts final : public UserPrompts
{
public:
    UiPrompts(Dialogs &dialogs, MessageBar &messages, Router &router, WindowManager &window);

    [[nodiscard]] bool canAsk() const override;
    QCoro::Task<bool> untilCanAsk(std::chrono::milliseconds limit) override;
    QCoro::Task<> showError(QString message) override;
    QCoro::Task<int> ask(QString title, QString text, QStringList buttons) override;
    using UserPrompts::notify;
    void notify(const QString &text, std::chrono::milliseconds shownFor) override;
    void showWindow() override;
    void showScreen(const QString &location) override;
    QCoro::Task<> nextFrame() override;
    void quit() override;

private:
    Dialogs &m_dialogs;
    MessageBar &m_messages;
    Router &m_router;
    WindowManager &m_window;
};

} // namespace norvane
