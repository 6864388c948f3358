#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json.hpp>

#include "core-service/coreconfig.h"
#include "core-service/dns/resolver.h"
#include "core-service/mixedinbound.h"
#include "core-service/privileges.h"
#include "core-service/router.h"
#include "core-service/rules/rulesetstore.h"
#include "core-service/tun/tuninbound.h"

// One running configuration: its listening inbounds, its router, the current member of every group,
// the delays measured for its outbounds, its traffic totals and its open connections. Stopping it
// closes the listeners and every connection it carries.
namespace norvane::coreservice {

namespace json = boost::json;

struct RuntimeHooks
{
    std::function<std::string()> mode;
    std::function<void(int level, const std::string &message)> log;
    std::function<void(const char *method, json::value params)> event;
    // The home directory (the TUN inbound keeps the record of its routes there).
    std::string home;
};

// Where a configuration keeps its rule sets, and how it downloads them.
struct RuntimeOptions
{
    std::string home; // remote rule sets are kept in <home>/rule-sets; relative paths start here
    Privileges privileges = Privileges::current();
    std::string ruleSetProxy; // put in front of every remote rule set's address
};

class CoreRuntime : public ConnectionBroker, public OutboundDirectory, public std::enable_shared_from_this<CoreRuntime>
{
public:
    // executor runs the control side (group tests, events, this object's own calls); connections are
    // served on the traffic executors, the control executor when there are none.
    CoreRuntime(asio::any_io_executor executor, CoreConfig config, RuntimeHooks hooks,
                std::vector<asio::any_io_executor> traffic = {}, RuntimeOptions options = {});
    ~CoreRuntime() override;

    // Loads the rule sets (downloading those without a kept copy) while nothing is bound yet, so a
    // configuration whose sets cannot be had is refused before it replaces the running one. Runs on
    // the control executor. Throws std::runtime_error naming the set and why.
    asio::awaitable<void> prepare();
    // Binds every inbound and starts the periodic group tests and rule-set updates. Throws
    // std::runtime_error.
    void start();
    void stop();

    [[nodiscard]] const CoreConfig &config() const { return m_config; }
    [[nodiscard]] const std::vector<std::shared_ptr<MixedInbound>> &inbounds() const { return m_inbounds; }
    [[nodiscard]] const std::vector<std::shared_ptr<tun::TunInbound>> &tunInbounds() const { return m_tunInbounds; }

    // Groups.
    [[nodiscard]] json::array proxiesJson() const;
    // Throws RpcFailure.
    void select(const std::string &groupTag, const std::string &memberTag);
    // The leaf outbound a tag leads to through the current selections.
    [[nodiscard]] const OutboundSpec *resolveLeaf(std::string_view tag) const;
    // OutboundDirectory
    [[nodiscard]] OutboundPtr leaf(std::string_view tag) const override;

    // Delay tests. A failed test stores 0 ("no result") and gives nullopt, with the reason in error.
    asio::awaitable<std::optional<std::int64_t>> testOutbound(std::string tag, std::chrono::milliseconds limit,
                                                              std::string *error = nullptr);
    // Tests every member of a group, at most maxParallelTests at a time; gives member -> delay for
    // the members that answered. A urltest group then selects its fastest member.
    asio::awaitable<std::map<std::string, std::int64_t>> testGroup(std::string groupTag,
                                                                   std::chrono::milliseconds limit);

    // Statistics.
    [[nodiscard]] std::shared_ptr<TrafficCounters> counters() override { return m_counters; }
    [[nodiscard]] std::size_t activeConnections() const
    {
        std::lock_guard lock(m_connectionsMutex);
        return m_connections.size();
    }
    [[nodiscard]] std::int64_t startedAtMs() const { return m_startedAtMs; }

    [[nodiscard]] const Router &router() const { return *m_router; }
    // Opens a stream to a destination through an outbound by tag (groups resolved), for the core's
    // own connections: rule-set downloads and DNS queries through a detour.
    asio::awaitable<StreamPtr> dialStreamVia(std::string tag, Destination destination, Deadline deadline);

    // ConnectionBroker
    asio::awaitable<StreamPtr> open(ConnectionMetadata connection) override;
    void connectionOpened(const std::shared_ptr<ProxiedConnection> &connection) override;
    void connectionClosed(const std::shared_ptr<ProxiedConnection> &connection) override;
    // PacketBroker
    std::string routePacket(const Destination &destination, const std::string &inboundTag) override;
    asio::awaitable<PacketConnPtr> openPacket(std::string outboundTag, Destination destination) override;

    static constexpr std::size_t maxParallelTests = 8;
    static constexpr auto dialLimit = std::chrono::seconds(10);

private:
    asio::awaitable<void> urlTestLoop(std::string groupTag);
    // The hooks, called on the control thread whichever thread reports.
    void log(int level, std::string message);
    void event(const char *method, json::value params);
    // A log line (method null) or an event from a traffic loop, for the control loop.
    struct Notice
    {
        int level = 0;
        std::string message;
        const char *method = nullptr;
        json::value params;
    };
    void deliver(Notice notice);
    void drainNotices();
    [[nodiscard]] std::string testUrlFor(const std::string &tag) const;
    [[nodiscard]] DialContext dialContext(std::chrono::steady_clock::duration limit) const;
    // A destination that is one of this core's own listeners: a connection there would come straight
    // back in, and again, until descriptors run out.
    [[nodiscard]] bool isOwnListener(const Destination &destination) const;
    void chooseFastest(const OutboundSpec &group);
    // Creates the device and its routes. Throws std::runtime_error.
    void startTun(const InboundSpec &spec);

    asio::any_io_executor m_executor;
    std::vector<asio::any_io_executor> m_traffic;
    CoreConfig m_config;
    RuntimeHooks m_hooks;
    RuntimeOptions m_options;
    // This runtime, for the core's own connections that outlive a call into it.
    std::shared_ptr<std::weak_ptr<CoreRuntime>> m_self = std::make_shared<std::weak_ptr<CoreRuntime>>();
    std::shared_ptr<rules::RuleSetStore> m_ruleSets;
    std::shared_ptr<dns::DnsResolver> m_resolver;
    std::unique_ptr<Router> m_router;
    std::vector<std::shared_ptr<MixedInbound>> m_inbounds;
    std::vector<std::shared_ptr<tun::TunInbound>> m_tunInbounds;
    // The addresses of this machine, for listeners on all of them.
    std::vector<asio::ip::address> m_localAddresses;
    // Read by every connection, written by selections and group tests.
    mutable std::shared_mutex m_selectionMutex;
    std::unordered_map<std::string, std::string> m_selected;
    // Delays are read and written on the control thread only.
    std::unordered_map<std::string, std::int64_t> m_delays;
    // The test URL of each outbound that has one: its own (urltest groups), else that of the first
    // urltest group holding it.
    std::unordered_map<std::string, std::string> m_testUrls;
    std::shared_ptr<TrafficCounters> m_counters = std::make_shared<TrafficCounters>();
    mutable std::mutex m_connectionsMutex;
    std::set<std::shared_ptr<ProxiedConnection>> m_connections;
    std::vector<std::shared_ptr<asio::steady_timer>> m_timers;
    std::int64_t m_startedAtMs = 0;
    std::atomic<std::uint64_t> m_nextConnectionId{1};
    std::atomic<bool> m_stopped{false};
    int m_logThreshold;
    std::mutex m_noticesMutex;
    std::vector<Notice> m_notices;
    std::thread::id m_controlThread;
    // Set on the core's own sockets while a TUN inbound runs (DialContext::socketMark).
    std::atomic<std::uint32_t> m_socketMark{0};
};

} // namespace norvane::coreservice
