#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json.hpp>

#include "core-service/destination.h"
#include "core-service/loglevel.h"
#include "core-service/outbound.h"
#include "core-service/packetconn.h"
#include "core-service/protocols/shadowsocksframing.h"
#include "core-service/stream.h"

// The "shadowsocks" outbound: streams framed by ShadowsocksStream over a connection to the server
// (directly, through a "detour", or through a SIP003 plugin process), and UDP packets to the server's
// UDP port.
//
// Options: server, server_port, method, password, network ("tcp" or "udp"; both when absent), detour,
// plugin ("obfs-local" or "v2ray-plugin") with plugin_opts. A method or plugin this build cannot
// carry does not fail the configuration: the node's dials fail with the reason (see
// shadowsocksUnsupportedReason), so that one odd node does not cost a whole subscription.
namespace norvane::coreservice {

class Sip003Plugin;

// How long a server may take to send its first bytes after the request went out. A server that gets
// a request it cannot authenticate closes the connection or, to resist probing, goes silent; this
// bounds the silence, and the error then suggests the likely cause.
inline constexpr auto shadowsocksFirstResponseLimit = std::chrono::seconds(30);
// How long the request waits for the client's first bytes, so that they travel in the same packet as
// the address (protocols where the server speaks first pay this once per connection).
inline constexpr auto shadowsocksRequestDelay = std::chrono::milliseconds(50);

// What a stream needs to know about its node.
struct ShadowsocksNode
{
    std::string tag;
    ShadowsocksKeys keys;
    std::chrono::milliseconds firstResponseLimit = shadowsocksFirstResponseLimit;
};

// The client's side of one Shadowsocks connection over inner (the server's connection). Nothing is
// sent until the client's first bytes arrive (or shadowsocksRequestDelay passes while the relay
// waits for the server): the request then carries the destination and those bytes in one write.
class ShadowsocksStream final : public AsyncStream
{
public:
    // log, when set, hears of every failure the protocol itself detects (see DialContext::log).
    ShadowsocksStream(StreamPtr inner, std::shared_ptr<const ShadowsocksNode> node, Destination destination,
                      LogFunction log = {});
    ~ShadowsocksStream() override;

    asio::awaitable<std::size_t> readSome(asio::mutable_buffer buffer) override;
    asio::awaitable<void> write(asio::const_buffer data) override;
    asio::awaitable<void> shutdownWrite() override;
    void close() override;
    asio::awaitable<void> waitReadable() override;
    [[nodiscard]] asio::any_io_executor executor() override { return m_inner->executor(); }

private:
    asio::awaitable<void> sendRequest(asio::const_buffer first);
    asio::awaitable<void> requestBeforeReading();
    asio::awaitable<std::size_t> readInner(std::uint8_t *into, std::size_t size);
    [[noreturn]] void failRead(const std::string &detail) const;
    void releaseIdleBuffers();

    StreamPtr m_inner;
    std::shared_ptr<const ShadowsocksNode> m_node;
    Destination m_destination;
    LogFunction m_log;
    ShadowsocksEncoder m_encoder;
    ShadowsocksDecoder m_decoder;

    // Writing. The request is sent by the first write, or by a reader that waited for one in vain;
    // writeIdle wakes a writer that found the other one busy.
    bool m_requestStarted = false;
    bool m_writing = false;
    asio::steady_timer m_requestWait;
    asio::steady_timer m_writeIdle;
    std::unique_ptr<std::uint8_t[]> m_out;
    std::size_t m_outCapacity = 0;

    // Reading: raw bytes from the server in m_in[m_begin, m_end); decrypted payload not yet handed
    // out at m_in[m_plainBegin, m_plainEnd).
    std::unique_ptr<std::uint8_t[]> m_in;
    std::size_t m_begin = 0;
    std::size_t m_end = 0;
    std::size_t m_plainBegin = 0;
    std::size_t m_plainEnd = 0;
    bool m_gotServerBytes = false;
    bool m_ended = false;
    bool m_closed = false;
    std::chrono::steady_clock::time_point m_requestSentAt;
    std::shared_ptr<bool> m_firstResponseExpired = std::make_shared<bool>(false);
};

// UDP through a Shadowsocks server: every datagram is sealed to the server's UDP port (or through the
// detour's own datagram conversation) and every reply opened; packets that fail authentication are
// dropped as noise rather than ending the conversation.
class ShadowsocksPacketConn final : public PacketConn
{
public:
    ShadowsocksPacketConn(PacketConnPtr transport, Destination server, std::shared_ptr<const ShadowsocksNode> node);
    ~ShadowsocksPacketConn() override;

    asio::awaitable<void> sendTo(asio::const_buffer data, Destination peer) override;
    asio::awaitable<Datagram> receiveFrom(asio::mutable_buffer buffer) override;
    void close() override;
    [[nodiscard]] asio::any_io_executor executor() override { return m_transport->executor(); }

    // Datagrams from the server that were dropped because they failed to open.
    [[nodiscard]] std::uint64_t dropped() const { return m_dropped; }

private:
    PacketConnPtr m_transport;
    Destination m_server;
    std::shared_ptr<const ShadowsocksNode> m_node;
    ShadowsocksUdpCodec m_codec;
    std::vector<std::uint8_t> m_sealed;
    std::vector<std::uint8_t> m_received;
    std::uint64_t m_dropped = 0;
};

class ShadowsocksOutbound final : public Outbound
{
public:
    // Reads the options; throws ConfigError naming the outbound and the key at fault.
    ShadowsocksOutbound(const boost::json::object &options, const std::string &tag);
    ~ShadowsocksOutbound() override;

    asio::awaitable<StreamPtr> dialStream(Destination destination, const DialContext &context) override;
    asio::awaitable<PacketConnPtr> dialPacket(Destination destination, const DialContext &context) override;
    [[nodiscard]] bool supportsUdp() const override { return m_udp && !m_unsupported; }
    [[nodiscard]] std::string_view detour() const override { return m_detour; }

    // Why this node cannot carry traffic in this build, or nullopt.
    [[nodiscard]] const std::optional<std::string> &unsupported() const { return m_unsupported; }
    [[nodiscard]] std::string_view unavailableReason() const override
    {
        return m_unsupported ? std::string_view(*m_unsupported) : std::string_view();
    }
    // The process id of the node's plugin while it runs, else -1.
    [[nodiscard]] int pluginProcess() const;

private:
    [[noreturn]] void failUnsupported() const;

    Destination m_server;
    std::string m_detour;
    bool m_tcp = true;
    bool m_udp = true;
    std::shared_ptr<const ShadowsocksNode> m_node;
    std::unique_ptr<Sip003Plugin> m_plugin;
    std::optional<std::string> m_unsupported;
};

// Why a "shadowsocks" outbound with these options cannot be carried by this build (an unknown
// method, a plugin that is not supported or not installed, multiplexing), or nullopt.
[[nodiscard]] std::optional<std::string> shadowsocksUnsupportedReason(const boost::json::object &options);

} // namespace norvane::coreservice
