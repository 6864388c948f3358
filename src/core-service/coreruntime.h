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

#include "core-service/connectiontable.h"
#include "core-service/coreconfig.h"
#include "core-service/dns/resolver.h"
#include "core-service/inboundlistener.h"
#include "core-service/mixedinbound.h"
#include "core-service/privileges.h"
#include "core-service/router.h"
#include "core-service/rules/rulesetstore.h"
#include "core-service/runtimeswitch.h"
#include "core-service/tun/tuninbound.h"

// One running configuration: its listening inbounds, its router, the current member of every group
// and the delays measured for its outbounds. The connections and the traffic totals belong to the
// run (RuntimeSwitch, ConnectionTable), which a reload hands from one configuration to the next:
// a configuration that replaces another takes over the listeners that stay the same, the group
// selections and the delays, and keeps the connections whose path it leaves as it was.
namespace norvane::coreservice {

namespace json = boost::json;

struct RuntimeHooks
{
    std::function<std::string()> mode;
    LogFunction log;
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
    // Binds every inbound and starts the periodic group tests, serving through run (the listeners
    // hold it as their broker). With previous (the configuration in effect, on the same run) the
    // listeners whose inbound stays the same are taken over instead of bound again, and the group
    // selections and delays carry over. Throws std::runtime_error, leaving previous as it was.
    void start(const std::shared_ptr<RuntimeSwitch> &run, CoreRuntime *previous = nullptr);
    // Stops listening (on the listeners it still holds) and testing. Its connections belong to the run.
    void stop();

    // Whether a connection of the configuration before may stay open under the new one: it came in
    // through a listener that stays, and every outbound on its path is still there (each group on the
    // way still holds the next step, and the node that carries it and everything that node dials
    // through are defined as before). A connection that is not routed yet is kept when its listener
    // stays; it is routed by the new configuration.
    class KeepCheck
    {
    public:
        KeepCheck(const CoreRuntime &now, const CoreRuntime *before);
        [[nodiscard]] bool keeps(const ProxiedConnection &connection, const ConnectionRoute *route);
        // The outbound is defined as before, and so is everything it dials through.
        [[nodiscard]] bool unchangedOutbound(const std::string &tag) { return unchanged(tag, 0); }

    private:
        [[nodiscard]] bool unchanged(const std::string &tag, std::size_t depth);
        const CoreRuntime &m_now;
        const CoreRuntime *m_before;
        std::vector<std::uint64_t> m_listeners;
        std::unordered_map<std::string, bool> m_unchanged;
    };

    [[nodiscard]] const CoreConfig &config() const { return m_config; }
    [[nodiscard]] const std::vector<std::shared_ptr<InboundListener>> &inbounds() const { return m_inbounds; }
    [[nodiscard]] const std::vector<std::shared_ptr<tun::TunInbound>> &tunInbounds() const { return m_tunInbounds; }

    // Groups: the answer of "core.queryProxies", as a value and as the JSON text it is sent as.
    [[nodiscard]] json::array proxiesJson() const;
    [[nodiscard]] std::string proxiesJsonText() const;
    // Throws RpcFailure.
    void select(const std::string &groupTag, const std::string &memberTag);
    // The leaf outbound a tag leads to through the current selections.
    [[nodiscard]] const OutboundSpec *resolveLeaf(std::string_view tag) const;
    // OutboundDirectory
    [[nodiscard]] OutboundPtr leaf(std::string_view tag) const override;

    // Delay tests. A failed test stores 0 ("no result") and gives nullopt, with the reason in error.
    // url: the address to fetch; empty: the outbound's own (that of its urltest group), else the
    // default.
    asio::awaitable<std::optional<std::int64_t>> testOutbound(std::string tag, std::chrono::milliseconds limit,
                                                              std::string *error = nullptr, std::string url = {});
    // Tests every member of a group, at most maxParallelTests at a time; gives member -> delay for
    // the members that answered. A urltest group then selects its fastest member.
    asio::awaitable<std::map<std::string, std::int64_t>>
    testGroup(std::string groupTag, std::chrono::milliseconds limit, std::string url = {});
    // The member a group uses now.
    [[nodiscard]] std::string selectedMember(std::string_view groupTag) const;
    // The last result of an outbound: delay in ms (0 for a failed test) and when (ms since the epoch).
    [[nodiscard]] std::optional<std::pair<std::int64_t, std::int64_t>> lastDelay(const std::string &tag) const;

    // Statistics of the run.
    [[nodiscard]] std::shared_ptr<TrafficCounters> counters() override { return m_table->untracked(); }
    [[nodiscard]] std::size_t activeConnections() const { return m_table->totals().connections; }
    [[nodiscard]] std::int64_t startedAtMs() const { return m_table->startedAtMs(); }

    [[nodiscard]] const Router &router() const { return *m_router; }
    // Opens a stream to a destination through an outbound by tag (groups resolved), for the core's
    // own connections: rule-set downloads and DNS queries through a detour.
    asio::awaitable<StreamPtr> dialStreamVia(std::string tag, Destination destination, Deadline deadline);

    // ConnectionBroker
    asio::awaitable<StreamPtr> open(ConnectionMetadata connection) override;
    // Throws StaleRoute when a reload replaced this configuration before the route was recorded.
    asio::awaitable<StreamPtr> openFor(std::shared_ptr<ProxiedConnection> connection,
                                       ConnectionMetadata metadata) override;
    void connectionOpened(const std::shared_ptr<ProxiedConnection> &connection) override;
    void connectionClosed(const std::shared_ptr<ProxiedConnection> &connection) override;
    // PacketBroker
    std::string routePacket(const Destination &destination, const std::string &inboundTag) override;
    asio::awaitable<PacketConnPtr> openPacket(std::string outboundTag, Destination destination) override;

    // From the run: a listed connection ended (its "close" event), a log line of a listener.
    void connectionEnded(const ConnectionTable::Ended &ended);
    void reportLog(LogLevel level, std::string message) { log(level, std::move(message)); }

    static constexpr std::size_t maxParallelTests = 8;
    // The periodic tests of urltest groups: how many start in a second at most, how many make a slice
    // after which the group may move to a faster member, and how long each may take.
    static constexpr int automaticTestsPerSecond = 64;
    static constexpr std::size_t automaticTestSlice = 512;
    static constexpr auto automaticTestLimit = std::chrono::seconds(5);
    static constexpr auto dialLimit = std::chrono::seconds(10);

private:
    // firstAfterInterval: the group came over from the configuration before with its results, so
    // its first test waits an interval like the ones after it.
    asio::awaitable<void> urlTestLoop(std::string groupTag, bool firstAfterInterval);
    // client: the listed connection the route is recorded on; null for a connection nobody lists.
    asio::awaitable<StreamPtr> dial(std::shared_ptr<ProxiedConnection> client, ConnectionMetadata connection);
    // Starts (or takes over from previous) the listener of each inbound.
    void startInbounds(const std::shared_ptr<RuntimeSwitch> &run, CoreRuntime *previous);
    // Selections, delays and test URLs of previous that still make sense here.
    void carryOver(const CoreRuntime &previous);
    // The hooks, called on the control thread whichever thread reports.
    void log(LogLevel level, std::string message);
    void event(const char *method, json::value params);
    // A log line (method null) or an event from a traffic loop, for the control loop.
    struct Notice
    {
        LogLevel level = LogLevel::info;
        std::string message;
        const char *method = nullptr;
        json::value params;
    };
    void deliver(Notice notice);
    void drainNotices();
    // Whether a line of this level is logged at all.
    [[nodiscard]] bool logs(LogLevel level) const { return int(level) <= m_logThreshold; }
    [[nodiscard]] std::string testUrlFor(const std::string &tag) const;
    [[nodiscard]] DialContext dialContext(std::chrono::steady_clock::duration limit) const;
    // A destination that is one of this core's own listeners (of TCP connections, or of UDP datagrams
    // when udp): a connection there would come straight back in, and again, until descriptors run out.
    [[nodiscard]] bool isOwnListener(const Destination &destination, bool udp = false) const;
    void chooseFastest(const OutboundSpec &group);
    // Where the next delay test runs: the traffic loops in turn.
    [[nodiscard]] asio::any_io_executor testExecutor();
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
    std::vector<std::shared_ptr<InboundListener>> m_inbounds;
    std::vector<std::shared_ptr<tun::TunInbound>> m_tunInbounds;
    // The addresses of this machine, for listeners on all of them.
    std::vector<asio::ip::address> m_localAddresses;
    // Read by every connection, written by selections and group tests.
    mutable std::shared_mutex m_selectionMutex;
    std::unordered_map<std::string, std::string> m_selected;
    // Delays are read and written on the control thread only.
    std::unordered_map<std::string, std::int64_t> m_delays;
    // Made once with the configuration, for "core.queryProxies": each outbound's item as far as it
    // never changes ({"tag":...,"type":...) at m_itemText[m_itemStart[i], m_itemStart[i + 1]), and
    // each group's members as positions in the configuration's outbounds (empty for a leaf).
    std::string m_itemText;
    std::vector<std::size_t> m_itemStart;
    std::vector<std::vector<std::uint32_t>> m_memberPositions;
    // The test URL of each outbound that has one: its own (urltest groups), else that of the first
    // urltest group holding it.
    std::unordered_map<std::string, std::string> m_testUrls;
    // The run's connections and totals; set by start().
    std::shared_ptr<ConnectionTable> m_table = std::make_shared<ConnectionTable>();
    // Groups whose results came over from the configuration before.
    std::set<std::string> m_carriedGroups;
    // When each outbound was last tested (ms since the epoch), beside m_delays.
    std::unordered_map<std::string, std::int64_t> m_delayTimes;
    std::vector<std::shared_ptr<asio::steady_timer>> m_timers;
    std::atomic<bool> m_stopped{false};
    std::size_t m_nextTestLoop = 0; // control thread only
    int m_logThreshold;
    std::mutex m_noticesMutex;
    std::vector<Notice> m_notices;
    std::thread::id m_controlThread;
    // Set on the core's own sockets while a TUN inbound runs (DialContext::socketMark).
    std::atomic<std::uint32_t> m_socketMark{0};
};

} // namespace norvane::coreservice
