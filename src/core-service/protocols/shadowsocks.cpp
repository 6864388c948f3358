/*
 * Connects through a Shadowsocks server over TCP or UDP. ShadowsocksStream seals the client's
 * bytes with the encoder and opens the server's with the decoder, sending the destination in a
 * request that carries the first write or, when a read comes first, goes alone after
 * shadowsocksRequestDelay; until the server's first bytes arrive, reads are bounded by the node's
 * firstResponseLimit. ShadowsocksPacketConn seals each datagram on its own and sends it to the
 * server over a transport. ShadowsocksOutbound validates the JSON options, builds the shared node
 * with its keys, and dials directly, through a detour or through a plugin.
 */
#include "core-service/protocols/shadowsocks.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core-service/protocols/sip003plugin.h"
#include "core-service/serviceerrors.h"
#include "core-service/udpoutbounds.h"
#include "core-service/watchdog.h"

namespace norvane::coreservice {

namespace {

using asio::use_awaitable;
using Kind = DialFailure::Kind;

// Room for the largest unit of any method (a 2022 chunk of 0xFFFF bytes and its tag) and for a
// generous read from the socket beside it.
constexpr std::size_t inCapacity = 160 * 1024;
// The client's bytes are sealed and sent in slices of this much: one write for many chunks, and a
// bounded buffer.
constexpr std::size_t writeSlice = 256 * 1024;
// The largest payload a UDP datagram carries over IPv4.
constexpr std::size_t maxUdpPayload = 65507;

std::string quoted(std::string_view s)
{
    return "\"" + std::string(s) + "\"";
}

// Whole seconds print as seconds, anything else in milliseconds: 5000 gives "5 s", 1500 gives
// "1500 ms".
std::string describeLimit(std::chrono::milliseconds limit)
{
    return limit.count() % 1000 == 0 ? std::to_string(limit.count() / 1000) + " s"
                                     : std::to_string(limit.count()) + " ms";
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The stream

ShadowsocksStream::ShadowsocksStream(StreamPtr inner, std::shared_ptr<const ShadowsocksNode> node,
                                     Destination destination, LogFunction log)
    : m_inner(std::move(inner))
    , m_node(std::move(node))
    , m_destination(std::move(destination))
    , m_log(std::move(log))
    , m_encoder(m_node->keys)
    , m_decoder(m_node->keys, m_encoder.salt())
    , m_requestWait(m_inner->executor())
    , m_writeIdle(m_inner->executor(), asio::steady_timer::time_point::max())
{
}

ShadowsocksStream::~ShadowsocksStream() = default;

void ShadowsocksStream::failRead(const std::string &detail) const
{
    // The thrown message names the outbound only; the destination appears just in the logged line.
    const std::string message = "shadowsocks outbound " + quoted(m_node->tag) + ": " + detail;
    if (m_log)
        m_log(LogLevel::warn, "connection to " + m_destination.toString() + " failed: " + message);
    throw StreamError(message);
}

asio::awaitable<void> ShadowsocksStream::sendRequest(asio::const_buffer first)
{
    // Set before any await, so a reader waking from m_requestWait and any later write both see the
    // request as taken.
    m_requestStarted = true;
    m_requestWait.cancel();
    // m_writing holds back other writes and shutdownWrite until the request is out; every exit
    // below clears it and cancels m_writeIdle to wake them.
    m_writing = true;
    std::vector<std::uint8_t> request;
    try {
        m_encoder.writeRequest(m_destination,
                               crypto::Bytes(static_cast<const std::uint8_t *>(first.data()), first.size()), request);
    } catch (const ProtocolError &e) {
        m_writing = false;
        m_writeIdle.cancel();
        failRead(std::string("cannot send the request: ") + e.what());
    }
    // The deadline for the server's first answer counts from here, just before the request goes on
    // the wire.
    m_requestSentAt = std::chrono::steady_clock::now();
    try {
        co_await m_inner->write(asio::buffer(request));
    } catch (...) {
        m_writing = false;
        m_writeIdle.cancel();
        throw;
    }
    m_writing = false;
    m_writeIdle.cancel();
}

asio::awaitable<void> ShadowsocksStream::requestBeforeReading()
{
    if (m_requestStarted)
        co_return;
    // The server says nothing before it knows the destination: give the client a moment to send its
    // first bytes with it, then send the destination alone.
    m_requestWait.expires_after(shadowsocksRequestDelay);
    boost::system::error_code ec;
    co_await m_requestWait.async_wait(asio::redirect_error(use_awaitable, ec));
    // The wait ends early when sendRequest cancels it; a write has then already taken the request.
    if (m_requestStarted)
        co_return;
    co_await sendRequest({});
}

asio::awaitable<void> ShadowsocksStream::write(asio::const_buffer data)
{
    // An empty write sends no request, so the destination still waits for real data or for a read.
    if (data.size() == 0)
        co_return;
    boost::system::error_code ec;
    while (m_writing) // only while a reader sends the request
        co_await m_writeIdle.async_wait(asio::redirect_error(use_awaitable, ec));
    // After waking, a reader may have sent the request; only if none did does this write carry it.
    if (!m_requestStarted) {
        // The request carries what fits of the first bytes; the rest follows as chunks.
        co_await sendRequest(data);
        co_return;
    }
    m_writing = true;
    try {
        const auto *p = static_cast<const std::uint8_t *>(data.data());
        std::size_t left = data.size();
        while (left > 0) {
            // Large writes go out in slices of at most 262144 bytes, each sealed into m_out and
            // written before the next is sealed.
            const std::size_t n = std::min(left, writeSlice);
            const std::size_t need = n + m_encoder.overhead(n);
            // m_out is sized at twice the current need, capped at what a full slice needs but
            // never below the need: a first small write gets room for twice its sealed size, and a
            // larger later write reallocates.
            if (m_outCapacity < need) {
                const std::size_t capacity = writeSlice + m_encoder.overhead(writeSlice);
                m_out.reset(new std::uint8_t[std::max(need, std::min(capacity, 2 * need))]);
                m_outCapacity = std::max(need, std::min(capacity, 2 * need));
            }
            const std::size_t sealed = m_encoder.sealData(crypto::Bytes(p, n), m_out.get());
            co_await m_inner->write(asio::buffer(m_out.get(), sealed));
            p += n;
            left -= n;
        }
    } catch (...) {
        m_writing = false;
        m_writeIdle.cancel();
        throw;
    }
    m_writing = false;
    m_writeIdle.cancel();
}

asio::awaitable<void> ShadowsocksStream::shutdownWrite()
{
    boost::system::error_code ec;
    while (m_writing)
        co_await m_writeIdle.async_wait(asio::redirect_error(use_awaitable, ec));
    // A shutdown before any write still sends the request, so the server learns the destination
    // before this side ends.
    if (!m_requestStarted)
        co_await sendRequest({});
    co_await m_inner->shutdownWrite();
}

void ShadowsocksStream::close()
{
    // m_closed lets readInner tell a local close from a server failure; cancelling both timers
    // wakes a reader waiting to send the request and writers waiting on m_writing.
    m_closed = true;
    m_inner->close();
    m_requestWait.cancel();
    m_writeIdle.cancel();
}

asio::awaitable<std::size_t> ShadowsocksStream::readInner(std::uint8_t *into, std::size_t size)
{
    // The deadline guards only the wait for the server's first bytes and never applies with method
    // none.
    if (m_gotServerBytes || m_node->keys.method == ShadowsocksMethod::none)
        co_return co_await m_inner->readSome(asio::buffer(into, size));
    // Until the server has said anything, its silence is bounded.
    const auto expired = m_firstResponseExpired;
    // At the deadline the watchdog closes the stream below, which fails the pending read; the flag
    // it sets tells the catch below that the close was the deadline's.
    Watchdog watchdog(co_await asio::this_coro::executor, m_requestSentAt + m_node->firstResponseLimit,
                      [this, expired]() {
                          *expired = true;
                          m_inner->close();
                      });
    std::size_t n = 0;
    try {
        n = co_await m_inner->readSome(asio::buffer(into, size));
    } catch (const StreamError &e) {
        // Order matters: the deadline first, then a local close rethrown as is, and only then is
        // the server blamed.
        if (*expired)
            failRead("no answer from the server within " + describeLimit(m_node->firstResponseLimit)
                     + " (wrong password or method?)");
        if (m_closed)
            throw; // closed on our side: the server is not to blame
        failRead(std::string("the server ended the connection without answering (wrong password or method?): ")
                 + e.what());
    }
    co_return n;
}

asio::awaitable<std::size_t> ShadowsocksStream::readSome(asio::mutable_buffer buffer)
{
    co_await requestBeforeReading();
    if (buffer.size() == 0)
        co_return 0;
    auto *out = static_cast<std::uint8_t *>(buffer.data());
    // Plaintext left from a payload that did not fit last time is handed out before anything new
    // is decoded.
    if (m_plainBegin < m_plainEnd) {
        const std::size_t n = std::min(buffer.size(), m_plainEnd - m_plainBegin);
        std::memcpy(out, m_in.get() + m_plainBegin, n);
        m_plainBegin += n;
        co_return n;
    }
    // m_in is allocated on first use and freed again by releaseIdleBuffers.
    if (!m_in)
        m_in.reset(new std::uint8_t[inCapacity]);
    const bool plain = m_node->keys.method == ShadowsocksMethod::none;
    std::size_t produced = 0;
    for (;;) {
        // Everything already received that is complete goes out in this call, as far as it fits.
        while (produced < buffer.size()) {
            const std::size_t available = m_end - m_begin;
            // With method none the received bytes are the data and are copied straight out.
            if (plain) {
                if (available == 0)
                    break;
                const std::size_t n = std::min(available, buffer.size() - produced);
                std::memcpy(out + produced, m_in.get() + m_begin, n);
                m_begin += n;
                produced += n;
                continue;
            }
            // needed() gives the size of the decoder's next unit, and step is given exactly that
            // many bytes.
            const std::size_t need = m_decoder.needed();
            if (available < need)
                break;
            std::span<std::uint8_t> payload;
            try {
                payload = m_decoder.step(std::span(m_in.get() + m_begin, need));
            } catch (const ProtocolError &e) {
                failRead(e.what());
            }
            m_begin += need;
            // Units that yield no payload are consumed and decoding goes on.
            if (payload.empty())
                continue;
            const std::size_t n = std::min(payload.size(), buffer.size() - produced);
            std::memcpy(out + produced, payload.data(), n);
            produced += n;
            if (n < payload.size()) {
                // The rest waits in place; nothing before m_begin moves until it is handed out.
                m_plainBegin = std::size_t(payload.data() - m_in.get()) + n;
                m_plainEnd = m_plainBegin + payload.size() - n;
                co_return produced;
            }
        }
        // Returns as soon as anything was produced; only an empty result leads to another read
        // from the server.
        if (produced > 0)
            co_return produced;
        // With nothing buffered the offsets restart at 0, so the next read can use the whole
        // buffer.
        if (m_begin == m_end)
            m_begin = m_end = 0;
        if (m_ended) {
            try {
                // At end of stream the decoder judges the bytes left over, which may be an
                // incomplete unit; only then is 0 returned.
                m_decoder.finish(m_end - m_begin);
            } catch (const ProtocolError &e) {
                failRead(e.what());
            }
            co_return 0;
        }
        // Make room for at least the unit being waited for.
        const std::size_t need = plain ? 1 : m_decoder.needed();
        // Compacts when the room from m_begin to the end is below the larger of the awaited unit
        // and half the buffer: with m_begin at 100K of 160K, 60K remain, under the 80K half, so
        // the buffered bytes move to the front.
        if (inCapacity - m_begin < std::max(need, inCapacity / 2)) {
            std::memmove(m_in.get(), m_in.get() + m_begin, m_end - m_begin);
            m_end -= m_begin;
            m_begin = 0;
        }
        const std::size_t n = co_await readInner(m_in.get() + m_end, inCapacity - m_end);
        if (n == 0) {
            m_ended = true;
            // A close before any server byte with an encrypted method is reported as a failure,
            // not as an ordinary end.
            if (!m_gotServerBytes && !plain)
                failRead("the server closed the connection without answering (the destination may have "
                         "refused it, or the password or method is wrong)");
            // Looping back lets the m_ended branch run finish on whatever is left.
            continue;
        }
        m_gotServerBytes = true;
        m_end += n;
    }
}

void ShadowsocksStream::releaseIdleBuffers()
{
    // Each buffer is freed only when nothing depends on it: m_out when no write is using it, m_in
    // when it holds no undelivered bytes.
    if (!m_writing) {
        m_out.reset();
        m_outCapacity = 0;
    }
    if (m_begin == m_end && m_plainBegin == m_plainEnd) {
        m_in.reset();
        m_begin = m_end = m_plainBegin = m_plainEnd = 0;
    }
}

asio::awaitable<void> ShadowsocksStream::waitReadable()
{
    co_await requestBeforeReading();
    // Returns at once when a read would be answered without waiting: leftover plaintext, end of
    // stream, or a whole unit already buffered.
    if (m_plainBegin < m_plainEnd || m_ended)
        co_return;
    if (m_node->keys.method == ShadowsocksMethod::none ? m_end > m_begin : m_end - m_begin >= m_decoder.needed())
        co_return;
    // An idle connection holds no buffers.
    releaseIdleBuffers();
    // After the server's first bytes no deadline applies.
    if (m_gotServerBytes) {
        co_await m_inner->waitReadable();
        co_return;
    }
    const auto expired = m_firstResponseExpired;
    Watchdog watchdog(co_await asio::this_coro::executor, m_requestSentAt + m_node->firstResponseLimit,
                      [this, expired]() {
                          *expired = true;
                          m_inner->close();
                      });
    try {
        co_await m_inner->waitReadable();
    } catch (const StreamError &) {
        // Unlike readInner, a failure that is not the deadline's is rethrown unchanged.
        if (*expired)
            failRead("no answer from the server within " + describeLimit(m_node->firstResponseLimit)
                     + " (wrong password or method?)");
        throw;
    }
}

// ---------------------------------------------------------------------------------------------
// UDP

ShadowsocksPacketConn::ShadowsocksPacketConn(PacketConnPtr transport, Destination server,
                                             std::shared_ptr<const ShadowsocksNode> node)
    : m_transport(std::move(transport))
    , m_server(std::move(server))
    , m_node(std::move(node))
    , m_codec(m_node->keys)
{
}

ShadowsocksPacketConn::~ShadowsocksPacketConn() = default;

asio::awaitable<void> ShadowsocksPacketConn::sendTo(asio::const_buffer data, Destination peer)
{
    try {
        // m_sealed is reused for every datagram.
        m_codec.seal(peer, crypto::Bytes(static_cast<const std::uint8_t *>(data.data()), data.size()), m_sealed);
    } catch (const ProtocolError &) {
        co_return; // a destination that cannot be named: dropped
    }
    // A sealed packet above 65507 bytes cannot fit one IPv4 UDP datagram and is dropped silently,
    // like an unnameable destination.
    if (m_sealed.size() > maxUdpPayload)
        co_return;
    // Every packet goes to the server; the peer travels inside the sealed packet.
    co_await m_transport->sendTo(asio::buffer(m_sealed), m_server);
}

asio::awaitable<Datagram> ShadowsocksPacketConn::receiveFrom(asio::mutable_buffer buffer)
{
    // Each packet is received whole into m_received, and only its opened payload is copied to the
    // caller, cut to the buffer's size.
    m_received.resize(maxDatagramSize);
    for (;;) {
        const Datagram datagram = co_await m_transport->receiveFrom(asio::buffer(m_received));
        try {
            const ShadowsocksPacket packet = m_codec.open(std::span(m_received.data(), datagram.size));
            const std::size_t n = std::min(buffer.size(), packet.payload.size());
            std::memcpy(buffer.data(), packet.payload.data(), n);
            co_return Datagram{n, packet.peer};
        } catch (const ProtocolError &) {
            // Packets that fail to open are counted in m_dropped and skipped; the call waits for
            // the next one.
            ++m_dropped;
        }
    }
}

void ShadowsocksPacketConn::close()
{
    m_transport->close();
}

// ---------------------------------------------------------------------------------------------
// The outbound

namespace {

const boost::json::value *member(const boost::json::object &options, std::string_view key)
{
    const boost::json::value *v = options.if_contains(key);
    // A JSON null counts as absent for every option.
    return v && !v->is_null() ? v : nullptr;
}

std::string stringMember(const boost::json::object &options, std::string_view key)
{
    const boost::json::value *v = member(options, key);
    // A missing key or a non-string value yields an empty string here; the constructor's own
    // reader rejects non-strings.
    return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

bool udpOverTcp(const boost::json::object &options)
{
    const boost::json::value *v = member(options, "udp_over_tcp");
    if (!v)
        return false;
    // udp_over_tcp may be a boolean or an object whose "enabled" is true; anything else means off.
    if (v->is_bool())
        return v->get_bool();
    if (v->is_object()) {
        const boost::json::value *enabled = v->get_object().if_contains("enabled");
        return enabled && enabled->is_bool() && enabled->get_bool();
    }
    return false;
}

} // namespace

std::optional<std::string> shadowsocksUnsupportedReason(const boost::json::object &options)
{
    const std::string method = stringMember(options, "method");
    // With no method there is nothing to judge here; the constructor's required check reports it.
    if (!member(options, "method"))
        return std::nullopt; // a configuration error, reported by the check
    if (!shadowsocksMethod(method))
        return "method " + quoted(method) + " is not supported by this core build";
    const std::string plugin = stringMember(options, "plugin");
    if (!plugin.empty()) {
        // Only these two plugins are accepted, only when their program is found, and never
        // together with a detour.
        if (plugin != "obfs-local" && plugin != "v2ray-plugin")
            return "plugin " + quoted(plugin) + " is not supported by this core build";
        if (!Sip003Plugin::find(plugin))
            return "plugin " + quoted(plugin) + " is not installed (Debian package " + Sip003Plugin::packageOf(plugin)
                + ")";
        if (!stringMember(options, "detour").empty())
            return "plugin " + quoted(plugin) + " together with a detour is not supported by this core build";
    }
    return std::nullopt;
}

ShadowsocksOutbound::ShadowsocksOutbound(const boost::json::object &options, const std::string &tag)
    : Outbound(tag, "shadowsocks")
{
    const std::string where = "outbound " + quoted(tag);
    // Every configuration error is thrown as ConfigError prefixed with the outbound's tag.
    auto fail = [&](const std::string &message) { throw ConfigError(where + ": " + message); };
    // Absent or null gives an empty string unless required; a present non-string fails.
    auto text = [&](std::string_view key, bool required) -> std::string {
        const boost::json::value *v = member(options, key);
        if (!v) {
            if (required)
                fail(std::string(key) + " is required");
            return {};
        }
        if (!v->is_string())
            fail(std::string(key) + " must be a string");
        return std::string(v->get_string());
    };

    const std::string server = text("server", true);
    // A present but empty server string fails as well.
    if (server.empty())
        fail("server is required");
    const boost::json::value *port = member(options, "server_port");
    if (!port)
        fail("server_port is required");
    if (!port->is_int64() && !port->is_uint64())
        fail("server_port must be an integer");
    // A non-negative integer may parse as int64 or uint64; both are accepted and then range
    // checked, so 0 and 65536 fail.
    const std::int64_t portNumber = port->is_int64() ? port->get_int64() : std::int64_t(port->get_uint64());
    if (portNumber < 1 || portNumber > 65535)
        fail("server_port must be between 1 and 65535");
    m_server = Destination::fromHost(server, std::uint16_t(portNumber));
    m_detour = text("detour", false);

    const std::string methodName = text("method", true);
    const std::string password = text("password", false);
    // network narrows the outbound to one protocol; absent or empty keeps both.
    const std::string network = text("network", false);
    if (network == "tcp")
        m_udp = false;
    else if (network == "udp")
        m_tcp = false;
    else if (!network.empty())
        fail("network must be \"tcp\" or \"udp\"");
    // With udp_over_tcp set, dialPacket refuses UDP (m_udp false).
    if (udpOverTcp(options))
        m_udp = false;
    const std::string plugin = text("plugin", false);
    const std::string pluginOptions = text("plugin_opts", false);

    // An unsupported method or plugin is not a configuration error: the outbound exists and each
    // dial reports the reason instead. m_node and m_plugin stay empty, and both dial methods throw
    // before reaching them.
    m_unsupported = shadowsocksUnsupportedReason(options);
    if (m_unsupported)
        return;
    auto node = std::make_shared<ShadowsocksNode>();
    node->tag = tag;
    // The reason check above already accepted the method name, so the optional holds a value.
    const ShadowsocksMethod method = *shadowsocksMethod(methodName);
    // Method none needs no password; the others need the key present, though an empty string
    // passes here and is left to shadowsocksKeys.
    if (method != ShadowsocksMethod::none && !member(options, "password"))
        fail("password is required");
    try {
        node->keys = shadowsocksKeys(method, password);
    } catch (const ProtocolError &e) {
        fail(std::string("password: ") + e.what());
    }
    m_node = std::move(node);
    if (!plugin.empty())
        m_plugin = std::make_unique<Sip003Plugin>(plugin, *Sip003Plugin::find(plugin), pluginOptions, m_server);
}

ShadowsocksOutbound::~ShadowsocksOutbound() = default;

int ShadowsocksOutbound::pluginProcess() const
{
    // -1 when no plugin runs.
    return m_plugin ? m_plugin->pid() : -1;
}

void ShadowsocksOutbound::failUnsupported() const
{
    throw DialFailure(Kind::unsupported, "outbound " + quoted(tag()) + ": " + *m_unsupported);
}

asio::awaitable<StreamPtr> ShadowsocksOutbound::dialStream(Destination destination, const DialContext &context)
{
    if (m_unsupported)
        failUnsupported();
    // A UDP-only outbound refuses streams with the unsupported kind, not as a connection failure.
    if (!m_tcp)
        throw DialFailure(Kind::unsupported, "outbound " + quoted(tag()) + " carries UDP only (network \"udp\")");
    StreamPtr inner;
    try {
        // With a plugin, its dial replaces the dial to the server and the detour is not used.
        inner = m_plugin ? co_await m_plugin->dial(context) : co_await dialServer(m_server, m_detour, context);
    } catch (const DialFailure &failure) {
        // The failure kind is kept; only the message gains the outbound's tag.
        throw DialFailure(failure.kind(), "shadowsocks outbound " + quoted(tag()) + ": " + failure.what());
    }
    // The node is shared, so every stream uses the same keys without copying them.
    co_return std::make_unique<ShadowsocksStream>(std::move(inner), m_node, std::move(destination), context.log);
}

asio::awaitable<PacketConnPtr> ShadowsocksOutbound::dialPacket(Destination destination, const DialContext &context)
{
    (void)destination; // every datagram names its own destination
    if (m_unsupported)
        failUnsupported();
    if (!m_udp)
        throw DialFailure(Kind::unsupported, "outbound " + quoted(tag()) + " does not carry UDP");
    PacketConnPtr transport;
    try {
        if (!m_detour.empty()) {
            // Through the detour's own datagram conversation, aimed at the server.
            OutboundPtr via = context.directory ? context.directory->leaf(m_detour) : nullptr;
            if (!via)
                throw DialFailure(Kind::failed, "detour " + quoted(m_detour) + " does not exist");
            // The detour's packet connection is aimed at the Shadowsocks server, not at the
            // destination.
            transport = co_await via->dialPacket(m_server, context);
        } else {
            transport = co_await dialUdpServer(m_server, context);
        }
    } catch (const DialFailure &failure) {
        throw DialFailure(failure.kind(), "shadowsocks outbound " + quoted(tag()) + ": " + failure.what());
    }
    co_return std::make_unique<ShadowsocksPacketConn>(std::move(transport), m_server, m_node);
}

} // namespace norvane::coreservice
