#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/json.hpp>

#include "core-service/mixedinbound.h"
#include "core-service/relay.h"

// The open connections of a running core and its traffic totals. One table lives from a start to the
// next stop: a reload hands it to the new configuration, so the connections that stay open, the
// totals and the start time carry over. Every member may be called from any thread.
//
// The totals are the bytes of the connections that ended plus those of the open ones (each counts
// its own, ProxiedConnection::counters) plus the bytes of traffic that is not listed (UDP
// associations count into untracked()).
namespace norvane::coreservice {

namespace json = boost::json;

class ConnectionTable
{
public:
    ConnectionTable();

    struct Totals
    {
        std::uint64_t up = 0;
        std::uint64_t down = 0;
        std::size_t connections = 0;
    };
    // What is left of a connection that ended.
    struct Ended
    {
        std::shared_ptr<const ConnectionRoute> route; // null when it was never routed
        std::string source;                           // the client's address and port
        std::uint64_t up = 0;
        std::uint64_t down = 0;
    };

    void add(const std::shared_ptr<ProxiedConnection> &connection);
    // Its bytes stay in the totals. Nothing when the table did not hold it.
    std::optional<Ended> remove(const std::shared_ptr<ProxiedConnection> &connection);

    // Records the route that the configuration `owner` chose. False, and nothing recorded, when owner
    // is no longer the configuration in effect: the connection is routed again by the one that is.
    bool setRoute(const std::shared_ptr<ProxiedConnection> &connection, std::shared_ptr<const ConnectionRoute> route,
                  const void *owner);
    [[nodiscard]] std::uint64_t nextId() { return m_nextId.fetch_add(1, std::memory_order_relaxed); }

    // Makes `owner` the configuration in effect, and resets (on its own executor) every connection that
    // keep refuses; keep sees each connection with its route, null while it has none. Connections routed
    // afterwards by an earlier configuration are refused by setRoute, so none escapes the decision.
    // Gives the number of connections closed.
    std::size_t replaceOwner(const void *owner,
                             const std::function<bool(const ProxiedConnection &, const ConnectionRoute *)> &keep);

    // Resets the connection with that id; false when none has it (it may have ended just now).
    bool close(std::uint64_t id);
    // Resets them all; gives how many.
    std::size_t closeAll();

    [[nodiscard]] Totals totals() const;
    // Bytes that belong to no listed connection.
    [[nodiscard]] std::shared_ptr<TrafficCounters> untracked() const { return m_untracked; }
    [[nodiscard]] std::int64_t startedAtMs() const { return m_startedAtMs; }

    // The routed connections, oldest first:
    // {"id","inbound","source","destination","host","network","outbound","chain","rule","upload","download","started_at"}
    [[nodiscard]] json::array list() const;
    // One connection in that form (bytes as given).
    [[nodiscard]] static json::object describe(const ConnectionRoute &route, const ProxiedConnection *connection,
                                               std::uint64_t up, std::uint64_t down);
    [[nodiscard]] static json::object describe(const ConnectionRoute &route, std::string source, std::uint64_t up,
                                               std::uint64_t down);

private:
    static void reset(const std::shared_ptr<ProxiedConnection> &connection);

    mutable std::mutex m_mutex;
    std::unordered_map<const ProxiedConnection *, std::shared_ptr<ProxiedConnection>> m_open;
    const void *m_owner = nullptr;
    // Ended connections and untracked traffic.
    std::shared_ptr<TrafficCounters> m_untracked = std::make_shared<TrafficCounters>();
    std::atomic<std::uint64_t> m_nextId{1};
    const std::int64_t m_startedAtMs;
};

} // namespace norvane::coreservice
