#include "core-service/runtimeswitch.h"

#include "core-service/coreruntime.h"

namespace norvane::coreservice {

RuntimeSwitch::RuntimeSwitch() = default;

RuntimeSwitch::~RuntimeSwitch() = default;

std::shared_ptr<CoreRuntime> RuntimeSwitch::current() const
{
    std::lock_guard lock(m_mutex);
    return m_current;
}

std::shared_ptr<CoreRuntime> RuntimeSwitch::serving() const
{
    std::lock_guard lock(m_mutex);
    if (m_stopped || !m_current)
        throw DialFailure(DialFailure::Kind::blocked, "the core is stopping");
    return m_current;
}

std::size_t RuntimeSwitch::replace(const std::shared_ptr<CoreRuntime> &runtime, const CoreRuntime *previous)
{
    {
        std::lock_guard lock(m_mutex);
        m_current = runtime;
    }
    // From here on connections route through runtime; one that an earlier configuration routes
    // meanwhile is refused by the table and routed again (StaleRoute).
    CoreRuntime::KeepCheck check(*runtime, previous);
    return m_table->replaceOwner(runtime.get(),
                                 [&check](const ProxiedConnection &connection, const ConnectionRoute *route) {
                                     return check.keeps(connection, route);
                                 });
}

void RuntimeSwitch::stop()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopped = true;
    }
    m_table->replaceOwner(nullptr, [](const ProxiedConnection &, const ConnectionRoute *) { return false; });
}

void RuntimeSwitch::log(LogLevel level, const std::string &message)
{
    if (auto runtime = current())
        runtime->reportLog(level, message);
}

asio::awaitable<StreamPtr> RuntimeSwitch::open(ConnectionMetadata connection)
{
    co_return co_await serving()->open(std::move(connection));
}

asio::awaitable<StreamPtr> RuntimeSwitch::openFor(std::shared_ptr<ProxiedConnection> connection,
                                                  ConnectionMetadata metadata)
{
    // A reload between reading the configuration in effect and recording the route sends the
    // connection round again; reloads are far rarer than that window is long.
    for (;;) {
        const auto runtime = serving();
        try {
            co_return co_await runtime->openFor(connection, metadata);
        } catch (const StaleRoute &) {
        }
    }
}

void RuntimeSwitch::connectionOpened(const std::shared_ptr<ProxiedConnection> &connection)
{
    // Added under this lock, so that stop() either sees the connection or the connection sees stop().
    std::lock_guard lock(m_mutex);
    if (m_stopped) {
        connection->close();
        return;
    }
    m_table->add(connection);
}

void RuntimeSwitch::connectionClosed(const std::shared_ptr<ProxiedConnection> &connection)
{
    const auto ended = m_table->remove(connection);
    if (!ended || !ended->route)
        return;
    if (auto runtime = current())
        runtime->connectionEnded(*ended);
}

std::string RuntimeSwitch::routePacket(const Destination &destination, const std::string &inboundTag)
{
    return serving()->routePacket(destination, inboundTag);
}

asio::awaitable<PacketConnPtr> RuntimeSwitch::openPacket(std::string outboundTag, Destination destination)
{
    co_return co_await serving()->openPacket(std::move(outboundTag), std::move(destination));
}

} // namespace norvane::coreservice
