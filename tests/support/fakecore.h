#pragma once

#include <chrono>
#include <functional>

#include <QHash>
#include <QList>
#include <QLocalServer>
#include <QLocalSocket>
#include <QObject>
#include <QPointer>

#include "util/json.h"

// An in-process stand-in for the core service: newline-delimited JSON-RPC 2.0 on a QLocalServer,
// answering every method of the service contract like a small core would, and scriptable per test:
// answer late or never, answer with an error, split lines into chunks, send malformed lines and
// notifications, drop the connections.
namespace testing_support {

namespace json = norvane::json;

class FakeCore : public QObject
{
    Q_OBJECT
public:
    struct Reply
    {
        enum class Kind { result, error, never, raw };
        Kind kind = Kind::result;
        json::value result;
        qint64 code = 0;
        QString message;
        QByteArray raw; // sent as it is instead of a response (kind raw)
        std::chrono::milliseconds delay{0};

        static Reply ok(json::value v = nullptr) { return Reply{Kind::result, std::move(v), 0, {}, {}, {}}; }
        static Reply error(qint64 code, QString message)
        {
            return Reply{Kind::error, nullptr, code, std::move(message), {}, {}};
        }
        static Reply never() { return Reply{Kind::never, nullptr, 0, {}, {}, {}}; }
        static Reply rawLine(QByteArray bytes) { return Reply{Kind::raw, nullptr, 0, {}, std::move(bytes), {}}; }
        Reply after(std::chrono::milliseconds d) const
        {
            Reply r = *this;
            r.delay = d;
            return r;
        }
    };
    using Handler = std::function<Reply(const json::value &params)>;

    struct Request
    {
        QString method;
        json::value params;
        json::value id;
    };

    explicit FakeCore(QObject *parent = nullptr);
    ~FakeCore() override;

    // Listens at path (a stale socket file is replaced).
    bool listen(const QString &path);
    void stopListening();
    [[nodiscard]] QString path() const { return m_path; }

    // Replaces the behaviour of one method.
    void on(const QString &method, Handler handler);
    void on(const QString &method, Reply reply);

    // Sends to every connected client.
    void sendRaw(const QByteArray &bytes);
    void notify(const QString &method, json::value params);
    // Closes every client connection.
    void dropClients();
    [[nodiscard]] int clientCount() const;
    [[nodiscard]] int connectionsAccepted() const { return m_accepted; }

    // Outgoing lines are cut into pieces of this many bytes, each written on its own turn (0 = whole).
    int chunkSize = 0;

    // Core behaviour.
    void setState(const QString &state); // also sends event.stateUpdate
    QString state = QStringLiteral("created");
    QString mode = QStringLiteral("Rule");
    json::array proxies;           // what core.queryProxies answers
    QHash<QString, qint64> delays; // what delay tests answer per member; missing = 100
    QString checkError;            // non-empty: core.checkConfig reports it
    QString lastContent;           // content of the last core.startWithContent
    QString lastRuleSetProxy;
    // A start while running applies the configuration in place, as norvane-core does: the state
    // stays "running" and no state event is sent.
    bool reloadsInPlace = false;

    QList<Request> requests;
    QList<QByteArray> rawLines; // every received line as it arrived
    [[nodiscard]] int count(const QString &method) const;

    // Builds a group for `proxies`.
    static json::object group(const QString &tag, const QString &type, const QStringList &members,
                              const QString &selected = {}, bool selectable = true);

Q_SIGNALS:
    void requestReceived(const QString &method);

private:
    void onNewConnection();
    void onReadyRead(QLocalSocket *socket);
    void handleLine(QLocalSocket *socket, const QByteArray &line);
    Reply defaultReply(const QString &method, const json::value &params);
    void send(QLocalSocket *socket, QByteArray bytes);
    void respond(QLocalSocket *socket, const json::value &id, const Reply &reply);

    QLocalServer m_server;
    QString m_path;
    QList<QPointer<QLocalSocket>> m_clients;
    QHash<QLocalSocket *, QByteArray> m_buffers;
    QHash<QString, Handler> m_handlers;
    int m_accepted = 0;
};

} // namespace testing_support
