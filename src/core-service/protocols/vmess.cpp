/*
 * Turns a "vmess" outbound's JSON options into settings, builds and seals a fresh request for each
 * connection, and wraps the dialed transport in a VmessStream. The sealed request is handed both
 * to the stream layers' dial and to the ProxyClientStream base, and once it has gone out
 * requestSent arms a silence warning. Reads first pass the response header through m_response.
 * With chunking on, whole chunks are then pulled into m_input and opened with m_reader, either
 * straight into the caller's buffer or in place for later calls. UDP runs over the same stream,
 * one chunk per datagram, through VmessPacketConn.
 */
#include "core-service/protocols/vmess.h"

#include <chrono>
#include <cstring>

#include "core-service/basicoutbounds.h"
#include "core-service/crypto/primitives.h"
#include "core-service/protocols/protocoloptions.h"
#include "core-service/serviceerrors.h"
#include "core-service/watchdog.h"

namespace norvane::coreservice {

namespace vmess {

namespace {

// A response header that has begun to arrive must be complete within this.
constexpr std::chrono::seconds responseHeaderLimit{10};
// Silence after the request that earns a warning. The connection stays: a destination may well take
// its time to say anything.
constexpr std::chrono::seconds silenceWarning{30};

} // namespace

// The CPU probe is cached in a function-local static, so it runs once per process; off x86 the
// answer is always ChaCha20-Poly1305.
Security automaticSecurity()
{
#if defined(__x86_64__) || defined(__i386__)
    static const bool aes = __builtin_cpu_supports("aes");
    return aes ? Security::aes128gcm : Security::chacha20poly1305;
#else
    return Security::chacha20poly1305;
#endif
}

// Both keys are derived from the uuid once here, so each connection only adds per-request
// randomness; authIdKey is derived from cmdKey, so cmdKey must be set first.
Settings readSettings(const boost::json::object &options, const std::string &where)
{
    ConfigReader r(options, where);
    Settings s;
    const Uuid uuid = readUuid(r, "uuid");
    s.cmdKey = cmdKey(uuid);
    s.authIdKey = authIdKey(s.cmdKey);
    // A missing alter_id or one of 0 passes; any other integer fails the whole outbound.
    if (const auto alterId = r.integer("alter_id"); alterId && *alterId != 0)
        r.fail("alter_id above 0 asks for the legacy VMess header, which is not supported by this core build "
               "(servers accept alter_id 0)");
    const std::string security = r.string("security").value_or("auto");
    const bool padding = r.boolean("global_padding").value_or(false);
    // Every choice except "zero" frames the body in masked-length chunks. Global padding is
    // honoured only for the AEAD choices: "none" with global_padding true still gets just
    // chunkStream | chunkMasking.
    const std::uint8_t chunked = option::chunkStream | option::chunkMasking;
    // An empty security string is treated the same as "auto".
    if (security == "auto" || security.empty()) {
        s.security = automaticSecurity();
        s.options = chunked | (padding ? option::globalPadding : 0);
    } else if (security == "aes-128-gcm") {
        s.security = Security::aes128gcm;
        s.options = chunked | (padding ? option::globalPadding : 0);
    } else if (security == "chacha20-poly1305") {
        s.security = Security::chacha20poly1305;
        s.options = chunked | (padding ? option::globalPadding : 0);
    } else if (security == "none") {
        s.security = Security::none;
        s.options = chunked;
    } else if (security == "zero") {
        // No body framing at all: the header says "none" and the body goes raw.
        s.security = Security::none;
        s.options = 0;
    } else {
        r.fail("security must be one of auto, aes-128-gcm, chacha20-poly1305, none, zero");
    }
    // Length authentication is a per-request choice servers read from the header; without it a
    // request is still valid everywhere, so the option is accepted and the lengths stay masked.
    (void)r.boolean("authenticated_length");
    // The network key decides which of dialStream and dialPacket will accept requests.
    const auto networks = readNetworks(r);
    s.tcp = networks.tcp;
    s.udp = networks.udp;
    return s;
}

// The two random bytes have separate jobs. The first becomes responseAuth, which the server's
// response header must echo. The second sets the padding length as random[1] % 16, for example
// 0x2B = 43 gives 11 bytes. That keeps the padding within encodeCommandHeader's limit of 15.
CommandHeader newCommandHeader(const Settings &settings, Command command, const Destination &destination)
{
    CommandHeader header;
    crypto::randomBytes(header.body.key);
    crypto::randomBytes(header.body.iv);
    std::array<std::uint8_t, 2> random{};
    crypto::randomBytes(random);
    header.responseAuth = random[0];
    header.options = settings.options;
    header.security = settings.security;
    header.command = command;
    header.destination = destination;
    header.padding.resize(random[1] % 16);
    crypto::randomBytes({reinterpret_cast<std::uint8_t *>(header.padding.data()), header.padding.size()});
    return header;
}

// The auth id binds the current second and four random bytes under authIdKey. The connection nonce
// travels in clear and is mixed into the header's key and nonce derivations, so every request is
// sealed under fresh keys.
std::string sealNewRequest(const Settings &settings, const CommandHeader &header)
{
    std::array<std::uint8_t, 4> authRandom{};
    std::array<std::uint8_t, 8> connectionNonce{};
    crypto::randomBytes(authRandom);
    crypto::randomBytes(connectionNonce);
    // This is wall-clock time since the epoch, not steady_clock, because the value is encoded into
    // the auth id as a Unix timestamp.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    const Bytes16 id = authId(settings.authIdKey, std::uint64_t(now.count()), authRandom);
    return sealRequest(settings.cmdKey, id, connectionNonce, encodeCommandHeader(header));
}

} // namespace vmess

// The writer seals with the request's body keys, while the reader and the response decoder use
// keys derived from them by responseKeys. m_chunked comes from the chunkStream bit, so "zero"
// (options 0) leaves both directions raw.
VmessStream::VmessStream(StreamPtr inner, std::string request, std::string name, const vmess::CommandHeader &header,
                         Log log)
    : ProxyClientStream(std::move(inner), std::move(request), std::move(name), std::move(log))
    , m_response(vmess::responseKeys(header.body), header.responseAuth)
    , m_writer(header.security, header.body, header.options)
    , m_reader(header.security, vmess::responseKeys(header.body), header.options)
    , m_chunked((header.options & vmess::option::chunkStream) != 0)
{
}

// A raw body goes through the base class's encoding. For chunks, the reserve allows per chunk 2
// length bytes, a 16-byte tag and up to 64 bytes of padding. For data 2.5 times maxPayload that is
// 3 chunks, or 246 bytes beyond the data.
void VmessStream::encode(std::string &out, std::span<const std::uint8_t> data)
{
    if (!m_chunked) {
        ProxyClientStream::encode(out, data);
        return;
    }
    const std::size_t chunks = data.size() / m_writer.maxPayload() + 1;
    out.reserve(out.size() + data.size() + chunks * (2 + 16 + 64));
    m_writer.seal(out, data);
}

// Returns false for a raw body, which has no end marker; a chunked body gets its closing chunk
// from sealEnd.
bool VmessStream::encodeEnd(std::string &out)
{
    if (!m_chunked)
        return false;
    m_writer.sealEnd(out);
    return true;
}

// The timer is armed only while the response header is still awaited. readResponseHeader drops it
// as soon as any byte arrives, so the warning fires only after 30 s of complete silence, and not
// at all once the stream is closed.
void VmessStream::requestSent()
{
    if (m_responseDone)
        return;
    m_silence.emplace(executor(), std::chrono::steady_clock::now() + vmess::silenceWarning, [this]() {
        if (!closed())
            warn("no answer from the server " + std::to_string(vmess::silenceWarning.count())
                 + " s after the request (a VMess server stays silent when it does not know the uuid)");
    });
}

// True when readPayload can answer without the network: a chunk still held in place, raw bytes
// left over after the header, or an end already seen (which reads as 0 at once).
bool VmessStream::hasBufferedPayload() const
{
    return m_placedLeft > 0 || (m_responseDone && !m_chunked && !m_input.empty()) || m_ended;
}

// Tries to decode after every fill, because decode keeps the opened length between calls and
// reports the bytes used only once the whole header is buffered. The 10 s watchdog starts with the
// first byte, not on entry, so a slow destination is not counted. When it fires it closes the
// inner stream, and the expired check turns the resulting StreamError into a clearer message.
asio::awaitable<void> VmessStream::readResponseHeader()
{
    std::optional<Watchdog> watchdog;
    for (;;) {
        std::optional<std::size_t> used;
        try {
            used = m_response.decode(m_input.data());
        } catch (const FramingError &e) {
            failProtocol(e.what());
        }
        if (!m_input.empty())
            m_silence.reset();
        if (used) {
            // Bytes after the header stay in m_input as the start of the body.
            m_input.consume(*used);
            m_responseDone = true;
            co_return;
        }
        if (!m_input.empty() && !watchdog) {
            watchdog.emplace(executor(), std::chrono::steady_clock::now() + vmess::responseHeaderLimit,
                             [this]() { inner().close(); });
        }
        std::size_t n = 0;
        try {
            n = co_await m_input.fill(inner());
        } catch (const StreamError &) {
            if (watchdog && watchdog->expired())
                failProtocol("the server's response header did not complete in time");
            throw;
        }
        // End of stream with nothing buffered means the server answered nothing at all. With part
        // of a header buffered, it means the header was truncated.
        if (n == 0) {
            if (m_input.empty())
                failProtocol(
                    "the server closed the connection without a response (wrong id, or the destination failed)");
            failProtocol("the server's response header was cut short");
        }
    }
}

// frameSize returns 0 until both length bytes are in, and after that 2 + length. The loop returns
// true only once that many bytes are buffered, and it calls fill only while the frame is
// incomplete.
asio::awaitable<bool> VmessStream::bufferChunk()
{
    for (;;) {
        std::size_t frame = 0;
        try {
            frame = m_reader.frameSize(m_input.data());
        } catch (const FramingError &e) {
            failProtocol(e.what());
        }
        if (frame > 0 && m_input.size() >= frame)
            co_return true;
        const std::size_t n = co_await m_input.fill(inner());
        if (n == 0) {
            if (m_input.empty())
                co_return false; // the server ended at a chunk boundary without an end chunk
            failProtocol("the server's data ended inside a chunk");
        }
    }
}

// Expects a whole frame at the front of m_input. A payload that fits out is decrypted there and
// its frame consumed at once. Otherwise it is decrypted onto itself just after the two length
// bytes, and the frame stays buffered until readPayload has handed out every byte. For example, a
// 5000-byte payload with a 4096-byte out returns 0, with m_placedOffset 2 and m_placedLeft 5000.
std::size_t VmessStream::takeChunk(std::span<std::uint8_t> out)
{
    const std::span<std::uint8_t> wire = m_input.data();
    const std::size_t frame = m_reader.frameSize(wire);
    const std::size_t payload = m_reader.payloadSize();
    try {
        if (payload <= out.size()) {
            m_reader.open(wire.data(), out.data());
            m_input.consume(frame);
            return payload;
        }
        m_reader.open(wire.data(), wire.data() + 2);
    } catch (const FramingError &e) {
        failProtocol(e.what());
    }
    m_placedFrame = frame;
    m_placedOffset = 2;
    m_placedLeft = payload;
    return 0;
}

// A raw body drains bytes left over from the header first and then reads the inner stream
// directly. A chunked body serves a chunk held in place before anything else and returns straight
// after it. Otherwise it waits for the network only for the first chunk of the call, and then
// keeps decoding only chunks that are already fully buffered.
asio::awaitable<std::size_t> VmessStream::readPayload(asio::mutable_buffer buffer)
{
    if (m_ended)
        co_return 0;
    if (!m_responseDone)
        co_await readResponseHeader();
    auto *out = static_cast<std::uint8_t *>(buffer.data());
    if (!m_chunked) {
        if (!m_input.empty()) {
            const std::size_t n = std::min(buffer.size(), m_input.size());
            std::memcpy(out, m_input.data().data(), n);
            m_input.consume(n);
            co_return n;
        }
        co_return co_await inner().readSome(buffer);
    }
    std::size_t done = 0;
    for (;;) {
        if (m_placedLeft > 0) {
            // With 5000 bytes held and a 4096-byte buffer, this call copies 4096 and leaves 904;
            // the next call copies 904 and then consumes the frame.
            const std::size_t n = std::min(buffer.size() - done, m_placedLeft);
            std::memcpy(out + done, m_input.data().data() + m_placedOffset, n);
            done += n;
            m_placedOffset += n;
            m_placedLeft -= n;
            if (m_placedLeft == 0)
                m_input.consume(m_placedFrame);
            co_return done;
        }
        // Waits for the network only while nothing has been decoded for this call.
        if (done == 0) {
            if (!co_await bufferChunk()) {
                m_ended = true;
                co_return 0;
            }
        } else {
            std::size_t frame = 0;
            try {
                frame = m_reader.frameSize(m_input.data());
            } catch (const FramingError &e) {
                failProtocol(e.what());
            }
            // An end chunk met after data is left pending, so this call returns the data and the
            // next call reports the end.
            if (frame == 0 || m_input.size() < frame || m_reader.payloadSize() == 0)
                co_return done;
        }
        // A zero payload fits the one-byte buffer, so takeChunk opens and consumes the end chunk
        // rather than holding it in place.
        if (m_reader.payloadSize() == 0) {
            // The end chunk: still authenticated before it is believed.
            std::array<std::uint8_t, 1> none{};
            (void)takeChunk(none);
            m_ended = true;
            co_return 0;
        }
        const std::size_t n = takeChunk({out + done, buffer.size() - done});
        done += n;
        // Stops once the buffer is full; any further chunks stay buffered for the next call.
        if (done == buffer.size())
            co_return done;
    }
}

asio::awaitable<void> VmessStream::writeDatagram(std::span<const std::uint8_t> datagram)
{
    // An empty chunk would end the conversation, and one larger than a chunk cannot be sent: such
    // datagrams are dropped, as the network may drop any.
    if (datagram.empty() || datagram.size() > m_writer.maxPayload())
        co_return;
    std::string wire;
    // Reserves one chunk's worst case: 2 length bytes, a 16-byte tag and up to 64 bytes of
    // padding.
    wire.reserve(datagram.size() + 2 + 16 + 64);
    m_writer.sealOne(wire, datagram);
    co_await writeWire(std::move(wire));
}

// Each call takes exactly one chunk. It decrypts it in place and copies out at most buffer.size()
// bytes, and the rest is dropped with the frame: a 1500-byte datagram read into 1024 bytes returns
// 1024 and discards 476.
asio::awaitable<std::optional<std::size_t>> VmessStream::readDatagram(asio::mutable_buffer buffer)
{
    co_await sendRequestBeforeReading();
    if (m_ended)
        co_return std::nullopt;
    if (!m_responseDone)
        co_await readResponseHeader();
    if (!co_await bufferChunk()) {
        m_ended = true;
        co_return std::nullopt;
    }
    const std::span<std::uint8_t> wire = m_input.data();
    const std::size_t frame = m_reader.frameSize(wire);
    const std::size_t payload = m_reader.payloadSize();
    try {
        m_reader.open(wire.data(), wire.data() + 2);
    } catch (const FramingError &e) {
        failProtocol(e.what());
    }
    // An empty chunk is the server's end, and every later call then returns nullopt.
    if (payload == 0) {
        m_input.consume(frame);
        m_ended = true;
        co_return std::nullopt;
    }
    const std::size_t n = std::min(payload, buffer.size());
    std::memcpy(buffer.data(), wire.data() + 2, n);
    m_input.consume(frame);
    co_return n;
}

namespace {

// Adapts a UDP VmessStream to PacketConn; every received datagram is reported as coming from the
// destination the connection was opened for.
class VmessPacketConn final : public PacketConn
{
public:
    VmessPacketConn(std::unique_ptr<VmessStream> stream, Destination destination)
        : m_stream(std::move(stream))
        , m_destination(std::move(destination))
    {
    }

    asio::awaitable<void> sendTo(asio::const_buffer data, Destination peer) override
    {
        (void)peer; // one destination per connection: the one it was opened for
        co_await m_stream->writeDatagram({static_cast<const std::uint8_t *>(data.data()), data.size()});
    }

    asio::awaitable<Datagram> receiveFrom(asio::mutable_buffer buffer) override
    {
        const auto n = co_await m_stream->readDatagram(buffer);
        // The end of the server's data becomes a StreamError, since PacketConn has no way to
        // return "no datagram".
        if (!n)
            throw StreamError(m_stream->name() + ": the server ended the UDP conversation");
        co_return Datagram{*n, m_destination};
    }

    void close() override { m_stream->close(); }
    [[nodiscard]] asio::any_io_executor executor() override { return m_stream->executor(); }

private:
    std::unique_ptr<VmessStream> m_stream;
    Destination m_destination;
};

} // namespace

// m_name is used as the prefix of every error this outbound raises.
VmessOutbound::VmessOutbound(std::string tag, vmess::Settings settings, StreamLayersPtr layers)
    : Outbound(std::move(tag), "vmess")
    , m_settings(settings)
    , m_layers(std::move(layers))
    , m_name("vmess outbound \"" + this->tag() + "\"")
{
}

// The header and the sealed request are built before dialing, so an encoding failure costs no
// connection. Failures are rethrown with the outbound's name in front, and dial failures keep
// their original kind.
asio::awaitable<std::unique_ptr<VmessStream>>
VmessOutbound::open(vmess::Command command, const Destination &destination, const DialContext &context)
{
    vmess::CommandHeader header;
    std::string request;
    try {
        header = vmess::newCommandHeader(m_settings, command, destination);
        request = vmess::sealNewRequest(m_settings, header);
    } catch (const FramingError &e) {
        throw DialFailure(DialFailure::Kind::failed, m_name + ": " + e.what());
    }
    // What the transport's handshake does not carry (WebSocket early data) goes with the first write.
    StreamPtr inner;
    try {
        inner = co_await m_layers->dial(context, &request);
    } catch (const DialFailure &e) {
        throw DialFailure(e.kind(), m_name + ": " + e.what());
    }
    co_return std::make_unique<VmessStream>(std::move(inner), std::move(request), m_name, header, context.log);
}

// Refused before any dial when the network setting turned TCP off.
asio::awaitable<StreamPtr> VmessOutbound::dialStream(Destination destination, const DialContext &context)
{
    if (!m_settings.tcp)
        throw DialFailure(DialFailure::Kind::unsupported, m_name + " carries only UDP (network \"udp\")");
    co_return co_await open(vmess::Command::tcp, destination, context);
}

// Refused before any dial when the network setting turned UDP off.
asio::awaitable<PacketConnPtr> VmessOutbound::dialPacket(Destination destination, const DialContext &context)
{
    if (!m_settings.udp)
        throw DialFailure(DialFailure::Kind::unsupported, m_name + " carries only TCP (network \"tcp\")");
    auto stream = co_await open(vmess::Command::udp, destination, context);
    co_return std::make_unique<VmessPacketConn>(std::move(stream), std::move(destination));
}

// Reads the raw JSON rather than going through ConfigReader. An alter_id stored as a signed or
// unsigned JSON integer is flagged when non-zero; an absent one, 0, or one of another JSON type
// such as a string or a double passes here.
std::optional<std::string> vmessUnsupportedReason(const boost::json::object &options)
{
    const boost::json::value *alterId = options.if_contains("alter_id");
    const bool legacy = alterId
        && ((alterId->is_int64() && alterId->get_int64() != 0) || (alterId->is_uint64() && alterId->get_uint64() != 0));
    if (legacy)
        return std::string("VMess with alter_id above 0 (the legacy header, which servers refuse today) is not "
                           "supported by this core build");
    return std::nullopt;
}

// Settings are read before the stream layers, so a bad VMess key is reported before any transport
// option is looked at.
OutboundPtr makeVmessOutbound(const boost::json::object &options, const std::string &tag)
{
    const std::string where = outboundName(tag);
    vmess::Settings settings = vmess::readSettings(options, where);
    return std::make_shared<VmessOutbound>(tag, settings, StreamLayers::fromOptions(options, where));
}

} // namespace norvane::coreservice
