/*
 * Serves newline-delimited JSON requests on a local socket so a test driver running as the same
 * user can inspect and operate the Qt Quick window and the tray menu. listen() checks the socket's
 * directory and opens the server, accept() admits only peers with this process's uid, readFrom()
 * splits complete lines into requests, and handle() dispatches on "cmd" and answers through a
 * reply callback. Mouse and key input goes through the QtTest entry points declared below, so it
 * travels the platform's delivery path. Frame timing shares FrameState with the render thread:
 * beforeSynchronizing notes watched names now visible, frameSwapped stamps them, and
 * deliverFrames() answers the waiting firstFrame requests on the GUI thread.
 */
#include "automation.h"

#include <algorithm>
#include <ctime>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAction>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMenu>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSet>
#include <QTimer>

// The entry points through which QtTest feeds mouse and key events into a window: they take the same
// path through QGuiApplication as the platform's own events (button state, enter and leave, the
// delivery to the item under the point and to the focused item).
Q_GUI_EXPORT void qt_handleMouseEvent(QWindow *window, const QPointF &local, const QPointF &global,
                                      Qt::MouseButtons state, Qt::MouseButton button, QEvent::Type type,
                                      Qt::KeyboardModifiers mods, int timestamp);
Q_GUI_EXPORT void qt_handleKeyEvent(QWindow *window, QEvent::Type type, int key, Qt::KeyboardModifiers modifiers,
                                    const QString &text, bool autorep, ushort count);

namespace norvane {

namespace {

// A request line is read in pieces of at most this many bytes, and a connection holding more than
// this without a newline is aborted, so one client cannot make the buffer grow without bound.
constexpr qint64 maxRequestBytes = 1024 * 1024;

// Nanoseconds on CLOCK_MONOTONIC, e.g. 2 s and 5 ns gives 2000000005; firstShown stamps and
// firstFrame deadlines both use this clock, so they compare directly.
qint64 monotonicNs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// SO_PEERCRED gives the uid of the process at the other end of the socket; it is compared with
// this process's real uid, and a failing getsockopt counts as a stranger.
bool peerIsSameUser(const QLocalSocket *socket)
{
    struct ucred cred = {};
    socklen_t length = sizeof cred;
    if (::getsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0)
        return false;
    return cred.uid == ::getuid();
}

// Every reply carries "ok"; a failure adds only the human-readable "error".
QJsonObject failure(const QString &error)
{
    return QJsonObject{{QStringLiteral("ok"), false}, {QStringLiteral("error"), error}};
}

// Sets "ok" to true on the given fields, overwriting any "ok" they already hold.
QJsonObject success(QJsonObject fields = {})
{
    fields.insert(QStringLiteral("ok"), true);
    return fields;
}

// Depth-first over the item tree; an invisible item ends the search of its whole subtree, so a
// named item inside a hidden page never counts as shown.
bool hasVisibleNamed(QQuickItem *item, const QString &name)
{
    if (!item->isVisible())
        return false;
    if (item->objectName() == name)
        return true;
    const QList<QQuickItem *> children = item->childItems();
    for (QQuickItem *child : children) {
        if (hasVisibleNamed(child, name))
            return true;
    }
    return false;
}

// Qt's key code for a printable character: letters by their capital, the rest of Latin-1 by its code.
int keyOf(QChar c)
{
    // Below 0x100 the key is the upper-case code, e.g. 'a' becomes 0x41 (Qt::Key_A) and '1' stays
    // 0x31 (Qt::Key_1); other characters are sent as Key_unknown with their text still attached.
    if (c.unicode() < 0x100)
        return c.toUpper().unicode();
    return Qt::Key_unknown;
}

} // namespace

// Shared through a shared_ptr with the render-thread lambdas, which keep it alive on their own.
// The mutex guards watched, firstShown and inFrame; frames is atomic and is read without the lock.
// splashPage and homePage are watched from the first frame after watchWindow().
struct Automation::FrameState
{
    std::mutex mutex;
    QSet<QString> watched{QStringLiteral("splashPage"), QStringLiteral("homePage")};
    QHash<QString, qint64> firstShown; // name -> CLOCK_MONOTONIC ns of the swap
    QStringList inFrame;               // names shown by the frame being rendered
    // Counts every swapped frame, reported by the "window" command.
    std::atomic<qint64> frames{0};
};

// Nothing listens until listen() succeeds.
Automation::Automation(QString socketPath, Hooks hooks, QObject *parent)
    : QObject(parent)
    , m_socketPath(std::move(socketPath))
    , m_hooks(std::move(hooks))
    , m_frames(std::make_shared<FrameState>())
{
}

Automation::~Automation()
{
    if (m_server)
        m_server->close();
}

// Takes the first "--automation PATH" pair out of arguments so later parsing never sees it.
// ["app","--automation","/tmp/a.sock","-v"] returns "/tmp/a.sock" and leaves ["app","-v"]; a
// trailing "--automation" with no value is left in place and gives nullopt.
std::optional<QString> Automation::takeOption(QStringList &arguments)
{
    const qsizetype at = arguments.indexOf(QStringLiteral("--automation"));
    if (at < 0 || at + 1 >= arguments.size())
        return std::nullopt;
    QString path = arguments.at(at + 1);
    arguments.remove(at, 2);
    return path;
}

// On failure the message goes to *error, which must not be null; the server stays absent.
bool Automation::listen(QString *error)
{
    const QFileInfo socketInfo(m_socketPath);
    const QString dir = socketInfo.absolutePath();
    struct stat st = {};
    // The directory must be the user's own and closed to others, or someone else could put a socket
    // of theirs in its place.
    if (::lstat(QFile::encodeName(dir).constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()
        || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        *error = QStringLiteral("%1 is not a directory of this user that only this user can write to").arg(dir);
        return false;
    }
    // Removes a socket file a previous run may have left, which would otherwise make listen()
    // fail.
    QLocalServer::removeServer(m_socketPath);
    m_server = std::make_unique<QLocalServer>();
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(m_socketPath)) {
        *error = m_server->errorString();
        m_server.reset();
        return false;
    }
    // Narrows the socket file to owner read and write, on top of UserAccessOption.
    QFile::setPermissions(m_socketPath, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    connect(m_server.get(), &QLocalServer::newConnection, this, &Automation::accept);
    return true;
}

// Drains every pending connection at once. Strangers are aborted before any byte of theirs is
// read.
void Automation::accept()
{
    while (QLocalSocket *socket = m_server->nextPendingConnection()) {
        if (!peerIsSameUser(socket)) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readFrom(socket); });
        // Data may have arrived before readyRead was connected, so the socket is read once right
        // away.
        readFrom(socket);
    }
}

// Each complete line is one request, and several may be handled in one call. A line too short for
// a JSON object, or not an object, gets a failure reply and the loop moves on to the next line.
void Automation::readFrom(QLocalSocket *socket)
{
    while (socket->canReadLine()) {
        const QByteArray line = socket->readLine(maxRequestBytes);
        QJsonParseError parseError{};
        const QJsonDocument document = QJsonDocument::fromJson(line, &parseError);
        // The reply may be kept in m_pendingFrames and called after the socket disconnected and
        // was deleted; the QPointer turns such late replies into nothing.
        QPointer<QLocalSocket> target(socket);
        auto reply = [target](const QJsonObject &answer) {
            if (!target)
                return;
            target->write(QJsonDocument(answer).toJson(QJsonDocument::Compact) + '\n');
            target->flush();
        };
        if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
            reply(failure(QStringLiteral("a request is one JSON object on one line")));
            continue;
        }
        handle(document.object(), reply);
    }
    // A partial line larger than the limit will never become a request, so the connection is
    // dropped.
    if (socket->bytesAvailable() > maxRequestBytes)
        socket->abort();
}

QQuickWindow *Automation::window() const
{
    // Without the window hook there is never a window, and every command that needs one fails.
    return m_hooks.window ? m_hooks.window() : nullptr;
}

// Connects once per window, and calling it again with the same window does nothing. Both lambdas
// run on the thread that emits the signal, and "this" as context removes the connections when
// Automation is destroyed.
void Automation::watchWindow(QQuickWindow *window)
{
    if (!window || m_watched == window)
        return;
    m_watched = window;
    std::shared_ptr<FrameState> frames = m_frames;
    // The render thread runs these (or the GUI thread with the basic render loop); while the scene
    // is synchronised the GUI thread waits, so the items can be read.
    connect(
        window, &QQuickWindow::beforeSynchronizing, this,
        [frames, window] {
            std::lock_guard lock(frames->mutex);
            frames->inFrame.clear();
            for (const QString &name : std::as_const(frames->watched)) {
                // Only names not yet stamped are collected, so a firstShown entry keeps the swap
                // of the frame that first showed the name.
                if (!frames->firstShown.contains(name) && hasVisibleNamed(window->contentItem(), name))
                    frames->inFrame.append(name);
            }
        },
        Qt::DirectConnection);
    connect(
        window, &QQuickWindow::frameSwapped, this,
        [this, frames] {
            // The time is taken after the swap, when the frame is on screen.
            const qint64 now = monotonicNs();
            bool recorded = false;
            {
                std::lock_guard lock(frames->mutex);
                for (const QString &name : std::as_const(frames->inFrame)) {
                    frames->firstShown.insert(name, now);
                    recorded = true;
                }
                frames->inFrame.clear();
            }
            frames->frames.fetch_add(1);
            // m_pendingFrames belongs to the GUI thread, so the render thread only queues a call
            // to deliverFrames there.
            if (recorded)
                QMetaObject::invokeMethod(this, &Automation::deliverFrames, Qt::QueuedConnection);
        },
        Qt::DirectConnection);
}

// Runs from three places: directly after a firstFrame request, from its timeout timer, and after a
// swap that stamped a name. Each pending request gets one answer, either its stamp or, once past
// its deadline, a failure; the others are kept. The stamp goes out as a double, exact up to 2^53
// ns, about 104 days of uptime.
void Automation::deliverFrames()
{
    const qint64 now = monotonicNs();
    QList<PendingFrame> waiting;
    for (PendingFrame &pending : m_pendingFrames) {
        std::optional<qint64> shown;
        {
            std::lock_guard lock(m_frames->mutex);
            if (m_frames->firstShown.contains(pending.name))
                shown = m_frames->firstShown.value(pending.name);
        }
        if (shown)
            pending.reply(success({{QStringLiteral("monotonicNs"), double(*shown)}}));
        else if (now >= pending.deadlineNs)
            pending.reply(failure(QStringLiteral("no frame showed %1").arg(pending.name)));
        else
            waiting.append(std::move(pending));
    }
    m_pendingFrames = std::move(waiting);
}

// An empty "within" means the whole window. A name resolves to the first visible item of that name
// in tree order, and otherwise to the root of a visible popup of that name.
QQuickItem *Automation::scope(const QString &within, QString *error) const
{
    QQuickWindow *w = window();
    if (!w) {
        *error = QStringLiteral("the window does not exist yet");
        return nullptr;
    }
    if (within.isEmpty())
        return w->contentItem();
    if (const QList<QQuickItem *> items = find(within, w->contentItem()); !items.isEmpty())
        return items.first();
    if (QQuickItem *popup = popupRoot(w, within))
        return popup;
    *error = QStringLiteral("nothing visible is named %1").arg(within);
    return nullptr;
}

// findChildren searches all descendants by objectName. From the popup's contentItem, the loop
// climbs to the ancestor placed directly under the overlay or the window's content item, which
// holds the whole popup. The first visible match wins.
QQuickItem *Automation::popupRoot(QQuickWindow *w, const QString &name) const
{
    // A popup (a dialog) is no item; what it shows sits in the window's overlay.
    const QList<QObject *> candidates = w->findChildren<QObject *>(name);
    for (QObject *popup : candidates) {
        if (!popup->inherits("QQuickPopup") || !popup->property("visible").toBool())
            continue;
        if (auto *content = qvariant_cast<QQuickItem *>(popup->property("contentItem"))) {
            QQuickItem *root = content;
            while (root->parentItem() && root->parentItem() != w->contentItem()
                   && !root->parentItem()->inherits("QQuickOverlay"))
                root = root->parentItem();
            return root;
        }
    }
    return nullptr;
}

// Matches by objectName, or by the "text" property when name is empty, in depth-first pre-order
// over visible items only; "index" in pick() counts in this order. With name and text both empty,
// every visible item whose text is empty or absent matches.
QList<QQuickItem *> Automation::find(const QString &name, QQuickItem *from, const QString &text) const
{
    QList<QQuickItem *> hits;
    std::function<void(QQuickItem *)> walk = [&](QQuickItem *item) {
        if (!item->isVisible())
            return;
        if (name.isEmpty() ? item->property("text").toString() == text : item->objectName() == name)
            hits.append(item);
        const QList<QQuickItem *> children = item->childItems();
        for (QQuickItem *child : children)
            walk(child);
    };
    walk(from);
    return hits;
}

QQuickItem *Automation::pick(const QJsonObject &request, QString *error) const
{
    // Each of within, name, text and index is optional; index defaults to 0.
    QQuickItem *root = scope(request.value(QStringLiteral("within")).toString(), error);
    if (!root)
        return nullptr;
    const QString name = request.value(QStringLiteral("name")).toString();
    const QString text = request.value(QStringLiteral("text")).toString();
    const int index = request.value(QStringLiteral("index")).toInt(0);
    const QList<QQuickItem *> items = find(name, root, text);
    // E.g. three visible items reading "OK" and index 3 give "only 3 visible items reads \"OK\"".
    if (index < 0 || index >= items.size()) {
        const QString what = name.isEmpty() ? QStringLiteral("reads \"%1\"").arg(text)
                                            : QStringLiteral("is named %1").arg(name);
        *error = items.isEmpty() ? QStringLiteral("nothing visible %1").arg(what)
                                 : QStringLiteral("only %1 visible items %2").arg(items.size()).arg(what);
        return nullptr;
    }
    return items.at(index);
}

QJsonObject Automation::describe(QQuickItem *item) const
{
    // Geometry is in scene coordinates, the same space click() uses.
    const QRectF scene = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    QJsonObject o{{QStringLiteral("name"), item->objectName()},
                  {QStringLiteral("type"), QString::fromLatin1(item->metaObject()->className())},
                  {QStringLiteral("x"), scene.x()},
                  {QStringLiteral("y"), scene.y()},
                  {QStringLiteral("width"), scene.width()},
                  {QStringLiteral("height"), scene.height()},
                  {QStringLiteral("enabled"), item->isEnabled()}};
    // A property is included only where the item has it.
    for (const char *property : {"text", "checked", "value"}) {
        const QVariant v = item->property(property);
        if (v.isValid())
            o.insert(QString::fromLatin1(property), QJsonValue::fromVariant(v));
    }
    return o;
}

// As a user scrolls to a control before pressing it: every list or page that holds the item and
// shows it only in part moves it into view. One that shows it whole is left alone.
void Automation::scrollIntoView(QQuickItem *item)
{
    // For each Flickable ancestor, the item's rectangle in that ancestor decides the move. E.g.
    // height 400, contentY 100 and the item at 380..420: wanted = 100 + 420 - 400 + 16 = 136, a
    // 16-pixel margin past the bottom edge, clamped between originY and originY plus contentHeight
    // minus the height.
    for (QQuickItem *p = item->parentItem(); p; p = p->parentItem()) {
        if (!p->inherits("QQuickFlickable"))
            continue;
        const QRectF shown = item->mapRectToItem(p, QRectF(0, 0, item->width(), item->height()));
        if (shown.top() >= 0 && shown.bottom() <= p->height())
            continue;
        const qreal contentY = p->property("contentY").toReal();
        const qreal top = p->property("originY").toReal();
        const qreal bottom = top + std::max(0.0, p->property("contentHeight").toReal() - p->height());
        const qreal wanted = shown.top() < 0 ? contentY + shown.top() - 16
                                             : contentY + shown.bottom() - p->height() + 16;
        p->setProperty("contentY", std::clamp(wanted, top, bottom));
        // Lets positions settle before the next ancestor is measured and before the click point is
        // mapped.
        QCoreApplication::processEvents();
    }
}

// Why a press on the item would not reach it now, or nothing when it would. A disabled control
// ignores presses, and a stack of pages ignores every press inside it while it moves a page in or
// out: a user sees the page still moving and clicks once it stands. Clicking only then is what makes
// a synthesized click count, without any second click.
QString Automation::notReadyForPress(QQuickItem *item)
{
    // The text returned is the failure message; empty means the press can go ahead.
    if (!item->isEnabled())
        return QStringLiteral("%1 is disabled").arg(item->objectName());
    for (QQuickItem *p = item->parentItem(); p; p = p->parentItem()) {
        if (p->inherits("QQuickStackView") && p->property("busy").toBool())
            return QStringLiteral("%1 is moving a page in or out").arg(p->objectName());
    }
    return {};
}

// Move, press and release at one point, as a pointer would. The item holding the mouse grab after
// the press is the one that took it; it is held in a QPointer, so one the release destroys comes
// back as null.
QQuickItem *Automation::click(QQuickWindow *w, const QPointF &scenePos)
{
    const QPointF global = w->mapToGlobal(scenePos);
    // Far apart in time, so that two clicks in a row never count as a double click.
    m_timestamp += 1000;
    qt_handleMouseEvent(w, scenePos, global, Qt::NoButton, Qt::NoButton, QEvent::MouseMove, Qt::NoModifier,
                        m_timestamp);
    qt_handleMouseEvent(w, scenePos, global, Qt::LeftButton, Qt::LeftButton, QEvent::MouseButtonPress, Qt::NoModifier,
                        ++m_timestamp);
    QPointer<QQuickItem> taker = w->mouseGrabberItem();
    qt_handleMouseEvent(w, scenePos, global, Qt::NoButton, Qt::LeftButton, QEvent::MouseButtonRelease, Qt::NoModifier,
                        ++m_timestamp);
    return taker;
}

// Each command replies once. A firstFrame reply may come later from deliverFrames, and an unknown
// command gets a failure.
void Automation::handle(const QJsonObject &request, const std::function<void(const QJsonObject &)> &reply)
{
    const QString cmd = request.value(QStringLiteral("cmd")).toString();
    QString error;

    if (cmd == QLatin1String("ping")) {
        reply(success({{QStringLiteral("pid"), double(::getpid())}}));
        return;
    }
    if (cmd == QLatin1String("window")) {
        QQuickWindow *w = window();
        if (!w) {
            reply(failure(QStringLiteral("the window does not exist yet")));
            return;
        }
        reply(success({{QStringLiteral("visible"), w->isVisible()},
                       {QStringLiteral("exposed"), w->isExposed()},
                       {QStringLiteral("active"), w->isActive()},
                       {QStringLiteral("width"), w->width()},
                       {QStringLiteral("height"), w->height()},
                       {QStringLiteral("title"), w->title()},
                       {QStringLiteral("frames"), double(m_frames->frames.load())}}));
        return;
    }
    if (cmd == QLatin1String("items")) {
        QQuickItem *root = scope(request.value(QStringLiteral("within")).toString(), &error);
        if (!root) {
            reply(failure(error));
            return;
        }
        QJsonArray items;
        const QList<QQuickItem *> found = find(request.value(QStringLiteral("name")).toString(), root,
                                               request.value(QStringLiteral("text")).toString());
        for (QQuickItem *item : found)
            items.append(describe(item));
        // Only without "within" does a name that matches no item fall back to a popup; the popup's
        // root carries no such name, so the requested name is written in.
        if (found.isEmpty() && request.value(QStringLiteral("within")).toString().isEmpty()) {
            const QString name = request.value(QStringLiteral("name")).toString();
            if (QQuickItem *popup = name.isEmpty() ? nullptr : popupRoot(window(), name)) {
                QJsonObject o = describe(popup);
                o.insert(QStringLiteral("name"), name);
                items.append(o);
            }
        }
        reply(success({{QStringLiteral("items"), items}}));
        return;
    }
    if (cmd == QLatin1String("get")) {
        QQuickItem *item = pick(request, &error);
        if (!item) {
            reply(failure(error));
            return;
        }
        // A path such as "parent.selected" reaches the properties of the objects around the item.
        const QString path = request.value(QStringLiteral("property")).toString();
        QObject *object = item;
        QVariant value;
        // E.g. "parent.selected": step 0 reads the item's parent and casts it to an object, step 1
        // reads "selected" from that object. A missing final property leaves an invalid value and
        // a failure.
        const QStringList steps = path.split(QLatin1Char('.'));
        for (qsizetype i = 0; i < steps.size() && object; ++i) {
            value = object->property(steps.at(i).toUtf8().constData());
            object = i + 1 < steps.size() ? qvariant_cast<QObject *>(value) : nullptr;
        }
        if (!value.isValid()) {
            reply(failure(QStringLiteral("%1 has no property %2").arg(item->objectName(), path)));
            return;
        }
        reply(success({{QStringLiteral("value"), QJsonValue::fromVariant(value)}}));
        return;
    }
    if (cmd == QLatin1String("click")) {
        QQuickItem *item = pick(request, &error);
        if (!item) {
            reply(failure(error));
            return;
        }
        if (const QString why = notReadyForPress(item); !why.isEmpty()) {
            QJsonObject answer = failure(why);
            // notReady marks a state that may pass, so the driver can wait and ask again.
            answer.insert(QStringLiteral("notReady"), true);
            reply(answer);
            return;
        }
        scrollIntoView(item);
        // Scrolling comes first, so that the centre mapped to the scene is where the item now
        // stands.
        QQuickItem *taker = click(item->window(), item->mapToScene(QPointF(item->width() / 2, item->height() / 2)));
        QString takenBy;
        if (taker) {
            // An empty pressTakenBy means no item took the press; an unnamed taker is reported by
            // its class name.
            takenBy = taker->objectName().isEmpty() ? QString::fromLatin1(taker->metaObject()->className())
                                                    : taker->objectName();
        }
        reply(success({{QStringLiteral("pressTakenBy"), takenBy}}));
        return;
    }
    if (cmd == QLatin1String("type")) {
        QQuickWindow *w = window();
        if (!w) {
            reply(failure(QStringLiteral("the window does not exist yet")));
            return;
        }
        const QString key = request.value(QStringLiteral("key")).toString();
        if (!key.isEmpty()) {
            // Only these four key names are known. An unknown key fails before any text is typed,
            // and a valid key is sent before the text.
            static const QHash<QString, int> named{{QStringLiteral("Return"), Qt::Key_Return},
                                                   {QStringLiteral("Escape"), Qt::Key_Escape},
                                                   {QStringLiteral("Tab"), Qt::Key_Tab},
                                                   {QStringLiteral("Backspace"), Qt::Key_Backspace}};
            const int code = named.value(key, 0);
            if (!code) {
                reply(failure(QStringLiteral("unknown key %1").arg(key)));
                return;
            }
            qt_handleKeyEvent(w, QEvent::KeyPress, code, Qt::NoModifier, QString(), false, 1);
            qt_handleKeyEvent(w, QEvent::KeyRelease, code, Qt::NoModifier, QString(), false, 1);
        }
        const QString text = request.value(QStringLiteral("text")).toString();
        // Each UTF-16 unit is sent as a press and a release carrying its own text.
        for (const QChar c : text) {
            qt_handleKeyEvent(w, QEvent::KeyPress, keyOf(c), Qt::NoModifier, QString(c), false, 1);
            qt_handleKeyEvent(w, QEvent::KeyRelease, keyOf(c), Qt::NoModifier, QString(c), false, 1);
        }
        reply(success());
        return;
    }
    if (cmd == QLatin1String("firstFrame")) {
        const QString name = request.value(QStringLiteral("name")).toString();
        // The default timeout is 30000 ms. E.g. 500 ms puts the deadline 500000000 ns ahead, and
        // the timer fires at 510 ms, so deliverFrames already sees the deadline passed and can
        // answer.
        const qint64 timeoutMs = qint64(request.value(QStringLiteral("timeoutMs")).toDouble(30000));
        QQuickWindow *w = window();
        if (w)
            watchWindow(w);
        {
            std::lock_guard lock(m_frames->mutex);
            // The name is watched even when no window exists yet, so any frame swapped after the
            // window is watched can stamp it.
            m_frames->watched.insert(name);
        }
        m_pendingFrames.append(PendingFrame{name, reply, monotonicNs() + timeoutMs * 1000000});
        // A later frame may be needed to see an item that is already shown.
        if (w)
            w->update();
        QTimer::singleShot(std::chrono::milliseconds(timeoutMs + 10), this, &Automation::deliverFrames);
        deliverFrames();
        return;
    }
    if (cmd == QLatin1String("grab")) {
        QQuickWindow *w = window();
        const QString path = request.value(QStringLiteral("path")).toString();
        // A missing window, an empty path and a failed save all give the same failure.
        if (!w || path.isEmpty() || !w->grabWindow().save(path, "PNG")) {
            reply(failure(QStringLiteral("cannot save a picture of the window to %1").arg(path)));
            return;
        }
        reply(success());
        return;
    }
    if (cmd == QLatin1String("trayOpen")) {
        // Replies success even when no tray hook is set.
        if (m_hooks.openTrayMenu)
            m_hooks.openTrayMenu();
        reply(success());
        return;
    }
    // Both commands walk the visible tray menu's actions in order, skipping separators: trayItems
    // lists them, and trayClick clicks the first entry whose text equals "label".
    if (cmd == QLatin1String("trayItems") || cmd == QLatin1String("trayClick")) {
        QMenu *menu = m_hooks.trayMenu ? m_hooks.trayMenu() : nullptr;
        if (!menu || !menu->isVisible()) {
            reply(failure(QStringLiteral("the tray menu is not open")));
            return;
        }
        const QString label = request.value(QStringLiteral("label")).toString();
        QJsonArray items;
        const QList<QAction *> actions = menu->actions();
        for (QAction *action : actions) {
            if (action->isSeparator())
                continue;
            if (cmd == QLatin1String("trayClick") && action->text() == label) {
                const QRect geometry = menu->actionGeometry(action);
                QWindow *handle = menu->windowHandle();
                if (!handle || geometry.isEmpty()) {
                    reply(failure(QStringLiteral("the entry %1 is not on screen").arg(label)));
                    return;
                }
                // The click goes to the centre of the entry, in the menu window's own coordinates,
                // with timestamps kept far apart as in click().
                const QPointF local = geometry.center();
                const QPointF global = handle->mapToGlobal(local);
                m_timestamp += 1000;
                qt_handleMouseEvent(handle, local, global, Qt::NoButton, Qt::NoButton, QEvent::MouseMove,
                                    Qt::NoModifier, m_timestamp);
                qt_handleMouseEvent(handle, local, global, Qt::LeftButton, Qt::LeftButton, QEvent::MouseButtonPress,
                                    Qt::NoModifier, ++m_timestamp);
                qt_handleMouseEvent(handle, local, global, Qt::NoButton, Qt::LeftButton, QEvent::MouseButtonRelease,
                                    Qt::NoModifier, ++m_timestamp);
                reply(success());
                return;
            }
            items.append(QJsonObject{{QStringLiteral("label"), action->text()},
                                     {QStringLiteral("enabled"), action->isEnabled()},
                                     {QStringLiteral("checked"), action->isCheckable() && action->isChecked()}});
        }
        // Reaching here in trayClick means no entry bore the label.
        if (cmd == QLatin1String("trayClick"))
            reply(failure(QStringLiteral("the tray menu has no entry %1").arg(label)));
        else
            reply(success({{QStringLiteral("items"), items}}));
        return;
    }
    reply(failure(QStringLiteral("unknown command %1").arg(cmd)));
}

} // namespace norvane
