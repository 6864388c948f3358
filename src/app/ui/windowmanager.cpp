/*
 * Attaches to one Qt Quick window and controls its size, position, visibility and maximised state.
 * setWindow moves the event filter to the new window. The filter turns a close into hiding, or
 * into quitting when the host reports no tray, and pulls focus back to the content when the window
 * is activated. Quitting goes through the host's handler when one is installed.
 */
#include "ui/windowmanager.h"

#include <QCoreApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickItem>
#include <QScreen>

#include "ui/screenmodels.h"

namespace norvane {

WindowManager::WindowManager(QObject *parent)
    : QObject(parent)
{
}

WindowManager *WindowManager::create(QQmlEngine *engine, QJSEngine *)
{
    return ScreenModels::singletonFor(engine, &ScreenModels::window);
}

void WindowManager::setWindow(QQuickWindow *window)
{
    if (m_window == window)
        return;
    // Only the managed window is filtered; the previous one stops being watched.
    if (m_window)
        m_window->removeEventFilter(this);
    m_window = window;
    if (window) {
        window->installEventFilter(this);
        connect(window, &QWindow::windowStateChanged, this, &WindowManager::windowStateChanged);
    }
    Q_EMIT windowStateChanged();
}

void WindowManager::applyOptions()
{
    if (!m_window)
        return;
    // Leaving any maximised or full-screen state first lets the resize and the new position take
    // effect.
    m_window->setWindowStates(Qt::WindowNoState);
    m_window->setMinimumSize(minimumSize);
    // With 630×580 and a minimum of 460×600, the window opens at 630×600.
    const QSize size = initialSize.expandedTo(minimumSize);
    m_window->resize(size);
    QScreen *screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (screen) {
        const QRect area = screen->availableGeometry();
        m_window->setScreen(screen);
        // Centres the window in the available area: on a 1920×1080 area at the origin, a 630×600
        // window lands at (645, 240).
        m_window->setPosition(area.x() + (area.width() - size.width()) / 2,
                              area.y() + (area.height() - size.height()) / 2);
    }
}

void WindowManager::show()
{
    if (!m_window)
        return;
    // Clearing only the minimised bit keeps a maximised window maximised when it comes back.
    if (m_window->windowStates() & Qt::WindowMinimized)
        m_window->setWindowStates(m_window->windowStates() & ~Qt::WindowMinimized);
    m_window->show();
    m_window->raise();
    m_window->requestActivate();
}

void WindowManager::hide()
{
    if (m_window)
        m_window->hide();
}

bool WindowManager::isVisible() const
{
    return m_window && m_window->isVisible();
}

bool WindowManager::isMaximized() const
{
    return m_window && (m_window->windowStates() & Qt::WindowMaximized);
}

void WindowManager::toggleMaximized()
{
    if (!m_window)
        return;
    // Ask the window for its state first: the desktop may have changed it behind our back.
    if (isMaximized())
        m_window->showNormal();
    else
        m_window->showMaximized();
}

void WindowManager::startDragging()
{
    if (m_window)
        m_window->startSystemMove();
}

void WindowManager::requestQuit()
{
    if (quitHandler)
        quitHandler();
    else
        QCoreApplication::quit();
}

bool WindowManager::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_window) {
        switch (event->type()) {
        case QEvent::Close:
            // Closing hides; the tray and a second launch bring the window back. Without a tray
            // nothing on screen would, so closing quits through the usual clean-up.
            event->ignore();
            // An unset trayAvailable counts as a tray being present, so the window is hidden.
            if (trayAvailable && !trayAvailable()) {
                Q_EMIT closed();
                requestQuit();
                return true;
            }
            m_window->hide();
            Q_EMIT closed();
            // Returning true stops the window from handling the close itself.
            return true;
        case QEvent::FocusIn:
            // Coming back to the window should not leave a text field half-edited with the caret in it.
            if (QQuickItem *content = m_window->contentItem())
                content->forceActiveFocus(Qt::ActiveWindowFocusReason);
            Q_EMIT focused();
            break;
        default: break;
        }
    }
    // Other events, and focus-in once its work is done, continue on to the window.
    return QObject::eventFilter(watched, event);
}

} // namespace norvane
