#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/json.hpp>

#include "core-service/outbound.h"
#include "core-service/protocols/proxyclientstream.h"
#include "core-service/protocols/vmessframing.h"
#include "core-service/streamlayers.h"
#include "core-service/watchdog.h"

// The "vmess" outbound: VMess with the AEAD header over the outbound's stream layers, for TCP streams
// and for UDP (one destination per connection, a datagram per chunk).
namespace norvane::coreservice {

namespace vmess {

// What an outbound's options say about its connections.
struct Settings
{
    Bytes16 cmdKey{};
    Bytes16 authIdKey{};
    Security security = Security::aes128gcm;
    // Chunked body, masked lengths, padding; 0 for "zero" (raw body).
    std::uint8_t options = 0;
    bool tcp = true;
    bool udp = true;
};

// Reads uuid, security, alter_id, global_padding, authenticated_length and network. Throws
// ConfigError naming where and the key.
[[nodiscard]] Settings readSettings(const boost::json::object &options, const std::string &where);

// "auto": AES-GCM where the processor has AES instructions, else ChaCha20-Poly1305.
[[nodiscard]] Security automaticSecurity();

// A request for destination with fresh random keys.
[[nodiscard]] CommandHeader newCommandHeader(const Settings &settings, Command command, const Destination &destination);
// The header sealed as it goes on the wire, stamped with the current time.
[[nodiscard]] std::string sealNewRequest(const Settings &settings, const CommandHeader &header);

} // namespace vmess

// The client's stream once the request is written (or waiting for the first data).
class VmessStream final : public ProxyClientStream
{
public:
    VmessStream(StreamPtr inner, std::string request, std::string name, const vmess::CommandHeader &header,
                Log log = {});

    // UDP: a datagram is one chunk; an empty one is not sent (it would read as the end).
    asio::awaitable<void> writeDatagram(std::span<const std::uint8_t> datagram);
    // The next datagram, cut to buffer; nullopt at the end of the server's data.
    asio::awaitable<std::optional<std::size_t>> readDatagram(asio::mutable_buffer buffer);
    [[nodiscard]] std::size_t maxDatagram() const { return m_writer.maxPayload(); }

    static constexpr std::size_t inputCapacity = 32 * 1024;

protected:
    void encode(std::string &out, std::span<const std::uint8_t> data) override;
    bool encodeEnd(std::string &out) override;
    asio::awaitable<std::size_t> readPayload(asio::mutable_buffer buffer) override;
    [[nodiscard]] bool hasBufferedPayload() const override;
    void requestSent() override;

private:
    // Reads until the response header is through.
    asio::awaitable<void> readResponseHeader();
    // Reads until a whole chunk is buffered; false at a clean end of the stream below.
    asio::awaitable<bool> bufferChunk();
    // Decodes the chunk at the front of the input: its payload into out when it fits, else in place
    // (then it is handed out from there).
    std::size_t takeChunk(std::span<std::uint8_t> out);

    vmess::ResponseHeaderDecoder m_response;
    vmess::ChunkWriter m_writer;
    vmess::ChunkReader m_reader;
    bool m_chunked;
    // Warns once when the server stays silent long after the request: that is how VMess servers
    // answer an id they do not know.
    std::optional<Watchdog> m_silence;
    bool m_responseDone = false;
    bool m_ended = false;
    InputBuffer m_input{inputCapacity};
    // A chunk opened in place at the front of the input, not all handed out yet.
    std::size_t m_placedFrame = 0;
    std::size_t m_placedOffset = 0;
    std::size_t m_placedLeft = 0;
};

class VmessOutbound final : public Outbound
{
public:
    VmessOutbound(std::string tag, vmess::Settings settings, StreamLayersPtr layers);

    asio::awaitable<StreamPtr> dialStream(Destination destination, const DialContext &context) override;
    asio::awaitable<PacketConnPtr> dialPacket(Destination destination, const DialContext &context) override;
    [[nodiscard]] bool supportsUdp() const override { return m_settings.udp; }
    [[nodiscard]] std::string_view detour() const override { return m_layers->detour(); }

private:
    asio::awaitable<std::unique_ptr<VmessStream>> open(vmess::Command command, const Destination &destination,
                                                       const DialContext &context);

    vmess::Settings m_settings;
    StreamLayersPtr m_layers;
    std::string m_name;
};

// Why this build cannot carry a "vmess" outbound with these options (an alter_id above 0 asks for the
// legacy header); nullopt when it can.
[[nodiscard]] std::optional<std::string> vmessUnsupportedReason(const boost::json::object &options);

// Builds a "vmess" outbound from its options. Throws ConfigError naming the outbound and the key.
[[nodiscard]] OutboundPtr makeVmessOutbound(const boost::json::object &options, const std::string &tag);

} // namespace norvane::coreservice
