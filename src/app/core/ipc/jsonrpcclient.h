#pragma once

#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>

#include <QByteArray>
#include <QCoroTask>
#include <QElapsedTimer>
#include <QHash>
#include <QLocalSocket>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QTimer>

// moc cannot parse the coroutine header.
#ifndef Q_MOC_RUN
#include <coroutine>
#endif

#include "util/errors.h"
#include "util/json.h"

// The app's channel to the core service: JSON-RPC 2.0 over the service's Unix socket, one JSON text
// per line. It matches responses to requests by id, bounds every request with a timeout, and hands
// out the core's notifications as one stream per method. It knows nothing of what the methods mean.
// One client serves one connection; reconnecting means making a new client.
namespace norvane {

class RpcError
{
public:
    qint64 code = 0;
    QString message;
    // "RpcError(" code "): " message
    [[nodiscard]] QString toString() const;
};

class JsonRpcException : public Error
{
public:
    explicit JsonRpcException(RpcError error);
    [[nodiscard]] const RpcError &error() const { return m_error; }
    // The core's own message; what() adds the class name in front.
    [[nodiscard]] QString message() const override { return m_error.message; }

private:
    RpcError m_error;
};

class RpcNotification
{
public:
    json::value params; // as it arrived; null when the notification had none
};

class NotificationStream;

// A listener's hold on a notification stream. Cancelling (or destroying) it stops delivery at once.
class Subscription
{
public:
    Subscription() = default;
    Subscription(std::weak_ptr<NotificationStream> stream, quint64 id);
    Subscription(Subscription &&other) noexcept;
    Subscription &operator=(Subscription &&other) noexcept;
    Subscription(const Subscription &) = delete;
    Subscription &operator=(const Subscription &) = delete;
    ~Subscription();

    void cancel();
    [[nodiscard]] bool isActive() const;

private:
    std::weak_ptr<NotificationStream> m_stream;
    quint64 m_id = 0;
};

// A broadcast stream of one notification method. Events are delivered on a later turn of the event
// loop to the listeners that are subscribed when delivery happens.
class NotificationStream : public std::enable_shared_from_this<NotificationStream>
{
public:
    using Listener = std::function<void(const RpcNotification &)>;
    using DoneListener = std::function<void()>;

    explicit NotificationStream(QObject *deliveryContext);
    [[nodiscard]] Subscription listen(Listener onEvent, DoneListener onDone = {});
    [[nodiscard]] bool isClosed() const { return m_closed; }

    void add(RpcNotification notification);
    void close();

private:
    friend class Subscription;
    struct Entry
    {
        quint64 id;
        Listener onEvent;
        DoneListener onDone;
    };
    void remove(quint64 id);
    void deliver(const RpcNotification &notification);

    QPointer<QObject> m_context;
    std::vector<Entry> m_listeners;
    quint64 m_nextId = 1;
    bool m_closed = false;
};

class JsonRpcClient : public QObject
{
    Q_OBJECT
public:
    explicit JsonRpcClient(QString socketPath, QObject *parent = nullptr);
    ~JsonRpcClient() override;

    static constexpr std::chrono::milliseconds connectLimit{10000};

    [[nodiscard]] QString socketPath() const { return m_socketPath; }
    [[nodiscard]] bool isConnected() const { return m_connected; }

    // Opens the socket; does nothing when already connected. Throws IoError or TimeoutError (10 s).
    QCoro::Task<> connect();
    // Sends a request and completes with its "result". Throws StateError("Not connected") before
    // sending anything when unconnected, JsonRpcException for an error response, TimeoutError
    // ("Request <method> timed out"), or the connection's error when it ends first.
    QCoro::Task<json::value> call(QString method, std::optional<json::object> params = std::nullopt);
    // The stream of one notification method, created on first use.
    [[nodiscard]] std::shared_ptr<NotificationStream> notifications(const QString &method);
    // Closes the connection locally; outstanding requests fail with "Disconnected". Never runs
    // onDisconnected.
    QCoro::Task<> disconnect();
    // Ends every notification stream; listeners see end-of-stream.
    void dispose();

    // Run when the connection ends without a local disconnect.
    std::function<void()> onDisconnected;

    std::chrono::milliseconds defaultTimeout{5000};
    std::chrono::milliseconds longTimeout{30000};
    [[nodiscard]] static bool isLongRunning(const QString &method);

    // The read path: appends bytes to the buffer and dispatches every complete line. The socket feeds
    // it; tests and the fuzzer call it directly.
    void handleIncoming(const char *data, qsizetype size);
    // Marks the client usable without a socket (writes are then dropped), for driving the read path.
    void attachWithoutSocketForTesting();
    [[nodiscard]] qsizetype pendingCountForTesting() const { return qsizetype(m_pending.size()); }

private:
    struct PendingCall
    {
        std::coroutine_handle<> waiter;
        std::optional<json::value> result;
        std::exception_ptr error;
        bool done = false;
    };
    struct CallAwaiter
    {
        std::shared_ptr<PendingCall> call;
        bool await_ready() const noexcept { return call->done; }
        void await_suspend(std::coroutine_handle<> h) noexcept { call->waiter = h; }
        json::value await_resume();
    };
    struct Deadline
    {
        std::chrono::steady_clock::time_point at;
        qint64 id;
        QString method;
        std::chrono::milliseconds limit;
    };

    void dispatchLine(const char *data, std::size_t size, std::vector<std::shared_ptr<PendingCall>> &completed);
    void dispatchObject(const json::object &obj, std::vector<std::shared_ptr<PendingCall>> &completed);
    void writeMessage(const std::string &line);
    void onSocketError(QLocalSocket::LocalSocketError error);
    void onSocketEnded();
    void failAllPending(std::exception_ptr error);
    void armTimeoutTimer();
    void onTimeoutTimer();
    void releaseSocket();
    static void resumeAll(std::vector<std::shared_ptr<PendingCall>> &calls);

    QString m_socketPath;
    QLocalSocket *m_socket = nullptr;
    qint64 m_nextId = 1;
    std::unordered_map<qint64, std::shared_ptr<PendingCall>> m_pending;
    QHash<QString, std::shared_ptr<NotificationStream>> m_streams;
    QByteArray m_readBuffer;
    bool m_connected = false;
    bool m_closing = false;
    bool m_ended = false;
    // Requests in order of their deadlines, one queue per timeout length, so each queue is sorted.
    std::deque<Deadline> m_deadlines[2];
    QTimer m_timeoutTimer;
};

} // namespace norvane
