/*
 * Gives outbounds that do not override dialPacket a default that refuses UDP, and opens the
 * connection a protocol outbound runs over: through a detour outbound looked up in the context's
 * directory when one is named, else a direct TCP connection.
 */
#include "core-service/outbound.h"

#include "core-service/outbounddialer.h"

namespace norvane::coreservice {

asio::awaitable<PacketConnPtr> Outbound::dialPacket(Destination destination, const DialContext &context)
{
    (void)destination;
    (void)context;
    // The throw always runs first; the co_return after it only makes this function a coroutine.
    throw DialFailure(DialFailure::Kind::unsupported, "outbound \"" + m_tag + "\" (" + m_type + ") does not carry UDP");
    co_return nullptr;
}

asio::awaitable<StreamPtr> dialServer(const Destination &server, std::string_view detour, const DialContext &context)
{
    if (!detour.empty()) {
        OutboundPtr via = context.directory ? context.directory->leaf(detour) : nullptr;
        if (!via)
            throw DialFailure(DialFailure::Kind::failed, "detour \"" + std::string(detour) + "\" does not exist");
        co_return co_await via->dialStream(server, context);
    }
    tcp::socket socket = co_await dialDirect(server, context.deadline, context.socketMark);
    co_return std::make_unique<TcpStream>(std::move(socket));
}

} // namespace norvane::coreservice
