/*
 * Implements IpcWorker, where each typed operation builds a JSON params object, sends it through
 * callRpc and decodes the result, letting decoding errors propagate to the caller. connect creates
 * a fresh JsonRpcClient parented to the worker, forwards its onDisconnected to the disconnected
 * signal, awaits the socket and only then subscribes to the six notification methods. Each
 * subscription routes params to a decode member that emits one typed signal or drops the event.
 * disconnect cancels the subscriptions before closing, disposing and deleting the client. m_client
 * and m_subscriptions are the state that connect, disconnect and the destructor share.
 */
#include "core/ipcworker.h"

#include <tuple>

#include "util/async.h"
#include "util/logfilewriter.h"

namespace norvane {

namespace {

// The text member of an object-or-null params; "" when null or missing. Other shapes throw.
QString textMember(const json::value &params, std::string_view key)
{
    if (params.is_null())
        return QString();
    const json::object &obj = json::asObject(params, "params");
    return json::optString(obj, key).value_or(QString());
}

} // namespace

IpcWorker::IpcWorker(QString socketPath, QObject *parent)
    : QObject(parent)
    , m_socketPath(std::move(socketPath))
{
}

IpcWorker::~IpcWorker()
{
    // Subscriptions are cancelled first so no stream delivers to this worker while it is being
    // destroyed.
    cancelSubscriptions();
    if (m_client) {
        // Cleared so a connection end before the deferred deletion runs emits nothing.
        m_client->onDisconnected = nullptr;
        m_client->deleteLater();
    }
}

QCoro::Task<> IpcWorker::connect()
{
    // An earlier client is closed and dropped first, so at most one client is held at a time.
    if (m_client)
        co_await disconnect();
    auto *client = new JsonRpcClient(m_socketPath, this);
    // m_client is set before the await so a disconnect() issued while connecting can find and
    // close this client.
    m_client = client;
    // The worker may be destroyed while this coroutine or a later socket end is pending; the guard
    // turns both into no-ops.
    QPointer<IpcWorker> self(this);
    client->onDisconnected = [self]() {
        if (self)
            Q_EMIT self->disconnected();
    };
    co_await client->connect();
    // If the worker is gone, or a later connect or disconnect replaced m_client during the await,
    // the stale client is not subscribed. A throwing client->connect() skips this and leaves the
    // unconnected client in m_client.
    if (!self || m_client != client)
        co_return;
    subscribeEvents();
}

void IpcWorker::subscribeEvents()
{
    using Decoder = void (IpcWorker::*)(const json::value &);
    struct EventSpec
    {
        const char *method;
        Decoder decode;
    };
    static constexpr EventSpec events[] = {
        {"event.log", &IpcWorker::decodeLog},
        {"event.urlTest", &IpcWorker::decodeUrlTest},
        {"event.modeUpdate", &IpcWorker::decodeModeUpdate},
        {"event.connEvent", &IpcWorker::decodeConnEvent},
        {"event.stateUpdate", &IpcWorker::decodeStateUpdate},
        {"event.trafficUpdate", &IpcWorker::decodeTrafficUpdate},
    };
    // Ties the table to the six subscription slots, so adding an event without a slot fails to
    // compile.
    static_assert(std::size(events) == std::tuple_size_v<decltype(m_subscriptions)>);
    QPointer<IpcWorker> self(this);
    for (std::size_t i = 0; i < std::size(events); ++i) {
        const Decoder decode = events[i].decode;
        // Each slot receives the subscription for its table entry, so slot i always belongs to
        // events[i].
        m_subscriptions[i] = m_client->notifications(QString::fromLatin1(events[i].method))
                                 ->listen([self, decode](const RpcNotification &n) {
                                     // Delivery happens on a later event-loop turn, by which time
                                     // the worker may already be destroyed.
                                     if (self)
                                         (self.data()->*decode)(n.params);
                                 });
    }
}

void IpcWorker::decodeLog(const json::value &params)
{
    // Unlike traffic updates, unreadable log events are dropped without a trace, because logging
    // about them would feed back into the log.
    if (!params.is_object())
        return;
    LogEntry entry;
    try {
        entry = LogEntry::fromJson(params.get_object());
    } catch (const std::exception &) {
        return; // a core log line that cannot be read is dropped; logging never fails
    }
    Q_EMIT logReceived(entry);
}

void IpcWorker::decodeUrlTest(const json::value &)
{
    // The params are ignored; any notification of this method emits.
    Q_EMIT delayTested();
}

void IpcWorker::decodeModeUpdate(const json::value &params)
{
    QString mode;
    try {
        mode = textMember(params, "mode");
    } catch (const std::exception &) {
        return; // a notification of the wrong shape has no effect
    }
    Q_EMIT modeChanged(mode);
}

void IpcWorker::decodeConnEvent(const json::value &params)
{
    std::optional<qint64> id;
    std::optional<QString> type;
    try {
        if (!params.is_object())
            return;
        id = json::optInteger(params.get_object(), "id");
        type = json::optString(params.get_object(), "type");
    } catch (const std::exception &) {
        return; // an event that cannot be read changes nothing; the next query shows the truth
    }
    // Both members are needed; a type other than "open" or "close" emits nothing.
    if (!id || !type)
        return;
    if (*type == QLatin1String("close"))
        Q_EMIT connectionClosed(*id);
    else if (*type == QLatin1String("open"))
        Q_EMIT connectionOpened(*id);
}

void IpcWorker::decodeStateUpdate(const json::value &params)
{
    QString state;
    try {
        state = textMember(params, "state");
    } catch (const std::exception &) {
        return;
    }
    Q_EMIT stateChanged(state);
}

void IpcWorker::decodeTrafficUpdate(const json::value &params)
{
    CoreStats stats;
    try {
        stats = parseStatsJson(params);
    } catch (const std::exception &e) {
        // A traffic update that cannot be parsed is logged as a warning under "traffic" and then
        // dropped.
        appLog(QStringLiteral("traffic"), errorText(e), LogLevel::warning);
        return;
    }
    Q_EMIT statsReported(stats);
}

void IpcWorker::cancelSubscriptions()
{
    for (auto &s : m_subscriptions)
        s.cancel();
}

QCoro::Task<> IpcWorker::disconnect()
{
    cancelSubscriptions();
    // A guarded copy, because the client can be deleted during the await and m_client can be
    // replaced by a concurrent connect.
    QPointer<JsonRpcClient> client = m_client;
    if (client) {
        try {
            // withTimeout caps the wait at disconnectLimit (3000 ms by default); a failure is only
            // logged so the cleanup below always runs.
            co_await withTimeout(client->disconnect(), disconnectLimit, QStringLiteral("IPC disconnect timed out"));
        } catch (const std::exception &e) {
            appLog(QStringLiteral("ipc"), QStringLiteral("IPC disconnect timed out: %1").arg(errorText(e)),
                   LogLevel::warning);
        }
    }
    // Checked again because the client may have been destroyed while the await was suspended.
    if (client) {
        client->onDisconnected = nullptr;
        // dispose ends every notification stream so any remaining listener sees end-of-stream.
        client->dispose();
        client->deleteLater();
    }
    // m_client is cleared only when it still holds this client, so a newer client installed during
    // the await survives.
    if (m_client == client)
        m_client = nullptr;
}

QCoro::Task<json::value> IpcWorker::callRpc(QString method, std::optional<json::object> params)
{
    // This check fails early with its own message; a connected client then applies its own
    // timeouts and errors.
    if (!m_client || !m_client->isConnected())
        throw StateError(QStringLiteral("IPC not connected"));
    co_return co_await m_client->call(std::move(method), std::move(params));
}

QCoro::Task<QString> IpcWorker::getVersion()
{
    const json::value result = co_await callRpc(QStringLiteral("core.getVersion"));
    co_return parseVersionJson(result);
}

QCoro::Task<> IpcWorker::startCoreWithContent(QString content, QString ruleSetProxy)
{
    json::object params;
    params["content"] = json::fromQString(content);
    params["rule_set_proxy"] = json::fromQString(ruleSetProxy);
    // The result is discarded; only an error response or a timeout surfaces, as an exception.
    co_await callRpc(QStringLiteral("core.startWithContent"), std::move(params));
}

QCoro::Task<QString> IpcWorker::checkConfig(QString content)
{
    json::object params;
    params["content"] = json::fromQString(content);
    json::value result;
    try {
        result = co_await callRpc(QStringLiteral("core.checkConfig"), std::move(params));
    } catch (const JsonRpcException &e) {
        co_return e.error().message;
    }
    // For example {"error":"bad outbound"} gives "bad outbound"; a result with no "error", or a
    // non-object result, gives "".
    if (result.is_object())
        co_return json::optString(result.get_object(), "error").value_or(QString());
    co_return QString();
}

QCoro::Task<QString> IpcWorker::queryState()
{
    const json::value result = co_await callRpc(QStringLiteral("core.queryState"));
    // A null result is reported as the state "created".
    if (result.is_null())
        co_return QStringLiteral("created");
    co_return json::asString(result, "state");
}

QCoro::Task<std::optional<QStringList>> IpcWorker::queryModes()
{
    const json::value result = co_await callRpc(QStringLiteral("core.queryMode"));
    // A non-object result or a missing or non-array "modes" gives nullopt, not an empty list.
    if (!result.is_object())
        co_return std::nullopt;
    const json::value *modes = result.get_object().if_contains("modes");
    if (!modes || !modes->is_array())
        co_return std::nullopt;
    QStringList names;
    for (const json::value &m : modes->get_array())
        names.append(json::asString(m, "mode"));
    co_return names;
}

QCoro::Task<std::pair<QList<ProxyGroup>, DelayMap>> IpcWorker::queryProxies()
{
    const json::value result = co_await callRpc(QStringLiteral("core.queryProxies"));
    co_return parseProxiesJson(result);
}

QCoro::Task<> IpcWorker::setMode(QString mode)
{
    json::object params;
    params["mode"] = json::fromQString(mode);
    co_await callRpc(QStringLiteral("core.setMode"), std::move(params));
}

QCoro::Task<> IpcWorker::selectProxy(QString groupTag, QString outboundTag)
{
    json::object params;
    params["group_tag"] = json::fromQString(groupTag);
    params["outbound_tag"] = json::fromQString(outboundTag);
    co_await callRpc(QStringLiteral("core.selectProxy"), std::move(params));
}

QCoro::Task<qint64> IpcWorker::testDelay(QString tag, QString url)
{
    const DelayResult result = co_await testDelayWithReason(std::move(tag), std::move(url));
    co_return result.delay;
}

QCoro::Task<IpcWorker::DelayResult> IpcWorker::testDelayWithReason(QString tag, QString url)
{
    json::object params;
    params["tag"] = json::fromQString(tag);
    // The core is told to give up after 3000 ms; the client's own request timeout is separate.
    params["timeout_ms"] = delayTestTimeoutMs;
    if (!url.isEmpty())
        params["url"] = json::fromQString(url);
    const json::value result = co_await callRpc(QStringLiteral("core.testDelay"), std::move(params));
    DelayResult out;
    // A null result gives delay -1 and an empty error.
    if (result.is_null())
        co_return out;
    const json::object &obj = json::asObject(result, "result");
    // The reason is recorded even when a delay is also present; a non-string "error" is ignored.
    if (const json::value *error = obj.if_contains("error"); error && error->is_string())
        out.error = json::toQString(error->as_string());
    const json::value *delay = obj.if_contains("delay");
    if (!delay || delay->is_null())
        co_return out;
    // For example {"delay":"12"} throws TypeError, while {"delay":null} or a missing delay gives
    // -1.
    if (!json::isInteger(*delay))
        throw TypeError(QStringLiteral("\"delay\" must be an integer"));
    out.delay = json::truncateNumber(*delay);
    co_return out;
}

QCoro::Task<QList<ConnectionInfo>> IpcWorker::queryConnections()
{
    // An explicit empty object is sent as params, unlike the calls that send none.
    const json::value result = co_await callRpc(QStringLiteral("core.queryConnections"), json::object{});
    co_return ConnectionInfo::listFromJson(result);
}

QCoro::Task<qint64> IpcWorker::closeConnection(std::optional<qint64> id)
{
    json::object params;
    // No id sends the literal "all", which asks the core to close every connection.
    if (id)
        params["id"] = *id;
    else
        params["id"] = "all";
    const json::value result = co_await callRpc(QStringLiteral("core.closeConnection"), std::move(params));
    // {"closed":3} gives 3; a non-object result or a missing count gives 0.
    co_return result.is_object() ? json::optInteger(result.get_object(), "closed").value_or(0) : 0;
}

QCoro::Task<DelayMap> IpcWorker::testGroupDelay(QString groupTag, QString url)
{
    json::object params;
    params["group_tag"] = json::fromQString(groupTag);
    params["timeout_ms"] = delayTestTimeoutMs;
    if (!url.isEmpty())
        params["url"] = json::fromQString(url);
    const json::value result = co_await callRpc(QStringLiteral("core.testGroupDelay"), std::move(params));
    co_return parseGroupDelayJson(result);
}

QCoro::Task<> IpcWorker::stopCore()
{
    co_await callRpc(QStringLiteral("core.stop"));
}

QCoro::Task<QString> IpcWorker::convertRpc(QString content)
{
    json::object params;
    params["content"] = json::fromQString(content);
    const json::value result = co_await callRpc(QStringLiteral("core.convert"), std::move(params));
    // An empty or non-string "json" counts as no result and falls through to the throw.
    if (result.is_object()) {
        if (const json::value *j = result.get_object().if_contains("json");
            j && j->is_string() && !j->get_string().empty())
            co_return json::toQString(j->get_string());
    }
    throw StateError(QStringLiteral("core.convert returned no json result"));
}

QCoro::Task<ConvertedProfile> IpcWorker::convertProfileRpc(QString content, bool homeFiles)
{
    json::object params;
    params["content"] = json::fromQString(content);
    // The flag is sent only when set, so a request without home files matches what an older core
    // expects.
    if (homeFiles)
        params["home_files"] = true;
    const json::value result = co_await callRpc(QStringLiteral("core.convert"), std::move(params));
    ConvertedProfile converted;
    if (result.is_object()) {
        const json::object &o = result.get_object();
        if (const json::value *j = o.if_contains("json"); j && j->is_string())
            converted.json = json::toQString(j->get_string());
        // An addition older cores do not send: absent or malformed, it says nothing.
        if (const json::value *w = o.if_contains("warnings"); w && w->is_array()) {
            for (const json::value &e : w->get_array()) {
                // Entries that fromJson cannot read are skipped without failing the conversion.
                if (auto warning = ConversionWarning::fromJson(e))
                    converted.warnings.append(std::move(*warning));
            }
        }
    }
    // An empty json throws even when warnings were collected.
    if (converted.json.isEmpty())
        throw StateError(QStringLiteral("core.convert returned no json result"));
    co_return converted;
}

} // namespace norvane
