/*
 * Implements the "trojan" outbound. The constructor hashes the password once. dialStream and
 * dialPacket both go through open, which encodes the request, dials the stream layers and wraps
 * the result in a TrojanStream. The same request string is passed to the layers' dial and then
 * moved into the stream. UDP then wraps that stream in a DatagramStream whose codec puts the
 * peer's address on each datagram. makeTrojanOutbound reads the options and builds the object,
 * checking the password and networks first.
 */
#include "core-service/protocols/trojan.h"

#include "core-service/basicoutbounds.h"
#include "core-service/protocols/datagramstream.h"
#include "core-service/protocols/protocoloptions.h"

namespace norvane::coreservice {

namespace {

class TrojanPacketCodec final : public DatagramCodec
{
public:
    // Always reports success: a payload over 65535 bytes makes appendPacket throw FramingError
    // instead of returning false.
    bool encode(std::string &out, std::span<const std::uint8_t> payload, const Destination &peer) override
    {
        trojan::appendPacket(out, peer, payload);
        return true;
    }
    std::optional<DecodedDatagram> decode(std::span<const std::uint8_t> data) override
    {
        // Each reply names its own peer, taken from the server's frame. nullopt means the buffer
        // ends partway through a datagram; a bad address type or missing CRLF throws FramingError
        // out of decode.
        auto packet = trojan::decodePacket(data);
        if (!packet)
            return std::nullopt;
        return DecodedDatagram{std::move(packet->peer), packet->consumed, packet->payloadOffset, packet->payloadSize};
    }
};

} // namespace

TrojanOutbound::TrojanOutbound(std::string tag, std::string password, bool tcp, bool udp, StreamLayersPtr layers)
    : Outbound(std::move(tag), "trojan")
    , m_key(trojan::passwordKey(password))
    , m_tcp(tcp)
    , m_udp(udp)
    , m_layers(std::move(layers))
    , m_name("trojan outbound \"" + this->tag() + "\"")
{
}

asio::awaitable<std::unique_ptr<TrojanStream>>
TrojanOutbound::open(trojan::Command command, const Destination &destination, const DialContext &context)
{
    std::string request;
    try {
        // A host name that is empty or longer than 255 bytes cannot be encoded, and the dial fails
        // before any connection is made.
        request = trojan::encodeRequest(m_key, command, destination);
    } catch (const FramingError &e) {
        throw DialFailure(DialFailure::Kind::failed, m_name + ": " + e.what());
    }
    // What the transport's handshake does not carry (WebSocket early data) goes with the first write.
    StreamPtr inner;
    try {
        inner = co_await m_layers->dial(context, &request);
    } catch (const DialFailure &e) {
        // Keeps the layers' failure kind so callers can still tell failure kinds apart, and puts
        // the outbound's name in front of the text.
        throw DialFailure(e.kind(), m_name + ": " + e.what());
    }
    co_return std::make_unique<TrojanStream>(std::move(inner), std::move(request), m_name, context.log);
}

asio::awaitable<StreamPtr> TrojanOutbound::dialStream(Destination destination, const DialContext &context)
{
    if (!m_tcp)
        throw DialFailure(DialFailure::Kind::unsupported, m_name + " carries only UDP (network \"udp\")");
    co_return co_await open(trojan::Command::connect, destination, context);
}

asio::awaitable<PacketConnPtr> TrojanOutbound::dialPacket(Destination destination, const DialContext &context)
{
    if (!m_udp)
        throw DialFailure(DialFailure::Kind::unsupported, m_name + " carries only TCP (network \"tcp\")");
    // The request's destination opens the association, while every datagram afterwards carries its
    // own peer through TrojanPacketCodec.
    auto stream = co_await open(trojan::Command::udpAssociate, destination, context);
    co_return std::make_unique<DatagramStream>(std::move(stream), std::make_unique<TrojanPacketCodec>());
}

OutboundPtr makeTrojanOutbound(const boost::json::object &options, const std::string &tag)
{
    const std::string where = outboundName(tag);
    ConfigReader r(options, where);
    const auto password = r.string("password");
    // An empty password is refused just like a missing one, since its hash would still be a
    // valid-looking key.
    if (!password || password->empty())
        r.fail("password is required");
    // The tcp and udp flags read here are what dialStream and dialPacket check before dialing.
    const auto networks = readNetworks(r);
    return std::make_shared<TrojanOutbound>(tag, *password, networks.tcp, networks.udp,
                                            StreamLayers::fromOptions(options, where));
}

} // namespace norvane::coreservice
