#pragma once

#include <array>
#include <functional>
#include <memory>

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>

#include "core/coredecoders.h"
#include "core/ipc/jsonrpcclient.h"
#include "domain/connectioninfo.h"
#include "domain/convertedprofile.h"

// The typed face of the core's JSON-RPC interface: one operation per core method, with its params
// built and its result decoded, and the six core events forwarded as (code, payload text) to one
// callback. The core controller owns it; a new connection means a new worker.
namespace norvane {

enum class CoreEvent : int {
    log = 0,
    urlTest = 1,
    modeUpdate = 2,
    connEvent = 3,
    stateUpdate = 4,
    trafficUpdate = 5,
};

class IpcWorker : public QObject
{
    Q_OBJECT
public:
    explicit IpcWorker(QString socketPath, QObject *parent = nullptr);
    ~IpcWorker() override;

    [[nodiscard]] QString socketPath() const { return m_socketPath; }
    [[nodiscard]] bool isConnected() const { return m_client && m_client->isConnected(); }
    [[nodiscard]] JsonRpcClient *client() const { return m_client; }

    std::function<void(int code, const QString &payload)> onEvent;
    std::function<void()> onDisconnected;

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
    QCoro::Task<QString> queryMode();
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

private:
    QCoro::Task<json::value> callRpc(QString method, std::optional<json::object> params = std::nullopt);
    void subscribeEvents();
    void cancelSubscriptions();
    void forward(CoreEvent code, const QString &payload);

    QString m_socketPath;
    QPointer<JsonRpcClient> m_client;
    std::array<Subscription, 6> m_subscriptions;
};

} // namespace norvane
