#pragma once

#include <array>
#include <memory>

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include "core/coredecoders.h"
#include "core/ipc/jsonrpcclient.h"
#include "domain/connectioninfo.h"
#include "domain/convertedprofile.h"
#include "domain/corestats.h"
#include "domain/logentry.h"

// The typed face of the core's JSON-RPC interface: one operation per core method, with its params
// built and its result decoded, and each core event decoded once, where it arrives, into a typed
// signal. A notification of the wrong shape emits nothing. The core link owns it; a new connection
// means a new worker.
namespace norvane {

class IpcWorker : public QObject
{
    Q_OBJECT
public:
    explicit IpcWorker(QString socketPath, QObject *parent = nullptr);
    ~IpcWorker() override;

    [[nodiscard]] QString socketPath() const { return m_socketPath; }
    [[nodiscard]] bool isConnected() const { return m_client && m_client->isConnected(); }
    [[nodiscard]] JsonRpcClient *client() const { return m_client; }

    // Replaces any earlier client, connects, and subscribes to the events. A failed client stays in
    // place unconnected, so commands fail with "IPC not connected" until the next connect.
    QCoro::Task<> connect();
    // Cancels the event subscriptions, closes the client (3 s limit, failures only logged) and drops it.
    QCoro::Task<> disconnect();

    QCoro::Task<QString> getVersion();
    QCoro::Task<> startCoreWithContent(QString content, QString ruleSetProxy);
    // "" when the configuration is valid, else the core's message (also from an RPC error).
    QCoro::Task<QString> checkConfig(QString content);
    QCoro::Task<QString> queryState();
    // The modes the core offers, as it names them; empty when its answer lists none. A list with
    // anything but text in it is a TypeError.
    QCoro::Task<std::optional<QStringList>> queryModes();
    QCoro::Task<std::pair<QList<ProxyGroup>, DelayMap>> queryProxies();
    QCoro::Task<> setMode(QString mode);
    QCoro::Task<> selectProxy(QString groupTag, QString outboundTag);
    // Delay in ms; -1 when the core gave no delay. url: the address the test fetches (the Delay Test
    // URL setting); empty: the core's choice. A core that does not know "url" ignores it and answers.
    QCoro::Task<qint64> testDelay(QString tag, QString url = {});
    // The same with the core's reason when the test failed ("" otherwise).
    struct DelayResult
    {
        qint64 delay = -1;
        QString error;
    };
    QCoro::Task<DelayResult> testDelayWithReason(QString tag, QString url = {});
    QCoro::Task<DelayMap> testGroupDelay(QString groupTag, QString url = {});
    // The open connections, oldest first.
    QCoro::Task<QList<ConnectionInfo>> queryConnections();
    // Closes one connection, or every one when `id` is empty; gives how many were closed.
    QCoro::Task<qint64> closeConnection(std::optional<qint64> id);
    QCoro::Task<> stopCore();
    QCoro::Task<QString> convertRpc(QString content);
    // The same with the core's list of what it could not carry over. homeFiles: the profile lives in
    // the home directory and may name rule files there (never for downloaded content).
    QCoro::Task<ConvertedProfile> convertProfileRpc(QString content, bool homeFiles);

    static constexpr int delayTestTimeoutMs = 3000;
    std::chrono::milliseconds disconnectLimit{3000};

Q_SIGNALS:
    // "event.log": a line of the core's log.
    void logReceived(const norvane::LogEntry &entry);
    // "event.urlTest": a delay test ended; the groups' delays changed.
    void delayTested();
    // "event.modeUpdate": the routing mode, as the core names it ("" when the core sent none).
    void modeChanged(const QString &mode);
    // "event.stateUpdate": the core's state ("" when the core sent none).
    void stateChanged(const QString &state);
    // "event.connEvent": a connection opened or ended.
    void connectionOpened(qint64 id);
    void connectionClosed(qint64 id);
    // "event.trafficUpdate": the core's running totals.
    void statsReported(const norvane::CoreStats &stats);
    // The connection to the service ended (not emitted for disconnect()).
    void disconnected();

private:
    QCoro::Task<json::value> callRpc(QString method, std::optional<json::object> params = std::nullopt);
    void subscribeEvents();
    void cancelSubscriptions();

    void decodeLog(const json::value &params);
    void decodeUrlTest(const json::value &params);
    void decodeModeUpdate(const json::value &params);
    void decodeConnEvent(const json::value &params);
    void decodeStateUpdate(const json::value &params);
    void decodeTrafficUpdate(const json::value &params);

    QString m_socketPath;
    QPointer<JsonRpcClient> m_client;
    std::array<Subscription, 6> m_subscriptions;
};

} // namespace norvane
