#pragma once

#include <functional>

#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <QSize>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

// The main window as the app handles it: its size and place on screen, showing and hiding, the
// gestures of the shell (drag to move, double-click to maximise), and what closing it means. Closing
// hides the window while a tray icon can bring it back; on a desktop without a tray (stock GNOME)
// closing quits, since a hidden window could not be found again. Quitting is the host's business:
// requestQuit() hands over to the host's quit path, which lets the app clean up first.
namespace norvane {

class WindowManager : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(bool maximized READ isMaximized NOTIFY windowStateChanged)
public:
    static constexpr QSize initialSize{630, 580};
    // Taller than the initial height on purpose: the window opens at least this tall.
    static constexpr QSize minimumSize{460, 600};

    // No default constructor: QML must take the manager from create(), not make its own.
    explicit WindowManager(QObject *parent);

    // The window manager of the screen models given to the engine (ScreenModels).
    static WindowManager *create(QQmlEngine *engine, QJSEngine *);

    void setWindow(QQuickWindow *window);
    [[nodiscard]] QQuickWindow *window() const { return m_window; }

    // Size, minimum size and centring on the screen that holds the mouse pointer (the primary
    // screen when none does), out of any maximised or full-screen state. Does not show the window.
    void applyOptions();

    Q_INVOKABLE void show();
    Q_INVOKABLE void hide();
    [[nodiscard]] bool isVisible() const;
    [[nodiscard]] bool isMaximized() const;
    Q_INVOKABLE void toggleMaximized();
    // Moves the window with the pointer until the button is released (a press in the shell started it).
    Q_INVOKABLE void startDragging();
    // Asks the host to quit through its clean-up path.
    Q_INVOKABLE void requestQuit();

    // What requestQuit() does; the host installs its quit path. Without one the application quits.
    std::function<void()> quitHandler;
    // Whether the desktop shows a tray icon that can bring a hidden window back; the host installs
    // the check. Without one a tray is assumed.
    std::function<bool()> trayAvailable;

Q_SIGNALS:
    void windowStateChanged();
    // The user closed the window (it was hidden, the app runs on; or, without a tray, the app quits).
    void closed();
    // The window became the active window.
    void focused();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QPointer<QQuickWindow> m_window;
};

} // namespace norvane
