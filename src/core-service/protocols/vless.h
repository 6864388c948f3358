#pragma once

#include <memory>
#include <string>

#include <boost/json.hpp>

#include "core-service/outbound.h"
#include "core-service/protocols/proxyclientstream.h"
#include "core-service/protocols/vlessframing.h"
#include "core-service/streamlayers.h"

// The "vless" outbound (no flow) over the outbound's stream layers: TCP streams, and UDP with one
// destination per connection and a length in front of every datagram.
namespace norvane::coreservice {

// The client's stream: the request goes out with the first data, the server's response header is
// taken off the front of its data, and everything else passes through untouched.
class VlessStream final : public ProxyClientStream
{
public:
    using ProxyClientStream::ProxyClientStream;

protected:
    asio::awaitable<std::size_t> readPayload(asio::mutable_buffer buffer) override;

private:
    bool m_responseDone = false;
    // The response header's bytes while it is incomplete.
    std::string m_header;
};

class VlessOutbound final : public Outbound
{
public:
    VlessOutbound(std::string tag, const Uuid &uuid, bool tcp, bool udp, StreamLayersPtr layers);

    asio::awaitable<StreamPtr> dialStream(Destination destination, const DialContext &context) override;
    asio::awaitable<PacketConnPtr> dialPacket(Destination destination, const DialContext &context) override;
    [[nodiscard]] bool supportsUdp() const override { return m_udp; }
    [[nodiscard]] std::string_view detour() const override { return m_layers->detour(); }

private:
    asio::awaitable<std::unique_ptr<VlessStream>> open(vless::Command command, const Destination &destination,
                                                       const DialContext &context);

    Uuid m_uuid;
    bool m_tcp;
    bool m_udp;
    StreamLayersPtr m_layers;
    std::string m_name;
};

// Builds a "vless" outbound from its options (uuid, network, tls, transport, detour). A flow is refused:
// the registry keeps such a node as one this build cannot carry. Throws ConfigError naming the outbound
// and the key.
[[nodiscard]] OutboundPtr makeVlessOutbound(const boost::json::object &options, const std::string &tag);

} // namespace norvane::coreservice
