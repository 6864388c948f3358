/*
 * Serves newline-delimited JSON-RPC 2.0 on a local socket. Each accepted socket gets its own byte
 * buffer, and complete lines are cut from it, recorded in rawLines and requests, and answered by a
 * handler registered with on() or by defaultReply. Replies go through respond, which builds the
 * response (or takes raw bytes) and applies any delay, then through send, which may split the
 * bytes into pieces written on later event-loop turns. defaultReply reads and changes the public
 * core fields, and changes to state or mode are pushed to every client as notifications through
 * notify and sendRaw.
 */
#include "fakecore.h"

#include <QFile>
#include <QTimer>

namespace testing_support {

FakeCore::FakeCore(QObject *parent)
    : QObject(parent)
{
    // Connected once here, so connections are accepted whenever listen() has succeeded.
    connect(&m_server, &QLocalServer::newConnection, this, &FakeCore::onNewConnection);
}

FakeCore::~FakeCore()
{
    // Closes the server, aborts the clients and removes the socket file at m_path.
    stopListening();
}

bool FakeCore::listen(const QString &path)
{
    m_path = path;
    // Removes a leftover socket file at path, so listen does not fail because the name is already
    // in use.
    QLocalServer::removeServer(path);
    m_server.setSocketOptions(QLocalServer::UserAccessOption);
    // m_path is set even when this fails, so stopListening still removes the file at that path.
    return m_server.listen(path);
}

void FakeCore::stopListening()
{
    m_server.close();
    // m_path is kept after closing, so path() still reports it and a later listen can reuse it.
    dropClients();
    if (!m_path.isEmpty())
        QFile::remove(m_path);
}

void FakeCore::on(const QString &method, Handler handler)
{
    // QHash::insert replaces any earlier handler for the same method.
    m_handlers.insert(method, std::move(handler));
}

void FakeCore::on(const QString &method, Reply reply)
{
    // The reply is captured by value, so every call returns the same reply, including its delay.
    m_handlers.insert(method, [reply](const json::value &) { return reply; });
}

int FakeCore::count(const QString &method) const
{
    int n = 0;
    // Counts every recorded request, including notifications that had no id.
    for (const auto &r : requests)
        n += r.method == method ? 1 : 0;
    return n;
}

int FakeCore::clientCount() const
{
    int n = 0;
    // Null pointers (deleted sockets) and sockets that are no longer connected are not counted.
    for (const auto &c : m_clients)
        n += (c && c->state() == QLocalSocket::ConnectedState) ? 1 : 0;
    return n;
}

json::object FakeCore::group(const QString &tag, const QString &type, const QStringList &members,
                             const QString &selected, bool selectable)
{
    json::object g;
    g["tag"] = json::fromQString(tag);
    g["type"] = json::fromQString(type);
    g["selectable"] = selectable;
    // An empty selected falls back to the first member. Members {"a","b"} with selected "" give
    // "a". With no members, selected stays "".
    g["selected"] = json::fromQString(selected.isEmpty() && !members.isEmpty() ? members.first() : selected);
    json::array items;
    for (const QString &m : members) {
        json::object item;
        item["tag"] = json::fromQString(m);
        item["type"] = "socks";
        items.push_back(std::move(item));
    }
    g["items"] = std::move(items);
    return g;
}

void FakeCore::onNewConnection()
{
    // One newConnection signal can stand for several pending sockets, so all of them are taken.
    while (QLocalSocket *socket = m_server.nextPendingConnection()) {
        // Counts every connection ever accepted, unlike clientCount, which counts only live ones.
        ++m_accepted;
        m_clients.append(socket);
        // Parented to this, so sockets that never disconnect are deleted with the fake.
        socket->setParent(this);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket]() { onReadyRead(socket); });
        connect(socket, &QLocalSocket::disconnected, this, [this, socket]() {
            m_buffers.remove(socket);
            socket->deleteLater();
        });
    }
}

void FakeCore::onReadyRead(QLocalSocket *socket)
{
    QByteArray &buffer = m_buffers[socket];
    buffer.append(socket->readAll());
    qsizetype nl;
    // With a buffer of "a\nb", "a" is handled and "b" waits until a later read brings its newline.
    while ((nl = buffer.indexOf('\n')) >= 0) {
        const QByteArray line = buffer.left(nl);
        buffer.remove(0, nl + 1);
        // Blank lines get no reply and are not recorded in rawLines.
        if (!line.trimmed().isEmpty())
            handleLine(socket, line);
        // A handler or a requestReceived slot may drop the clients, which removes this buffer. The
        // reference would then point to a removed entry, so reading stops.
        if (!m_buffers.contains(socket))
            return;
    }
}

void FakeCore::handleLine(QLocalSocket *socket, const QByteArray &line)
{
    // Recorded before parsing, so malformed lines appear in rawLines too.
    rawLines.append(line);
    json::value message;
    try {
        message = json::parse(line);
    } catch (const std::exception &) {
        // Unparseable lines are answered with a null id and code -32700.
        respond(socket, nullptr, Reply::error(-32700, QStringLiteral("Parse error")));
        return;
    }
    if (!message.is_object() || !message.get_object().contains("method")
        || !message.get_object().at("method").is_string()) {
        respond(socket, nullptr, Reply::error(-32600, QStringLiteral("Invalid Request")));
        return;
    }
    const json::object &obj = message.get_object();
    const QString method = json::toQString(obj.at("method").get_string());
    const json::value params = obj.contains("params") ? obj.at("params") : json::value(nullptr);
    const json::value id = obj.contains("id") ? obj.at("id") : json::value(nullptr);
    // Recorded before the handler runs, so handlers and requestReceived listeners already see it
    // in requests.
    requests.append({method, params, id});
    Q_EMIT requestReceived(method);
    // A handler set with on() takes precedence. It also runs for notifications, so its side
    // effects happen even when no answer is sent.
    Reply reply = m_handlers.contains(method) ? m_handlers.value(method)(params) : defaultReply(method, params);
    // Only the presence of the key counts, so "id": null still gets an answer.
    if (!obj.contains("id"))
        return; // a notification from the client gets no answer
    respond(socket, id, reply);
}

FakeCore::Reply FakeCore::defaultReply(const QString &method, const json::value &params)
{
    const json::object empty;
    // Non-object params are read as an empty object, so text() gives an empty string for every
    // key.
    const json::object &p = params.is_object() ? params.get_object() : empty;
    auto text = [&p](const char *key) { return json::optString(p, key).value_or(QString()); };

    if (method == QLatin1String("core.getVersion")) {
        json::object v;
        v["version"] = "1.0.0-fake";
        return Reply::ok(v);
    }
    if (method == QLatin1String("core.queryState"))
        return Reply::ok(json::valueOf(state));
    if (method == QLatin1String("core.startWithContent")) {
        lastContent = text("content");
        lastRuleSetProxy = text("rule_set_proxy");
        // When reloading in place while running, only lastContent and lastRuleSetProxy change and
        // no state event is sent.
        if (reloadsInPlace && state == QLatin1String("running"))
            return Reply::ok();
        // Two event.stateUpdate notifications, "starting" then "running", are written before the
        // reply.
        setState(QStringLiteral("starting"));
        setState(QStringLiteral("running"));
        return Reply::ok();
    }
    if (method == QLatin1String("core.stop")) {
        // From "running" the events are "stopping" then "created". From any other state there is
        // just "created".
        if (state == QLatin1String("running"))
            setState(QStringLiteral("stopping"));
        setState(QStringLiteral("created"));
        return Reply::ok();
    }
    if (method == QLatin1String("core.checkConfig")) {
        json::object r;
        if (!checkError.isEmpty())
            r["error"] = json::fromQString(checkError);
        return Reply::ok(r);
    }
    if (method == QLatin1String("core.queryMode")) {
        json::object r;
        r["modes"] = json::array{"Rule", "Global", "Direct"};
        r["mode"] = json::fromQString(mode);
        return Reply::ok(r);
    }
    if (method == QLatin1String("core.setMode")) {
        // The mode is taken as sent, without checking it against the listed modes.
        mode = text("mode");
        json::object ev;
        ev["mode"] = json::fromQString(mode);
        notify(QStringLiteral("event.modeUpdate"), ev);
        return Reply::ok();
    }
    if (method == QLatin1String("core.queryProxies"))
        return Reply::ok(proxies);
    if (method == QLatin1String("core.selectProxy")) {
        // Every group whose tag matches gets the new selection, whether or not outbound_tag is one
        // of its members.
        for (auto &g : proxies) {
            if (g.is_object() && g.get_object()["tag"] == json::value(json::fromQString(text("group_tag"))))
                g.get_object()["selected"] = json::fromQString(text("outbound_tag"));
        }
        return Reply::ok();
    }
    if (method == QLatin1String("core.testDelay")) {
        json::object r;
        // Tags missing from delays answer 100.
        r["delay"] = delays.value(text("tag"), 100);
        return Reply::ok(r);
    }
    if (method == QLatin1String("core.testGroupDelay")) {
        json::object r;
        for (const auto &g : proxies) {
            // Only matching groups contribute, and each member tag maps to its delay (100 when
            // missing).
            if (!g.is_object() || g.get_object().at("tag") != json::value(json::fromQString(text("group_tag"))))
                continue;
            for (const auto &item : g.get_object().at("items").get_array()) {
                const QString tag = json::toQString(item.get_object().at("tag").get_string());
                r[json::fromQString(tag)] = delays.value(tag, 100);
            }
        }
        // Deferred to a later event-loop turn, so the event follows the immediately written reply.
        QTimer::singleShot(0, this, [this]() { notify(QStringLiteral("event.urlTest"), json::object{}); });
        return Reply::ok(r);
    }
    if (method == QLatin1String("core.convert")) {
        const QString content = text("content");
        // Only content that parses as JSON is accepted, and it is returned unchanged in the "json"
        // field.
        try {
            (void)json::parse(content.toUtf8());
        } catch (const std::exception &) {
            return Reply::error(-32000, QStringLiteral("unsupported content"));
        }
        json::object r;
        r["json"] = json::fromQString(content);
        return Reply::ok(r);
    }
    return Reply::error(-32601, QStringLiteral("Method not found"));
}

void FakeCore::respond(QLocalSocket *socket, const json::value &id, const Reply &reply)
{
    // The request stays recorded, but nothing is ever written for it.
    if (reply.kind == Reply::Kind::never)
        return;
    QByteArray bytes;
    if (reply.kind == Reply::Kind::raw) {
        // Raw bytes are written exactly as given, with no newline added and the id ignored.
        bytes = reply.raw;
    } else {
        json::object response;
        response["jsonrpc"] = "2.0";
        if (reply.kind == Reply::Kind::error) {
            json::object error;
            error["code"] = reply.code;
            error["message"] = json::fromQString(reply.message);
            response["error"] = std::move(error);
        } else {
            response["result"] = reply.result;
        }
        response["id"] = id;
        bytes = QByteArray::fromStdString(json::toCompact(response)) + '\n';
    }
    if (reply.delay.count() > 0) {
        // The socket may be deleted before the delay ends, so the guard is checked before sending
        // the captured bytes.
        QPointer<QLocalSocket> guard(socket);
        QTimer::singleShot(reply.delay, this, [this, guard, bytes]() {
            if (guard)
                send(guard, bytes);
        });
    } else {
        send(socket, bytes);
    }
}

void FakeCore::send(QLocalSocket *socket, QByteArray bytes)
{
    // Bytes for a gone or disconnected socket are silently dropped.
    if (!socket || socket->state() != QLocalSocket::ConnectedState)
        return;
    // With chunkSize 10, a 25-byte line is written as 10 bytes now, 10 bytes about 2 ms later,
    // then the last 5.
    if (chunkSize <= 0 || bytes.size() <= chunkSize) {
        socket->write(bytes);
        socket->flush();
        return;
    }
    // Each piece on its own turn, so the reader sees them as separate chunks.
    QPointer<QLocalSocket> guard(socket);
    const QByteArray piece = bytes.left(chunkSize);
    const QByteArray rest = bytes.mid(chunkSize);
    socket->write(piece);
    socket->flush();
    QTimer::singleShot(2, this, [this, guard, rest]() {
        if (guard)
            send(guard, rest);
    });
}

void FakeCore::sendRaw(const QByteArray &bytes)
{
    // m_clients keeps null pointers for deleted sockets, and these are skipped.
    for (const auto &c : m_clients) {
        if (c)
            send(c, bytes);
    }
}

void FakeCore::notify(const QString &method, json::value params)
{
    json::object n;
    n["jsonrpc"] = "2.0";
    n["method"] = json::fromQString(method);
    n["params"] = std::move(params);
    // Notifications carry no id and go to every client.
    sendRaw(QByteArray::fromStdString(json::toCompact(n)) + '\n');
}

void FakeCore::setState(const QString &newState)
{
    state = newState;
    json::object params;
    params["state"] = json::fromQString(newState);
    notify(QStringLiteral("event.stateUpdate"), params);
}

void FakeCore::dropClients()
{
    // The list is copied and cleared first, so m_clients is already empty while the sockets close.
    const auto clients = m_clients;
    m_clients.clear();
    for (const auto &c : clients) {
        if (c) {
            m_buffers.remove(c);
            c->disconnectFromServer();
            // abort closes at once and discards any unwritten data.
            c->abort();
        }
    }
}

} // namespace testing_support
