#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

class QLocalServer;
class QLocalSocket;
class QMenu;
class QQuickItem;
class QQuickWindow;

// A remote control for end-to-end tests and benchmarks, active only when the program is started with
// "--automation <socket path>"; without the option nothing of it exists. A client on the socket finds
// the window's items by object name, reads their properties, clicks them at their centre and types
// into the focused field through the same platform event path that a real mouse and keyboard take,
// opens the tray menu as a right click on the icon would and clicks its entries, and learns when the
// first frame showing a given item was on screen.
//
// The socket is created mode 0600 in an existing directory that belongs to the user and that nobody
// else may write to; connections from processes of another user are refused.
//
// Protocol: one JSON object per line each way; every request gets one answer with "ok" true or false
// (then "error" says why). Requests ("cmd"):
//   ping                                  -> pid
//   items     name [within]               -> items: every visible item of that name, in tree order (or the
//                                            open dialog of that name)
//   get       name property [index within] -> value ("parent.selected": a path through objects)
//   click     name [index within]         -> clicks the item's centre; pressTakenBy: the item that
//                                            took the press. Refused with "notReady" true (and nothing
//                                            clicked) while the item is disabled or a stack of pages
//                                            around it is moving one in or out
//   grab      path                        -> saves a picture of the window (PNG) at path
//   type      text | key                  -> key presses into the window's focused item
//   window                                -> visible, active, width, height, title, frames
//   firstFrame name [timeoutMs]           -> monotonicNs: CLOCK_MONOTONIC when the first frame that
//                                            showed the item was swapped (waits for it)
//   trayOpen                              -> the tray icon's context click (the app opens its menu)
//   trayItems                             -> items: the open tray menu's entries (label, enabled, checked)
//   trayClick label                       -> clicks that entry of the open tray menu
// "within" names an item or a popup (dialog) to search inside; "index" picks among several matches;
// "text" in place of "name" finds items by the text they show (a dialog's buttons, say).
namespace norvane {

class Automation : public QObject
{
    Q_OBJECT
public:
    struct Hooks
    {
        std::function<QQuickWindow *()> window;
        std::function<QMenu *()> trayMenu;
        std::function<void()> openTrayMenu;
    };

    Automation(QString socketPath, Hooks hooks, QObject *parent = nullptr);
    ~Automation() override;

    // Removes "--automation <path>" from the arguments and gives the path; none without the option.
    static std::optional<QString> takeOption(QStringList &arguments);

    // Listens on the socket; false with the reason when the directory or the socket is not safe.
    bool listen(QString *error);

    // Starts recording frames of the window; call once the window exists.
    void watchWindow(QQuickWindow *window);

    // Answers one request; `reply` may run later (firstFrame waits for its frame).
    void handle(const QJsonObject &request, const std::function<void(const QJsonObject &)> &reply);

private:
    void accept();
    void readFrom(QLocalSocket *socket);
    [[nodiscard]] QQuickWindow *window() const;
    [[nodiscard]] QQuickItem *scope(const QString &within, QString *error) const;
    // The visual root of the open popup (dialog) of that name, if any.
    [[nodiscard]] QQuickItem *popupRoot(QQuickWindow *window, const QString &name) const;
    // Visible items named `name`, or, without a name, whose "text" reads `text`.
    [[nodiscard]] QList<QQuickItem *> find(const QString &name, QQuickItem *from, const QString &text = {}) const;
    [[nodiscard]] QQuickItem *pick(const QJsonObject &request, QString *error) const;
    static void scrollIntoView(QQuickItem *item);
    [[nodiscard]] static QString notReadyForPress(QQuickItem *item);
    // Clicks at the point; gives the item that took the press (none when nothing did).
    QQuickItem *click(QQuickWindow *window, const QPointF &scenePos);
    [[nodiscard]] QJsonObject describe(QQuickItem *item) const;
    void sampleFrame(); // render thread, with the scene synchronised
    void recordSwap();  // render thread, after the frame was swapped
    void deliverFrames();

    QString m_socketPath;
    Hooks m_hooks;
    std::unique_ptr<QLocalServer> m_server;
    QPointer<QQuickWindow> m_watched;
    int m_timestamp = 0;

    // Frame bookkeeping, shared with the render thread.
    struct FrameState;
    std::shared_ptr<FrameState> m_frames;
    struct PendingFrame
    {
        QString name;
        std::function<void(const QJsonObject &)> reply;
        qint64 deadlineNs;
    };
    QList<PendingFrame> m_pendingFrames;
};

} // namespace norvane
