/*
 * Implements the "vless" outbound. VlessOutbound encodes a request with its user id and dials the
 * stream layers. VlessStream sends that request with the first data and strips the server's
 * response header from the first bytes it reads. UDP wraps the stream in a DatagramStream. Its
 * codec frames datagrams by length alone and labels every reply with the dialed destination.
 */
#include "core-service/protocols/vless.h"

#include <cstring>

#include "core-service/basicoutbounds.h"
#include "core-service/protocols/datagramstream.h"
#include "core-service/protocols/protocoloptions.h"

namespace norvane::coreservice {

// Works in two states. Until the header is complete, bytes are gathered in m_header; afterwards
// every read passes straight through to the inner stream.
asio::awaitable<std::size_t> VlessStream::readPayload(asio::mutable_buffer buffer)
{
    if (m_responseDone)
        co_return co_await inner().readSome(buffer);
    auto *out = static_cast<std::uint8_t *>(buffer.data());
    for (;;) {
        // The header is short; it is read into the caller's buffer and collected here.
        const std::size_t n = co_await inner().readSome(buffer);
        // End of stream before any byte points to a rejected id or a failed destination; end of
        // stream partway through means a truncated header.
        if (n == 0) {
            if (m_header.empty())
                failProtocol(
                    "the server closed the connection without a response (wrong id, or the destination failed)");
            failProtocol("the server's response header was cut short");
        }
        m_header.append(reinterpret_cast<const char *>(out), n);
        std::optional<std::size_t> used;
        try {
            // Returns nullopt until the version, the addons length and all addon bytes have
            // arrived, so partial headers loop back for another read.
            used = vless::decodeResponseHeader(
                {reinterpret_cast<const std::uint8_t *>(m_header.data()), m_header.size()});
        } catch (const FramingError &e) {
            failProtocol(e.what());
        }
        if (!used)
            continue;
        m_responseDone = true;
        // What followed the header came with this read, so it fits the caller's buffer.
        const std::size_t rest = m_header.size() - *used;
        std::memmove(out, m_header.data() + *used, rest);
        // The swap releases m_header's storage, which is no longer needed once the header is done.
        std::string().swap(m_header);
        if (rest > 0)
            co_return rest;
        // A header with no data after it reads again rather than returning 0, which would look
        // like end of stream.
        co_return co_await inner().readSome(buffer);
    }
}

namespace {

// Datagrams as a length and the payload, over the stream of one VLESS UDP request.
class VlessPacketCodec final : public DatagramCodec
{
public:
    explicit VlessPacketCodec(Destination destination)
        : m_destination(std::move(destination))
    {
    }
    // Peers are ignored: every datagram goes to the destination named in the request.
    bool encode(std::string &out, std::span<const std::uint8_t> payload, const Destination &peer) override
    {
        (void)peer; // one destination per connection
        vless::appendPacket(out, payload);
        return true;
    }
    std::optional<DecodedDatagram> decode(std::span<const std::uint8_t> data) override
    {
        const auto packet = vless::decodePacket(data);
        if (!packet)
            return std::nullopt;
        // The payload starts 2 bytes in, after the length field, and replies are attributed to the
        // dialed destination.
        return DecodedDatagram{m_destination, packet->consumed, 2, packet->payloadSize};
    }

private:
    Destination m_destination;
};

} // namespace

VlessOutbound::VlessOutbound(std::string tag, const Uuid &uuid, bool tcp, bool udp, StreamLayersPtr layers)
    : Outbound(std::move(tag), "vless")
    , m_uuid(uuid)
    , m_tcp(tcp)
    , m_udp(udp)
    , m_layers(std::move(layers))
    , m_name("vless outbound \"" + this->tag() + "\"")
{
}

asio::awaitable<std::unique_ptr<VlessStream>>
VlessOutbound::open(vless::Command command, const Destination &destination, const DialContext &context)
{
    std::string request;
    try {
        // An empty or over-255-byte host name fails here, before any connection is made.
        request = vless::encodeRequest(m_uuid, command, destination);
    } catch (const FramingError &e) {
        throw DialFailure(DialFailure::Kind::failed, m_name + ": " + e.what());
    }
    // What the transport's handshake does not carry (WebSocket early data) goes with the first write.
    StreamPtr inner;
    try {
        inner = co_await m_layers->dial(context, &request);
    } catch (const DialFailure &e) {
        // Keeps the layers' failure kind and puts the outbound's name in front of the message.
        throw DialFailure(e.kind(), m_name + ": " + e.what());
    }
    co_return std::make_unique<VlessStream>(std::move(inner), std::move(request), m_name, context.log);
}

asio::awaitable<StreamPtr> VlessOutbound::dialStream(Destination destination, const DialContext &context)
{
    if (!m_tcp)
        throw DialFailure(DialFailure::Kind::unsupported, m_name + " carries only UDP (network \"udp\")");
    co_return co_await open(vless::Command::tcp, destination, context);
}

asio::awaitable<PacketConnPtr> VlessOutbound::dialPacket(Destination destination, const DialContext &context)
{
    if (!m_udp)
        throw DialFailure(DialFailure::Kind::unsupported, m_name + " carries only TCP (network \"tcp\")");
    auto stream = co_await open(vless::Command::udp, destination, context);
    // The codec keeps its own copy of the destination to label the replies it decodes.
    co_return std::make_unique<DatagramStream>(std::move(stream), std::make_unique<VlessPacketCodec>(destination));
}

OutboundPtr makeVlessOutbound(const boost::json::object &options, const std::string &tag)
{
    const std::string where = outboundName(tag);
    ConfigReader r(options, where);
    const Uuid uuid = readUuid(r, "uuid");
    // Only a non-empty flow is refused; an absent or empty "flow" means plain VLESS.
    if (const auto flow = r.string("flow"); flow && !flow->empty())
        r.fail("VLESS flow \"" + *flow + "\" is not supported by this core build");
    const auto networks = readNetworks(r);
    return std::make_shared<VlessOutbound>(tag, uuid, networks.tcp, networks.udp,
                                           StreamLayers::fromOptions(options, where));
}

} // namespace norvane::coreservice
