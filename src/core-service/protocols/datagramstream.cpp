/*
 * Carries UDP over one proxy stream: sendTo frames each datagram with the codec and writes it, and
 * receiveFrom asks the codec for the next whole frame in m_input, filling it from the stream until
 * one is complete.
 */
#include "core-service/protocols/datagramstream.h"

#include <cstring>

namespace norvane::coreservice {

DatagramStream::DatagramStream(std::unique_ptr<ProxyClientStream> stream, std::unique_ptr<DatagramCodec> codec)
    : m_stream(std::move(stream))
    , m_codec(std::move(codec))
{
}

asio::awaitable<void> DatagramStream::sendTo(asio::const_buffer data, Destination peer)
{
    std::string wire;
    bool keep = false;
    try {
        keep = m_codec->encode(wire, {static_cast<const std::uint8_t *>(data.data()), data.size()}, peer);
    } catch (const FramingError &) {
        keep = false; // a peer or size the framing cannot express: dropped, as the network would
    }
    if (keep)
        co_await m_stream->write(asio::buffer(wire));
}

asio::awaitable<Datagram> DatagramStream::receiveFrom(asio::mutable_buffer buffer)
{
    for (;;) {
        std::optional<DecodedDatagram> datagram;
        try {
            datagram = m_codec->decode(m_input.data());
        } catch (const FramingError &e) {
            m_stream->failProtocol(e.what());
        }
        if (datagram) {
            // A payload longer than the caller's buffer is cut and its rest lost, since consume
            // drops the whole frame: 2000 bytes into a 1500-byte buffer returns 1500.
            const std::size_t n = std::min(buffer.size(), datagram->payloadSize);
            std::memcpy(buffer.data(), m_input.data().data() + datagram->payloadOffset, n);
            m_input.consume(datagram->consumed);
            co_return Datagram{n, std::move(datagram->peer)};
        }
        if (co_await m_input.fill(*m_stream) == 0) {
            // The stream ending between frames is an ordinary end; leftover bytes mean a frame was
            // cut short.
            if (m_input.empty())
                throw StreamError(m_stream->name() + ": the server ended the UDP conversation");
            m_stream->failProtocol("the server's data ended inside a datagram");
        }
    }
}

} // namespace norvane::coreservice
