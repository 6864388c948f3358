#pragma once

#include <memory>
#include <string>

#include <boost/json.hpp>

#include "core-service/outbound.h"
#include "core-service/protocols/proxyclientstream.h"
#include "core-service/protocols/trojanframing.h"
#include "core-service/streamlayers.h"

// The "trojan" outbound over the outbound's stream layers (TLS in practice): TCP streams, and UDP
// with the peer's address in front of every datagram.
namespace norvane::coreservice {

// The client's stream: the request goes out with the first data; the server answers with raw data.
class TrojanStream final : public ProxyClientStream
{
public:
    using ProxyClientStream::ProxyClientStream;

protected:
    asio::awaitable<std::size_t> readPayload(asio::mutable_buffer buffer) override
    {
        co_return co_await inner().readSome(buffer);
    }
};

class TrojanOutbound final : public Outbound
{
public:
    TrojanOutbound(std::string tag, std::string password, bool tcp, bool udp, StreamLayersPtr layers);

    asio::awaitable<StreamPtr> dialStream(Destination destination, const DialContext &context) override;
    asio::awaitable<PacketConnPtr> dialPacket(Destination destination, const DialContext &context) override;
    [[nodiscard]] bool supportsUdp() const override { return m_udp; }
    [[nodiscard]] std::string_view detour() const override { return m_layers->detour(); }

private:
    asio::awaitable<std::unique_ptr<TrojanStream>> open(trojan::Command command, const Destination &destination,
                                                        const DialContext &context);

    // The hashed form is all the protocol sends; the password itself is not kept.
    std::string m_key;
    bool m_tcp;
    bool m_udp;
    StreamLayersPtr m_layers;
    std::string m_name;
};

// Builds a "trojan" outbound from its options (password, network, tls, transport, detour). Throws
// ConfigError naming the outbound and the key.
[[nodiscard]] OutboundPtr makeTrojanOutbound(const boost::json::object &options, const std::string &tag);

} // namespace norvane::coreservice
