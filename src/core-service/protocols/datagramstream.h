#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core-service/packetconn.h"
#include "core-service/protocols/proxyclientstream.h"
#include "core-service/protocols/v2common.h"

// UDP carried as framed datagrams inside one proxy stream (VLESS and Trojan): a codec frames each
// datagram on the way out and finds the next one in what the server sent.
namespace norvane::coreservice {

struct DecodedDatagram
{
    Destination peer;
    std::size_t consumed = 0;
    std::size_t payloadOffset = 0;
    std::size_t payloadSize = 0;
};

class DatagramCodec
{
public:
    virtual ~DatagramCodec() = default;
    // Appends payload framed for peer; false drops it (too large for the framing).
    virtual bool encode(std::string &out, std::span<const std::uint8_t> payload, const Destination &peer) = 0;
    // The datagram at the front of data, nullopt while more bytes are needed. Throws FramingError.
    virtual std::optional<DecodedDatagram> decode(std::span<const std::uint8_t> data) = 0;
};

class DatagramStream final : public PacketConn
{
public:
    DatagramStream(std::unique_ptr<ProxyClientStream> stream, std::unique_ptr<DatagramCodec> codec);

    asio::awaitable<void> sendTo(asio::const_buffer data, Destination peer) override;
    asio::awaitable<Datagram> receiveFrom(asio::mutable_buffer buffer) override;
    void close() override { m_stream->close(); }
    [[nodiscard]] asio::any_io_executor executor() override { return m_stream->executor(); }

    // Room for the largest datagram with the largest framing around it.
    static constexpr std::size_t inputCapacity = 72 * 1024;

private:
    std::unique_ptr<ProxyClientStream> m_stream;
    std::unique_ptr<DatagramCodec> m_codec;
    InputBuffer m_input{inputCapacity};
};

} // namespace norvane::coreservice
