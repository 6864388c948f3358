#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "core-service/connectiontable.h"
#include "core-service/mixedinbound.h"

// The broker the listeners hold from a start to the next stop. It hands every connection to the
// configuration in effect, so a reload can put a new configuration under listeners that stay open:
// the listeners never learn that the configuration changed. It also owns the connection table that
// the configurations of one run share.
namespace norvane::coreservice {

class CoreRuntime;

class RuntimeSwitch final : public ConnectionBroker
{
public:
    RuntimeSwitch();
    ~RuntimeSwitch() override;

    [[nodiscard]] const std::shared_ptr<ConnectionTable> &table() const { return m_table; }
    [[nodiscard]] std::shared_ptr<CoreRuntime> current() const;

    // Makes runtime the configuration in effect (on the control loop, after runtime has started):
    // every open connection that runtime would not keep (CoreRuntime::keeps) is reset. Gives their
    // number.
    std::size_t replace(const std::shared_ptr<CoreRuntime> &runtime, const CoreRuntime *previous);
    // The run ends: new connections are refused and every open one is reset.
    void stop();

    // A line for the log of the configuration in effect, from any thread.
    void log(LogLevel level, const std::string &message);

    // ConnectionBroker
    asio::awaitable<StreamPtr> open(ConnectionMetadata connection) override;
    asio::awaitable<StreamPtr> openFor(std::shared_ptr<ProxiedConnection> connection,
                                       ConnectionMetadata metadata) override;
    void connectionOpened(const std::shared_ptr<ProxiedConnection> &connection) override;
    void connectionClosed(const std::shared_ptr<ProxiedConnection> &connection) override;
    [[nodiscard]] std::shared_ptr<TrafficCounters> counters() override { return m_table->untracked(); }
    // PacketBroker
    std::string routePacket(const Destination &destination, const std::string &inboundTag) override;
    asio::awaitable<PacketConnPtr> openPacket(std::string outboundTag, Destination destination) override;

private:
    // The configuration in effect; throws DialFailure once the run has ended.
    [[nodiscard]] std::shared_ptr<CoreRuntime> serving() const;

    const std::shared_ptr<ConnectionTable> m_table = std::make_shared<ConnectionTable>();
    mutable std::mutex m_mutex;
    std::shared_ptr<CoreRuntime> m_current;
    // Set by stop(); m_current stays, for the close events of the connections it resets.
    bool m_stopped = false;
};

// Thrown by a configuration that routed a connection after a reload replaced it: the switch routes
// the connection again through the one in effect.
class StaleRoute : public std::exception
{
public:
    [[nodiscard]] const char *what() const noexcept override { return "the configuration was replaced"; }
};

} // namespace norvane::coreservice
