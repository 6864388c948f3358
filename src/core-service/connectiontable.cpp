/*
 * Keeps the open proxied connections under one mutex, together with the byte counts of connections
 * that have ended. remove folds a connection's counters into the ended totals as it leaves, so
 * totals() adds those to the live counters without gaps. An owner token guards route assignment:
 * replaceOwner installs a new owner and resets the connections its keep test rejects, after which
 * setRoute from the old owner returns false. Resets are collected under the lock and posted to
 * each connection's executor afterwards; list and describe turn routes into JSON rows.
 */
#include "core-service/connectiontable.h"

#include <algorithm>
#include <chrono>

#include <boost/asio/post.hpp>

namespace norvane::coreservice {

namespace {

std::int64_t nowMs()
{
    // Wall-clock milliseconds since the epoch, taken once as the table's start time.
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string sourceOf(const ProxiedConnection *connection)
{
    // Empty when there is no connection or the peer address is unspecified; otherwise the peer
    // address and port as a Destination string.
    return connection && !connection->peer.is_unspecified()
        ? Destination::fromHost(connection->peer.to_string(), connection->peerPort).toString()
        : std::string();
}

} // namespace

ConnectionTable::ConnectionTable()
    : m_startedAtMs(nowMs())
{
}

void ConnectionTable::add(const std::shared_ptr<ProxiedConnection> &connection)
{
    std::lock_guard lock(m_mutex);
    // Keyed by the raw pointer for lookups, while the stored shared_ptr keeps the connection alive
    // as long as it is listed.
    m_open.emplace(connection.get(), connection);
}

std::optional<ConnectionTable::Ended> ConnectionTable::remove(const std::shared_ptr<ProxiedConnection> &connection)
{
    std::lock_guard lock(m_mutex);
    const auto it = m_open.find(connection.get());
    // A connection that is not in the table, or was already removed, returns nullopt and adds
    // nothing to the totals.
    if (it == m_open.end())
        return std::nullopt;
    Ended ended;
    ended.route = connection->route;
    ended.source = sourceOf(connection.get());
    ended.up = connection->counters.up.load(std::memory_order_relaxed);
    ended.down = connection->counters.down.load(std::memory_order_relaxed);
    // Moved into the totals under the lock, so that totals() never counts them twice or not at all.
    m_untracked->up.fetch_add(ended.up, std::memory_order_relaxed);
    m_untracked->down.fetch_add(ended.down, std::memory_order_relaxed);
    m_open.erase(it);
    return ended;
}

bool ConnectionTable::setRoute(const std::shared_ptr<ProxiedConnection> &connection,
                               std::shared_ptr<const ConnectionRoute> route, const void *owner)
{
    std::lock_guard lock(m_mutex);
    // Only the current owner may set a route; a caller whose owner token was replaced gets false,
    // and the route stays as it was.
    if (owner != m_owner)
        return false;
    connection->route = std::move(route);
    return true;
}

std::size_t
ConnectionTable::replaceOwner(const void *owner,
                              const std::function<bool(const ProxiedConnection &, const ConnectionRoute *)> &keep)
{
    std::vector<std::shared_ptr<ProxiedConnection>> cut;
    {
        std::lock_guard lock(m_mutex);
        // The owner switches under the same lock the scan uses, so no setRoute from the old owner
        // can land after the keep test.
        m_owner = owner;
        for (const auto &[key, connection] : m_open) {
            if (!keep(*connection, connection->route.get()))
                cut.push_back(connection);
        }
    }
    // Resets run after the lock is released, since reset only posts work.
    for (const auto &connection : cut)
        reset(connection);
    return cut.size();
}

// The posted lambda holds a shared_ptr, so the connection stays alive until abort runs, even if it
// leaves the table in the meantime.
void ConnectionTable::reset(const std::shared_ptr<ProxiedConnection> &connection)
{
    // On the connection's own loop, where its reads and writes run.
    asio::post(connection->client.executor(), [connection]() { connection->abort(); });
}

bool ConnectionTable::close(std::uint64_t id)
{
    std::shared_ptr<ProxiedConnection> found;
    {
        std::lock_guard lock(m_mutex);
        // A linear scan by route id; a connection with no route yet cannot be closed this way.
        for (const auto &[key, connection] : m_open) {
            if (connection->route && connection->route->id == id) {
                found = connection;
                break;
            }
        }
    }
    if (!found)
        return false;
    reset(found);
    return true;
}

std::size_t ConnectionTable::closeAll()
{
    std::vector<std::shared_ptr<ProxiedConnection>> all;
    {
        std::lock_guard lock(m_mutex);
        all.reserve(m_open.size());
        for (const auto &[key, connection] : m_open)
            all.push_back(connection);
    }
    for (const auto &connection : all)
        reset(connection);
    return all.size();
}

ConnectionTable::Totals ConnectionTable::totals() const
{
    Totals t;
    // Read under the lock that remove holds while moving counts, so an ending connection is
    // counted exactly once, either in the ended totals or as live.
    std::lock_guard lock(m_mutex);
    t.up = m_untracked->up.load(std::memory_order_relaxed);
    t.down = m_untracked->down.load(std::memory_order_relaxed);
    for (const auto &[key, connection] : m_open) {
        t.up += connection->counters.up.load(std::memory_order_relaxed);
        t.down += connection->counters.down.load(std::memory_order_relaxed);
    }
    t.connections = m_open.size();
    return t;
}

json::object ConnectionTable::describe(const ConnectionRoute &route, const ProxiedConnection *connection,
                                       std::uint64_t up, std::uint64_t down)
{
    return describe(route, sourceOf(connection), up, down);
}

json::object ConnectionTable::describe(const ConnectionRoute &route, std::string source, std::uint64_t up,
                                       std::uint64_t down)
{
    json::object o;
    o["id"] = route.id;
    o["inbound"] = route.inbound;
    o["source"] = std::move(source);
    o["destination"] = route.destination.toString();
    // The name the client asked for; empty when it gave an address.
    o["host"] = route.destination.ip ? std::string() : route.destination.host;
    o["network"] = "tcp";
    // The outbound is the first tag of the chain, or empty when the chain is empty.
    o["outbound"] = route.chain.empty() ? std::string() : route.chain.front();
    json::array chain;
    for (const std::string &tag : route.chain)
        chain.emplace_back(tag);
    o["chain"] = std::move(chain);
    o["rule"] = route.rule;
    o["upload"] = up;
    o["download"] = down;
    o["started_at"] = route.startedAtMs;
    return o;
}

json::array ConnectionTable::list() const
{
    struct Row
    {
        std::shared_ptr<const ConnectionRoute> route;
        std::shared_ptr<ProxiedConnection> connection;
    };
    std::vector<Row> rows;
    {
        std::lock_guard lock(m_mutex);
        rows.reserve(m_open.size());
        // Rows copy the shared_ptrs under the lock, so sorting and JSON building run after it is
        // released; connections without a route are skipped.
        for (const auto &[key, connection] : m_open) {
            if (connection->route)
                rows.push_back({connection->route, connection});
        }
    }
    // Sorted by route id so the list comes out in a stable order.
    std::sort(rows.begin(), rows.end(), [](const Row &a, const Row &b) { return a.route->id < b.route->id; });
    json::array out;
    out.reserve(rows.size());
    for (const Row &r : rows)
        out.emplace_back(describe(*r.route, r.connection.get(),
                                  r.connection->counters.up.load(std::memory_order_relaxed),
                                  r.connection->counters.down.load(std::memory_order_relaxed)));
    return out;
}

} // namespace norvane::coreservice
