/*
 * A line-delimited JSON-RPC 2.0 client over a QLocalSocket: each request is one compact JSON
 * object followed by a newline, and each incoming line is either a response, matched to a pending
 * call by its numeric id, or a notification, routed by method name to a NotificationStream.
 * Pending calls are shared PendingCall records in m_pending; an answer, a timeout or a connection
 * failure completes them, and their awaiting coroutines are resumed from a collected list only
 * after the client's bookkeeping is done. Deadlines sit in two queues, normal and long-running,
 * watched by one single-shot timer armed for the earliest live entry. A Subscription holds a weak
 * pointer to its stream and a listener id, so cancelling after the stream is gone removes nothing.
 */
#include "core/ipc/jsonrpcclient.h"

#include <QCoroLocalSocket>

#include "util/logfilewriter.h"

namespace norvane {

namespace {
const QString kCategory = QStringLiteral("ipc");

// Wrapped as an exception_ptr so one error can be stored into every failed call at once.
std::exception_ptr stateError(const char *text)
{
    return std::make_exception_ptr(StateError(QString::fromLatin1(text)));
}
} // namespace

QString RpcError::toString() const
{
    return QStringLiteral("RpcError(%1): %2").arg(code).arg(message);
}

JsonRpcException::JsonRpcException(RpcError error)
    : Error(QStringLiteral("JsonRpcException: ") + error.message)
    , m_error(std::move(error))
{
}

// ---- Subscription ----

Subscription::Subscription(std::weak_ptr<NotificationStream> stream, quint64 id)
    : m_stream(std::move(stream))
    , m_id(id)
{
}

// The moved-from subscription is left with id 0 and an empty weak pointer, so its destructor's
// cancel removes nothing.
Subscription::Subscription(Subscription &&other) noexcept
    : m_stream(std::move(other.m_stream))
    , m_id(std::exchange(other.m_id, 0))
{
}

Subscription &Subscription::operator=(Subscription &&other) noexcept
{
    if (this != &other) {
        // The listener this subscription held is removed before it takes over the other's.
        cancel();
        m_stream = std::move(other.m_stream);
        m_id = std::exchange(other.m_id, 0);
    }
    return *this;
}

Subscription::~Subscription()
{
    cancel();
}

void Subscription::cancel()
{
    if (auto stream = m_stream.lock())
        stream->remove(m_id);
    m_stream.reset();
    // Cancel can be called any number of times; after the first it finds no stream.
    m_id = 0;
}

bool Subscription::isActive() const
{
    return m_id != 0 && !m_stream.expired();
}

// ---- NotificationStream ----

NotificationStream::NotificationStream(QObject *deliveryContext)
    : m_context(deliveryContext)
{
}

Subscription NotificationStream::listen(Listener onEvent, DoneListener onDone)
{
    // The id is used up even on a closed stream, so ids within one stream never repeat.
    const quint64 id = m_nextId++;
    // A listener on a closed stream is told it is done at once and gets an empty subscription.
    if (m_closed) {
        if (onDone)
            onDone();
        return {};
    }
    m_listeners.push_back({id, std::move(onEvent), std::move(onDone)});
    // weak_from_this needs the stream to be owned by a shared_ptr, as notifications() makes it.
    return Subscription(weak_from_this(), id);
}

void NotificationStream::remove(quint64 id)
{
    std::erase_if(m_listeners, [id](const Entry &e) { return e.id == id; });
}

void NotificationStream::add(RpcNotification notification)
{
    // Notifications for a closed stream, or after the delivery context object is gone, are
    // dropped.
    if (m_closed || !m_context)
        return;
    // Never inside the read callback: listeners run on a later turn of the event loop.
    QTimer::singleShot(0, m_context.data(), [weak = weak_from_this(), n = std::move(notification)]() {
        if (auto self = weak.lock())
            self->deliver(n);
    });
}

void NotificationStream::deliver(const RpcNotification &notification)
{
    if (m_closed)
        return;
    // A listener may cancel itself or others while we walk the list: deliver to those still present.
    std::vector<quint64> ids;
    // A snapshot of the ids: listeners added during delivery wait for the next notification,
    // removed ones are skipped by the lookup below.
    ids.reserve(m_listeners.size());
    for (const auto &e : m_listeners)
        ids.push_back(e.id);
    // Keeps the stream alive while listeners run, even if one drops the last outside reference.
    auto self = shared_from_this();
    for (quint64 id : ids) {
        auto it = std::find_if(m_listeners.begin(), m_listeners.end(), [id](const Entry &e) { return e.id == id; });
        if (it == m_listeners.end())
            continue;
        // A copy of the function, so a listener that removes its own entry is not destroyed while
        // it runs.
        auto listener = it->onEvent;
        if (listener)
            listener(notification);
        // A listener that closed the stream ends this delivery.
        if (m_closed)
            return;
    }
}

void NotificationStream::close()
{
    if (m_closed)
        return;
    m_closed = true;
    // Moved out first, so a done callback that listens or cancels touches an empty list instead of
    // the one being walked; listen also sees m_closed and returns at once.
    auto listeners = std::move(m_listeners);
    m_listeners.clear();
    for (auto &e : listeners) {
        if (e.onDone)
            e.onDone();
    }
}

// ---- JsonRpcClient ----

json::value JsonRpcClient::CallAwaiter::await_resume()
{
    // An error set by a response, a timeout or a connection failure is rethrown in the caller;
    // otherwise the result is the response's result, or null when it had none.
    if (call->error)
        std::rethrow_exception(call->error);
    return std::move(*call->result);
}

JsonRpcClient::JsonRpcClient(QString socketPath, QObject *parent)
    : QObject(parent)
    , m_socketPath(std::move(socketPath))
{
    m_timeoutTimer.setSingleShot(true);
    // PreciseTimer keeps deadlines at millisecond accuracy instead of a coarse timer's slack.
    m_timeoutTimer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&m_timeoutTimer, &QTimer::timeout, this, &JsonRpcClient::onTimeoutTimer);
}

JsonRpcClient::~JsonRpcClient()
{
    m_closing = true;
    m_connected = false;
    // The socket's signals are detached before it is aborted, so its end does not reach
    // onSocketEnded.
    releaseSocket();
    // Nobody may wait for ever on a client that is gone.
    failAllPending(stateError("Disconnected"));
    // Streams are closed last, so each listener's done callback still runs.
    dispose();
}

bool JsonRpcClient::isLongRunning(const QString &method)
{
    // These methods get longTimeout; every other method gets defaultTimeout.
    static const QSet<QString> methods{QStringLiteral("core.startWithContent"), QStringLiteral("core.stop"),
                                       QStringLiteral("core.testDelay"), QStringLiteral("core.testGroupDelay")};
    return methods.contains(method);
}

QCoro::Task<> JsonRpcClient::connect()
{
    // Already connected: no new socket and no log line.
    if (m_connected)
        co_return;
    QElapsedTimer stopwatch;
    stopwatch.start();
    // Any earlier socket is aborted and scheduled for deletion before the new one is made.
    releaseSocket();
    // Made without a parent; releaseSocket deletes it.
    auto *socket = new QLocalSocket();
    m_socket = socket;
    QPointer<JsonRpcClient> self(this);
    QString failure;
    bool timedOut = false;

    socket->connectToServer(m_socketPath);
    // A Unix socket usually connects or fails at once; only wait when the attempt is still under way.
    if (socket->state() != QLocalSocket::ConnectedState && socket->state() != QLocalSocket::UnconnectedState) {
        // The QCoro wait suspends rather than blocks, so the client may be destroyed or
        // reconnected meanwhile; the checks after it detect both.
        const bool ok = co_await qCoro(socket).waitForConnected(connectLimit);
        if (!self)
            throw StateError(QStringLiteral("Disconnected"));
        // A timeout counts only when the socket is still trying and is still ours; a refused
        // attempt reports the socket's own error.
        if (!ok && socket->state() != QLocalSocket::UnconnectedState && socket == m_socket)
            timedOut = true;
    }
    // A later connect or a release replaced or cleared m_socket while this one waited; this
    // attempt fails and leaves the newer socket alone.
    if (socket != m_socket)
        throw StateError(QStringLiteral("Disconnected"));
    if (socket->state() != QLocalSocket::ConnectedState) {
        failure = timedOut ? QStringLiteral("connect timed out after %1 ms").arg(connectLimit.count())
                           : socket->errorString();
        m_connected = false;
        releaseSocket();
        appLog(kCategory, QStringLiteral("IPC connect failed: %1 (%2)").arg(m_socketPath, failure), LogLevel::warning);
        // Timeouts throw TimeoutError carrying the limit; other failures throw IoError with the
        // socket's text.
        if (timedOut)
            throw TimeoutError(failure, connectLimit);
        throw IoError(failure);
    }

    m_connected = true;
    // Reset so the end of this connection is handled once by onSocketEnded.
    m_ended = false;
    QObject::connect(socket, &QLocalSocket::readyRead, this, [this]() {
        // A chunk signalled after releaseSocket cleared the socket is ignored.
        if (!m_socket)
            return;
        const QByteArray chunk = m_socket->readAll();
        handleIncoming(chunk.constData(), chunk.size());
    });
    QObject::connect(socket, &QLocalSocket::errorOccurred, this, &JsonRpcClient::onSocketError);
    QObject::connect(socket, &QLocalSocket::disconnected, this, &JsonRpcClient::onSocketEnded);
    appLog(kCategory, QStringLiteral("IPC connected: %1 (%2ms)").arg(m_socketPath).arg(stopwatch.elapsed()));
    // Bytes that arrived before the handlers were attached.
    if (socket->bytesAvailable() > 0) {
        const QByteArray chunk = socket->readAll();
        handleIncoming(chunk.constData(), chunk.size());
    }
}

void JsonRpcClient::attachWithoutSocketForTesting()
{
    m_connected = true;
}

QCoro::Task<json::value> JsonRpcClient::call(QString method, std::optional<json::object> params)
{
    if (!m_connected)
        throw StateError(QStringLiteral("Not connected"));
    // Ids only increase per client, so a late response to an expired call never matches a newer
    // one.
    const qint64 id = m_nextId++;
    auto pending = std::make_shared<PendingCall>();
    m_pending.emplace(id, pending);

    json::object request;
    request.reserve(4);
    request["jsonrpc"] = "2.0";
    request["method"] = json::fromQString(method);
    if (params)
        request["params"] = std::move(*params);
    request["id"] = id;
    std::string line = json::toCompact(request);
    line.push_back('\n');
    // writeMessage drops the line when the connection is gone and only logs a short write; such a
    // call then ends by its timeout or by a later connection failure.
    writeMessage(line);

    const bool isLong = isLongRunning(method);
    const auto limit = isLong ? longTimeout : defaultTimeout;
    // Index 1 holds long-running calls, 0 the rest. Within one queue every deadline is now plus
    // the same limit, so entries stay in deadline order and only each front needs watching.
    auto &queue = m_deadlines[isLong ? 1 : 0];
    queue.push_back({std::chrono::steady_clock::now() + limit, id, method, limit});
    // If the queue already held entries, its front is earlier than this one and the timer already
    // covers it; a new first entry needs the timer re-armed.
    if (queue.size() == 1)
        armTimeoutTimer();

    // A named awaiter: GCC 12 destroys some temporaries of a co_await expression twice.
    CallAwaiter awaiter{std::move(pending)};
    co_return co_await awaiter;
}

void JsonRpcClient::writeMessage(const std::string &line)
{
    // Writes go out in call order; a message queued after the connection ended is dropped.
    if (!m_connected || !m_socket)
        return;
    const qint64 written = m_socket->write(line.data(), qint64(line.size()));
    if (written != qint64(line.size())) {
        appLog(kCategory, QStringLiteral("IPC write failed: %1").arg(m_socket->errorString()), LogLevel::warning);
        return;
    }
    m_socket->flush();
}

void JsonRpcClient::armTimeoutTimer()
{
    std::optional<std::chrono::steady_clock::time_point> earliest;
    // Answered calls leave their deadline in the queue; such entries are popped here from the
    // front and skipped in onTimeoutTimer.
    for (auto &queue : m_deadlines) {
        // Drop entries whose request was already answered.
        while (!queue.empty() && !m_pending.contains(queue.front().id))
            queue.pop_front();
        if (!queue.empty() && (!earliest || queue.front().at < *earliest))
            earliest = queue.front().at;
    }
    if (!earliest) {
        m_timeoutTimer.stop();
        return;
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(*earliest
                                                                            - std::chrono::steady_clock::now());
    // One extra millisecond so the timer fires after the deadline, since onTimeoutTimer expires
    // only entries at or before now; a deadline already past gives 0.
    m_timeoutTimer.start(
        std::max<std::chrono::milliseconds>(wait + std::chrono::milliseconds(1), std::chrono::milliseconds(0)));
}

void JsonRpcClient::onTimeoutTimer()
{
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::shared_ptr<PendingCall>> expired;
    for (auto &queue : m_deadlines) {
        // Queues are in deadline order, so each scan stops at the first entry still in the future.
        while (!queue.empty() && queue.front().at <= now) {
            Deadline d = std::move(queue.front());
            queue.pop_front();
            auto it = m_pending.find(d.id);
            if (it == m_pending.end())
                continue;
            auto call = std::move(it->second);
            m_pending.erase(it);
            call->error = std::make_exception_ptr(
                TimeoutError(QStringLiteral("Request %1 timed out").arg(d.method), d.limit));
            call->done = true;
            expired.push_back(std::move(call));
        }
    }
    // Re-armed before resuming, because a resumed caller may send new calls or delete the client.
    armTimeoutTimer();
    resumeAll(expired);
}

void JsonRpcClient::handleIncoming(const char *data, qsizetype size)
{
    m_readBuffer.append(data, size);
    std::vector<std::shared_ptr<PendingCall>> completed;
    qsizetype start = 0;
    const qsizetype end = m_readBuffer.size();
    const char *buf = m_readBuffer.constData();
    while (start < end) {
        // Each complete newline-terminated line is dispatched and an unfinished tail stays
        // buffered. Example: a buffer holding {a}, a newline, then {b dispatches {a} and keeps {b
        // for the next chunk.
        const void *nl = memchr(buf + start, '\n', std::size_t(end - start));
        if (!nl)
            break;
        const qsizetype lineEnd = static_cast<const char *>(nl) - buf;
        // Empty lines are skipped.
        if (lineEnd > start)
            dispatchLine(buf + start, std::size_t(lineEnd - start), completed);
        start = lineEnd + 1;
    }
    // Trimmed once after the loop, because buf points into m_readBuffer and must not move while
    // lines are parsed.
    if (start > 0)
        m_readBuffer.remove(0, start);
    if (!completed.empty()) {
        // With nothing pending the timer has nothing left to wait for; otherwise it keeps its time
        // and armTimeoutTimer later skips the answered entries.
        if (m_pending.empty())
            m_timeoutTimer.stop();
        resumeAll(completed);
    }
}

void JsonRpcClient::dispatchLine(const char *data, std::size_t size,
                                 std::vector<std::shared_ptr<PendingCall>> &completed)
{
    try {
        json::ParseOptions options;
        // A line with an oversized integer fails to parse and is logged like any malformed line.
        options.rejectOversizedIntegers = true;
        const json::value v = json::parse(std::string_view(data, size), options);
        if (!v.is_object())
            throw TypeError(
                QStringLiteral("expected a JSON object, got %1").arg(QLatin1String(json::kindName(v.kind()))));
        dispatchObject(v.get_object(), completed);
    } catch (const std::exception &e) {
        // Parse errors and the TypeErrors from dispatchObject drop only this line; a call it would
        // have answered waits for its timeout.
        appLog(kCategory, QStringLiteral("IPC malformed JSON: %1").arg(errorText(e)), LogLevel::warning);
    }
}

void JsonRpcClient::dispatchObject(const json::object &obj, std::vector<std::shared_ptr<PendingCall>> &completed)
{
    const json::value *method = obj.if_contains("method");
    const json::value *idValue = obj.if_contains("id");
    // An id without a method is a response; anything with a method is a notification even if it
    // has an id; an object with neither is ignored.
    if (idValue && !method) {
        // A response with a null id matches no call and is ignored.
        if (idValue->is_null())
            return;
        if (!json::isNumber(*idValue))
            throw TypeError(QStringLiteral("response id must be a number"));
        const qint64 id = json::truncateNumber(*idValue);
        std::optional<RpcError> error;
        // An error member that is null counts as absent, so the response is a success.
        if (const json::value *err = obj.if_contains("error"); err && !err->is_null()) {
            const json::object &e = json::asObject(*err, "error");
            const json::value *code = e.if_contains("code");
            if (!code || !(code->is_int64() || (code->is_uint64() && json::isInteger(*code))))
                throw TypeError(QStringLiteral("error code must be an integer"));
            const json::value *message = e.if_contains("message");
            if (!message || !message->is_string())
                throw TypeError(QStringLiteral("error message must be a string"));
            error = RpcError{json::truncateNumber(*code), json::toQString(message->get_string())};
        }
        auto it = m_pending.find(id);
        if (it == m_pending.end())
            return; // never sent, or already timed out
        auto call = std::move(it->second);
        m_pending.erase(it);
        if (error) {
            call->error = std::make_exception_ptr(JsonRpcException(*error));
        } else {
            const json::value *result = obj.if_contains("result");
            // A success without a result member yields null.
            call->result = result ? *result : json::value(nullptr);
        }
        call->done = true;
        completed.push_back(std::move(call));
        return;
    }
    if (method) {
        const QString name = json::asString(*method, "method");
        auto it = m_streams.constFind(name);
        // Notifications whose method has no stream from notifications(), or whose stream is
        // closed, are dropped.
        if (it == m_streams.constEnd() || (*it)->isClosed())
            return;
        const json::value *params = obj.if_contains("params");
        (*it)->add(RpcNotification{params ? *params : json::value(nullptr)});
    }
}

void JsonRpcClient::resumeAll(std::vector<std::shared_ptr<PendingCall>> &calls)
{
    // The client may be deleted by a resumed caller; the calls themselves stay valid.
    for (auto &call : calls) {
        // Exchanged to null so each call is resumed at most once.
        if (auto waiter = std::exchange(call->waiter, nullptr))
            waiter.resume();
    }
    calls.clear();
}

void JsonRpcClient::failAllPending(std::exception_ptr error)
{
    if (m_pending.empty())
        return;
    std::vector<std::shared_ptr<PendingCall>> failed;
    failed.reserve(m_pending.size());
    for (auto &[id, call] : m_pending) {
        // Every pending call gets the same error; the deadline queues are emptied because none of
        // their ids stay pending.
        call->error = error;
        call->done = true;
        failed.push_back(std::move(call));
    }
    m_pending.clear();
    m_deadlines[0].clear();
    m_deadlines[1].clear();
    m_timeoutTimer.stop();
    resumeAll(failed);
}

void JsonRpcClient::onSocketError(QLocalSocket::LocalSocketError error)
{
    if (error == QLocalSocket::PeerClosedError)
        return; // the end handler follows
    m_connected = false;
    const QString text = m_socket ? m_socket->errorString() : QStringLiteral("socket error");
    failAllPending(std::make_exception_ptr(IoError(text)));
}

void JsonRpcClient::onSocketEnded()
{
    // Handled once per connection; connect() clears m_ended.
    if (m_ended)
        return;
    m_ended = true;
    QPointer<JsonRpcClient> self(this);
    m_connected = false;
    failAllPending(stateError("Connection closed"));
    // A resumed caller may have deleted the client; a deliberate disconnect or destruction gives
    // no log and no callback.
    if (!self || m_closing)
        return;
    appLog(kCategory, QStringLiteral("IPC connection closed unexpectedly: %1").arg(m_socketPath), LogLevel::warning);
    if (onDisconnected) {
        // Copied so the callback stays alive if it resets onDisconnected.
        auto callback = onDisconnected;
        callback();
    }
}

QCoro::Task<> JsonRpcClient::disconnect()
{
    m_closing = true;
    m_connected = false;
    // Signals are detached before the calls fail, so the socket's end does not also run
    // onSocketEnded.
    if (m_socket)
        QObject::disconnect(m_socket, nullptr, this, nullptr);
    QPointer<JsonRpcClient> self(this);
    failAllPending(stateError("Disconnected"));
    // A caller resumed by failAllPending may have destroyed the client.
    if (!self)
        co_return;
    m_readBuffer.clear();
    releaseSocket();
    co_return;
}

void JsonRpcClient::releaseSocket()
{
    if (!m_socket)
        return;
    QLocalSocket *socket = std::exchange(m_socket, nullptr);
    QObject::disconnect(socket, nullptr, this, nullptr);
    // abort closes at once and discards unsent data.
    socket->abort();
    // The socket may be inside one of its own signals right now.
    socket->deleteLater();
}

std::shared_ptr<NotificationStream> JsonRpcClient::notifications(const QString &method)
{
    auto it = m_streams.find(method);
    if (it != m_streams.end())
        return *it;
    // This client is the delivery context, so queued deliveries stop once the client is destroyed.
    auto stream = std::make_shared<NotificationStream>(this);
    m_streams.insert(method, stream);
    return stream;
}

void JsonRpcClient::dispose()
{
    // Moved out first so a done callback cannot change the map being walked.
    auto streams = std::move(m_streams);
    m_streams.clear();
    for (auto &stream : streams)
        stream->close();
}

} // namespace norvane
