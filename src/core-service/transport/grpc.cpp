/*
 * Carries proxied bytes as gRPC messages over a single HTTP/2 stream, driven by nghttp2. The pure
 * framing helpers build the per-message header on the send side and decode response bodies into
 * payload bytes on the receive side. A shared Session owns the nghttp2 session: a detached read
 * loop feeds bytes from the lower stream into nghttp2, whose callbacks decode DATA frames into
 * m_received and record statuses, while write() queues messages that pump() hands out through
 * readBody. All parties coordinate through one AsyncSignal and one recorded error, and GrpcStream
 * is the thin AsyncStream face that the caller holds.
 */
#include "core-service/transport/grpc.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <optional>

#include <nghttp2/nghttp2.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core-service/proxyprotocol.h"
#include "core-service/transport/asyncsignal.h"

namespace norvane::coreservice::grpc {

namespace {

// Data per message: small enough for any server's message limit, large enough that the framing
// costs nothing.
constexpr std::size_t maxHunk = 32 * 1024;
// Bytes of messages queued for the server before a write waits: the send side's buffer.
constexpr std::size_t sendLimit = 128 * 1024;
// The receive window of the stream and the connection: what the server may send before the reader
// took it, so also the most a connection buffers when its reader is slow.
constexpr std::int32_t receiveWindow = 256 * 1024;
// Bytes asked of the lower stream per read round; the buffer is allocated only once the lower
// stream is readable.
constexpr std::size_t readSize = 16 * 1024;

// Protobuf varint, low seven bits first with the high bit marking that more bytes follow, e.g. 300
// becomes 0xAC 0x02.
void appendVarint(std::string &out, std::uint64_t value)
{
    while (value >= 0x80) {
        out.push_back(char(std::uint8_t(value) | 0x80));
        value >>= 7;
    }
    out.push_back(char(value));
}

// Counts the bytes appendVarint would write without building them: 127 takes 1 byte, 128 takes 2
// and 32768 takes 3.
std::size_t varintSize(std::uint64_t value)
{
    std::size_t n = 1;
    while (value >= 0x80) {
        value >>= 7;
        ++n;
    }
    return n;
}

} // namespace

// The gRPC length covers the protobuf tag byte, the varint and the data. For size 5 that is 1+1+5
// = 7, giving 00 00 00 00 07 0A 05; for maxHunk (32768) the header is 8 bytes, with length 32772.
std::string messageHeader(std::size_t size)
{
    const std::uint64_t messageSize = 1 + varintSize(size) + size;
    std::string out;
    out.reserve(16);
    out.push_back('\0');
    // Writes the message length big-endian in four bytes; callers keep size far below 4 GiB, so
    // the truncation to 32 bits never bites.
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(char(std::uint8_t(messageSize >> shift)));
    out.push_back(char(0x0A));
    appendVarint(out, size);
    return out;
}

bool MessageDecoder::varintByte(std::uint8_t byte)
{
    // By shift 63 only one bit of a 64-bit value is left, so bits 1-6 must be clear; if the byte
    // still sets the continuation bit, the next byte arrives at shift 70 and fails the first test.
    if (m_varintShift >= 64 || (m_varintShift == 63 && (byte & 0x7E) != 0))
        throw ProtocolError("gRPC message with a malformed varint");
    m_varint |= std::uint64_t(byte & 0x7F) << m_varintShift;
    m_varintShift += 7;
    if (byte & 0x80)
        return false;
    return true;
}

// A field that used up the last byte of its message hands over to the next message's 5-byte
// prefix; otherwise another field tag follows.
void MessageDecoder::endOfField()
{
    m_state = m_messageLeft == 0 ? State::prefix : State::tag;
    m_varint = 0;
    m_varintShift = 0;
}

// Input can break anywhere, even inside the prefix or a varint, because every partial state lives
// in the members. Each loop round consumes at least one byte or finishes the prefix, so the loop
// always makes progress.
void MessageDecoder::feed(const std::uint8_t *data, std::size_t size, const Sink &sink)
{
    std::size_t i = 0;
    while (i < size) {
        switch (m_state) {
        case State::prefix: {
            // The prefix may arrive across several feed calls; m_prefixFill keeps the bytes
            // gathered so far.
            const std::size_t n = std::min(size - i, sizeof m_prefix - m_prefixFill);
            std::memcpy(m_prefix + m_prefixFill, data + i, n);
            m_prefixFill += n;
            i += n;
            if (m_prefixFill < sizeof m_prefix)
                break;
            m_prefixFill = 0;
            if (m_prefix[0] != 0)
                throw ProtocolError(m_prefix[0] == 1 ? "compressed gRPC message (no compression was offered)"
                                                     : "gRPC message with an unknown flag");
            const std::uint32_t length = (std::uint32_t(m_prefix[1]) << 24) | (std::uint32_t(m_prefix[2]) << 16)
                | (std::uint32_t(m_prefix[3]) << 8) | m_prefix[4];
            if (length > maxMessageSize)
                throw ProtocolError("gRPC message too large (" + std::to_string(length) + " bytes)");
            m_messageLeft = length;
            m_varint = 0;
            m_varintShift = 0;
            // An empty message carries no fields, so decoding goes straight on to the next prefix.
            m_state = length == 0 ? State::prefix : State::tag;
            break;
        }
        case State::tag:
        case State::length:
        case State::skipVarint: {
            const std::uint8_t byte = data[i++];
            // Each varint byte belongs to the current message, so it counts against the message's
            // remaining length before it is decoded.
            --m_messageLeft;
            const bool complete = varintByte(byte);
            if (!complete) {
                // A varint that is still open when the message runs out cannot be completed by
                // later input, which already belongs to the next message.
                if (m_messageLeft == 0)
                    throw ProtocolError("gRPC message ends inside a field");
                break;
            }
            const std::uint64_t value = m_varint;
            m_varint = 0;
            m_varintShift = 0;
            // The state tells what the finished varint was: a skipped value, a field tag, or a
            // length-delimited field's length.
            if (m_state == State::skipVarint) {
                endOfField();
            } else if (m_state == State::tag) {
                const std::uint64_t field = value >> 3;
                const unsigned wireType = unsigned(value & 7);
                if (field == 0)
                    throw ProtocolError("gRPC message with field number 0");
                // Only field 1 with wire type 2 (length-delimited) carries data; field 1 arriving
                // as a varint is skipped like any other field.
                m_dataField = field == 1 && wireType == 2;
                if (wireType == 0) {
                    m_state = State::skipVarint;
                } else if (wireType == 2) {
                    m_state = State::length;
                } else if (wireType == 1 || wireType == 5) {
                    m_fieldLeft = wireType == 1 ? 8 : 4;
                    m_state = State::skipBytes;
                } else {
                    throw ProtocolError("gRPC message with an unsupported wire type");
                }
                // Every wire type accepted here is followed by at least one more byte, so a tag at
                // the very end of the message is truncated.
                if (m_messageLeft == 0)
                    throw ProtocolError("gRPC message ends inside a field");
            } else {
                // The length must fit in what is left of the message, e.g. a length of 10 with 6
                // bytes left is rejected here rather than being read into the next message.
                if (value > m_messageLeft)
                    throw ProtocolError("gRPC field runs past the end of its message");
                m_fieldLeft = value;
                if (m_fieldLeft == 0)
                    endOfField();
                else
                    m_state = m_dataField ? State::data : State::skipBytes;
            }
            break;
        }
        case State::data:
        case State::skipBytes: {
            // Redundant after the length check above, but it also covers the fixed 8- and 4-byte
            // fields from wire types 1 and 5.
            if (m_fieldLeft > m_messageLeft)
                throw ProtocolError("gRPC field runs past the end of its message");
            // Takes as much of the field as this call's input holds; the rest of the field is
            // handled on the next feed.
            const std::size_t n = std::size_t(std::min<std::uint64_t>(m_fieldLeft, size - i));
            if (m_state == State::data && n > 0)
                sink(data + i, n);
            i += n;
            m_fieldLeft -= n;
            m_messageLeft -= n;
            if (m_fieldLeft == 0)
                endOfField();
            break;
        }
        }
    }
}

// Keeps letters, digits and the listed punctuation and percent-escapes every other byte in
// uppercase hex, e.g. "a/b c" becomes "/a%2Fb%20c/Tun", so the service name stays a single path
// segment.
std::string tunnelPath(std::string_view serviceName)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out = "/";
    for (const char ch : serviceName) {
        const auto c = static_cast<unsigned char>(ch);
        const bool plain = std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '$' || c == '&'
            || c == '+' || c == ':' || c == '=' || c == '@';
        if (plain) {
            out.push_back(char(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out + "/Tun";
}

namespace {

// The HTTP/2 connection with its one stream. Shared between the stream the caller holds and the
// coroutine that reads from below (which must outlive neither the other nor the nghttp2 session).
class Session : public std::enable_shared_from_this<Session>
{
public:
    // The AsyncSignal runs on the lower stream's executor, which is also where readLoop is
    // spawned, so every waiter and notifier shares one executor.
    explicit Session(StreamPtr lower)
        : m_lower(std::move(lower))
        , m_signal(m_lower->executor())
    {
    }
    // The nghttp2 session holds raw pointers to this object, so it has to go when this object
    // goes.
    ~Session()
    {
        if (m_session)
            nghttp2_session_del(m_session);
    }
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // Must be awaited before any other member is used, since it creates m_session and m_streamId.
    asio::awaitable<void> start(Options options)
    {
        nghttp2_session_callbacks *callbacks = nullptr;
        nghttp2_session_callbacks_new(&callbacks);
        nghttp2_session_callbacks_set_on_header_callback(callbacks, &Session::onHeader);
        nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Session::onFrame);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Session::onData);
        nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Session::onStreamClose);
        nghttp2_option *option = nullptr;
        nghttp2_option_new(&option);
        // The window opens as the reader takes data, not as it arrives: a slow reader slows the server.
        nghttp2_option_set_no_auto_window_update(option, 1);
        const int created = nghttp2_session_client_new2(&m_session, callbacks, this, option);
        nghttp2_option_del(option);
        nghttp2_session_callbacks_del(callbacks);
        if (created != 0)
            throw StreamError("gRPC: cannot start an HTTP/2 session");

        // Push is refused, and the per-stream window is raised to receiveWindow in the initial
        // SETTINGS.
        const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                                   {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, receiveWindow}};
        nghttp2_submit_settings(m_session, NGHTTP2_FLAG_NONE, settings, std::size(settings));
        // Stream id 0 is the connection, whose window is set to the same size, so one stream can
        // use all of it.
        nghttp2_session_set_local_window_size(m_session, NGHTTP2_FLAG_NONE, 0, receiveWindow);

        const std::string path = tunnelPath(options.serviceName);
        auto header = [](std::string_view name, std::string_view value) {
            return nghttp2_nv{reinterpret_cast<uint8_t *>(const_cast<char *>(name.data())),
                              reinterpret_cast<uint8_t *>(const_cast<char *>(value.data())), name.size(), value.size(),
                              NGHTTP2_NV_FLAG_NONE};
        };
        const nghttp2_nv headers[] = {header(":method", "POST"),
                                      header(":scheme", options.tls ? "https" : "http"),
                                      header(":path", path),
                                      header(":authority", options.authority),
                                      header("content-type", "application/grpc"),
                                      header("te", "trailers"),
                                      header("user-agent", "grpc-go/1.48.0")};
        // nghttp2 pulls the request body through readBody for as long as the stream is open, which
        // lets the body stay open indefinitely.
        nghttp2_data_provider provider{};
        provider.source.ptr = this;
        provider.read_callback = &Session::readBody;
        m_streamId = nghttp2_submit_request(m_session, nullptr, headers, std::size(headers), &provider, this);
        if (m_streamId < 0)
            throw StreamError(std::string("gRPC: ") + nghttp2_strerror(m_streamId));

        // The loop holds its own shared_ptr to keep the Session alive while it runs; it starts
        // before the first pump so that the server's replies get read.
        asio::co_spawn(m_lower->executor(), readLoop(shared_from_this()), asio::detached);
        // Sends the connection preface, SETTINGS and the request HEADERS; no reply from the server
        // is awaited here.
        co_await pump();
        if (m_error)
            throw StreamError(*m_error);
    }

    // Buffered data is handed out before any recorded error or end of stream is reported, so a
    // clean 0 comes only after the server's END_STREAM once everything has been read.
    asio::awaitable<std::size_t> readSome(asio::mutable_buffer buffer)
    {
        if (buffer.size() == 0)
            co_return 0;
        for (;;) {
            if (m_received.size() > m_receivedPos) {
                const std::size_t n = std::min(buffer.size(), m_received.size() - m_receivedPos);
                std::memcpy(buffer.data(), m_received.data() + m_receivedPos, n);
                m_receivedPos += n;
                if (m_receivedPos == m_received.size()) {
                    m_received.clear();
                    m_receivedPos = 0;
                }
                // Credits the bytes the reader took, which reopens the windows once nghttp2
                // decides a WINDOW_UPDATE is due.
                nghttp2_session_consume(m_session, m_streamId, n);
                if (nghttp2_session_want_write(m_session))
                    co_await pumpQuietly();
                co_return n;
            }
            if (m_error)
                throw StreamError(*m_error);
            if (m_remoteEnded)
                co_return 0;
            co_await m_signal.wait();
        }
    }

    // Splits the data into messages of at most maxHunk bytes, e.g. 70000 bytes become 32768, 32768
    // and 4464, and waits whenever 128 KiB or more are still queued for nghttp2.
    asio::awaitable<void> write(asio::const_buffer data)
    {
        const auto *p = static_cast<const std::uint8_t *>(data.data());
        std::size_t left = data.size();
        while (left > 0) {
            while (m_send.size() - m_sendPos >= sendLimit && !m_error)
                co_await m_signal.wait();
            if (m_error)
                throw StreamError(*m_error);
            if (m_sendEnded)
                throw StreamError("gRPC: write after the end of the data was sent");
            const std::size_t n = std::min(left, maxHunk);
            m_send += messageHeader(n);
            m_send.append(reinterpret_cast<const char *>(p), n);
            p += n;
            left -= n;
            // readBody deferred the body when it ran out of queued data; this marks the body ready
            // again for the pump.
            nghttp2_session_resume_data(m_session, m_streamId);
            co_await pump();
        }
    }

    // Once the queued messages are drained, readBody reports EOF, which ends the request body with
    // END_STREAM.
    asio::awaitable<void> shutdownWrite()
    {
        if (m_sendEnded || m_error)
            co_return;
        m_sendEnded = true;
        nghttp2_session_resume_data(m_session, m_streamId);
        co_await pump();
    }

    // Repeat calls do nothing. The recorded reason wakes every waiter and makes later reads and
    // writes throw.
    void close()
    {
        if (m_closed)
            return;
        m_closed = true;
        fail("the connection was closed");
        m_lower->close();
    }

    // Returns as soon as data, an error or the end of the stream is available; the caller then
    // reads to learn which.
    asio::awaitable<void> waitReadable()
    {
        if (m_received.empty())
            std::string().swap(m_received); // an idle connection keeps no receive buffer
        while (m_received.size() == m_receivedPos && !m_error && !m_remoteEnded)
            co_await m_signal.wait();
    }

    [[nodiscard]] asio::any_io_executor executor() const { return m_lower->executor(); }

private:
    // Only the first reason is kept, since later failures usually follow from it; the notify runs
    // every time so that no waiter is left asleep.
    void fail(const std::string &reason)
    {
        if (!m_error)
            m_error = "gRPC: " + reason;
        m_signal.notify();
    }

    // Writes out whatever nghttp2 has to send. One pump runs at a time; data queued while it writes
    // is picked up by its next round, so a caller that finds one running can leave it the work.
    asio::awaitable<void> pump()
    {
        // A second caller returns at once; the running pump's loop picks up whatever that caller
        // queued.
        if (m_pumping)
            co_return;
        m_pumping = true;
        try {
            std::string out;
            for (;;) {
                out.clear();
                // Gathers up to about 64 KiB of frames per write to the lower stream, which saves
                // small writes.
                while (out.size() < 64 * 1024) {
                    const uint8_t *data = nullptr;
                    const ssize_t n = nghttp2_session_mem_send(m_session, &data);
                    if (n < 0)
                        throw StreamError(std::string("gRPC: ") + nghttp2_strerror(int(n)));
                    if (n == 0)
                        break;
                    out.append(reinterpret_cast<const char *>(data), std::size_t(n));
                }
                if (out.empty())
                    break;
                co_await m_lower->write(asio::buffer(out));
            }
        } catch (const StreamError &e) {
            m_pumping = false;
            fail(e.what());
            // Rethrows the first recorded error, which may predate this failure.
            throw StreamError(*m_error);
        }
        m_pumping = false;
    }

    // Used where a send failure must not escape; it is recorded and surfaces through m_error.
    asio::awaitable<void> pumpQuietly()
    {
        try {
            co_await pump();
        } catch (const StreamError &) {
            // Recorded in m_error: the next read reports it.
        }
    }

    static asio::awaitable<void> readLoop(std::shared_ptr<Session> self)
    {
        std::unique_ptr<std::uint8_t[]> buffer;
        try {
            for (;;) {
                // Waits before allocating a buffer, so a connection that is waiting holds no read
                // buffer.
                co_await self->m_lower->waitReadable();
                if (self->m_closed)
                    break;
                if (!buffer)
                    buffer = std::make_unique<std::uint8_t[]>(readSize);
                const std::size_t n = co_await self->m_lower->readSome(asio::buffer(buffer.get(), readSize));
                if (n == 0) {
                    // EOF from below is a clean end only after the server ended the stream.
                    if (!self->m_remoteEnded)
                        self->fail("the server closed the connection before the end of the stream");
                    break;
                }
                // The nghttp2 callbacks below run inside this call, which can fill m_received and
                // record errors.
                const ssize_t used = nghttp2_session_mem_recv(self->m_session, buffer.get(), n);
                if (used < 0) {
                    self->fail(std::string("HTTP/2: ") + nghttp2_strerror(int(used)));
                    break;
                }
                self->m_signal.notify();
                // Sends what the received frames called for, such as SETTINGS and PING
                // acknowledgements or a stream reset.
                if (nghttp2_session_want_write(self->m_session))
                    co_await self->pumpQuietly();
                // An idle connection keeps no read buffer.
                if (n < readSize)
                    buffer.reset();
            }
        } catch (const StreamError &e) {
            if (!self->m_closed)
                self->fail(e.what());
        } catch (const std::exception &e) {
            self->fail(e.what());
        }
        // After the loop stops, every waiter is woken once more so it can see m_error or the end
        // of the stream.
        self->m_signal.notify();
    }

    // nghttp2 calls this from nghttp2_session_mem_send in pump, and length is bounded by the frame
    // size and the flow-control window.
    static ssize_t readBody(nghttp2_session *, int32_t, uint8_t *buffer, size_t length, uint32_t *flags,
                            nghttp2_data_source *source, void *)
    {
        auto *self = static_cast<Session *>(source->ptr);
        const std::size_t available = self->m_send.size() - self->m_sendPos;
        if (available == 0) {
            if (self->m_sendEnded) {
                *flags |= NGHTTP2_DATA_FLAG_EOF;
                return 0;
            }
            // Suspends the body until write or shutdownWrite calls nghttp2_session_resume_data.
            return NGHTTP2_ERR_DEFERRED;
        }
        const std::size_t n = std::min(available, length);
        std::memcpy(buffer, self->m_send.data() + self->m_sendPos, n);
        self->m_sendPos += n;
        if (self->m_sendPos == self->m_send.size()) {
            // Swapping in an empty string releases the buffer's capacity once the queue drains.
            std::string().swap(self->m_send);
            self->m_sendPos = 0;
        }
        self->m_signal.notify(); // room for a waiting writer
        return ssize_t(n);
    }

    static int onHeader(nghttp2_session *, const nghttp2_frame *frame, const uint8_t *name, size_t nameLength,
                        const uint8_t *value, size_t valueLength, uint8_t, void *user)
    {
        auto *self = static_cast<Session *>(user);
        // Trailers are HEADERS frames too, so grpc-status is picked up whether it comes in the
        // response headers or the trailers.
        if (frame->hd.type != NGHTTP2_HEADERS || frame->hd.stream_id != self->m_streamId)
            return 0;
        const std::string_view n(reinterpret_cast<const char *>(name), nameLength);
        const std::string_view v(reinterpret_cast<const char *>(value), valueLength);
        if (n == ":status")
            self->m_httpStatus = std::string(v.substr(0, 3));
        else if (n == "grpc-status")
            self->m_grpcStatus = std::string(v.substr(0, 8));
        else if (n == "grpc-message") {
            // Text from the server for a log line: printable characters only, and not much of it.
            self->m_grpcMessage.clear();
            for (const char c : v.substr(0, 200))
                self->m_grpcMessage.push_back(c >= 0x20 && c < 0x7F ? c : '?');
        }
        return 0;
    }

    static int onFrame(nghttp2_session *session, const nghttp2_frame *frame, void *user)
    {
        auto *self = static_cast<Session *>(user);
        if (frame->hd.stream_id != self->m_streamId)
            return 0;
        // A status other than 200 ends the tunnel at once: the error is recorded and the stream is
        // cancelled.
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_RESPONSE
            && self->m_httpStatus != "200") {
            self->fail("the server answered HTTP status " + self->m_httpStatus);
            nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, self->m_streamId, NGHTTP2_CANCEL);
            return 0;
        }
        if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA)
            && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
            self->m_remoteEnded = true;
            // An empty grpc-status counts as success; otherwise the body must end on a message
            // boundary.
            if (!self->m_grpcStatus.empty() && self->m_grpcStatus != "0")
                self->fail("the server ended the stream with grpc-status " + self->m_grpcStatus
                           + (self->m_grpcMessage.empty() ? "" : " (" + self->m_grpcMessage + ")"));
            else if (!self->m_decoder.atBoundary())
                self->fail("the stream ended inside a message");
            self->m_signal.notify();
        }
        return 0;
    }

    static int onData(nghttp2_session *session, uint8_t, int32_t streamId, const uint8_t *data, size_t length,
                      void *user)
    {
        auto *self = static_cast<Session *>(user);
        if (streamId != self->m_streamId)
            return 0;
        std::size_t payload = 0;
        // After an error, incoming data is dropped but still consumed in full below, so the
        // connection window keeps moving.
        if (!self->m_error) {
            try {
                self->m_decoder.feed(data, length, [self, &payload](const std::uint8_t *p, std::size_t n) {
                    self->m_received.append(reinterpret_cast<const char *>(p), n);
                    payload += n;
                });
            } catch (const ProtocolError &e) {
                self->fail(e.what());
                nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, streamId, NGHTTP2_PROTOCOL_ERROR);
            }
        }
        // The framing is ours at once; the data counts as taken when the reader takes it.
        nghttp2_session_consume(session, streamId, length - payload);
        self->m_signal.notify();
        return 0;
    }

    static int onStreamClose(nghttp2_session *, int32_t streamId, uint32_t errorCode, void *user)
    {
        auto *self = static_cast<Session *>(user);
        if (streamId != self->m_streamId)
            return 0;
        // A stream that closes without END_STREAM from the server means the data was cut short.
        if (!self->m_remoteEnded)
            self->fail(errorCode == NGHTTP2_NO_ERROR
                           ? std::string("the server ended the stream early")
                           : std::string("the server reset the stream (") + nghttp2_http2_strerror(errorCode) + ")");
        self->m_signal.notify();
        return 0;
    }

    StreamPtr m_lower;
    nghttp2_session *m_session = nullptr;
    std::int32_t m_streamId = -1;
    MessageDecoder m_decoder;
    // Decoded payload that the reader has not taken yet, kept from m_receivedPos on.
    std::string m_received; // data decoded, not yet read, from m_receivedPos on
    std::size_t m_receivedPos = 0;
    std::string m_send; // messages not yet taken by nghttp2, from m_sendPos on
    std::size_t m_sendPos = 0;
    // Set by shutdownWrite; readBody sends EOF once m_send is empty.
    bool m_sendEnded = false;
    // Set on the server's END_STREAM; readSome and waitReadable treat it as the end of the data.
    bool m_remoteEnded = false;
    bool m_pumping = false;
    bool m_closed = false;
    // First failure, prefixed with "gRPC: ", reported by every read and write after it.
    std::optional<std::string> m_error;
    std::string m_httpStatus;
    std::string m_grpcStatus;
    std::string m_grpcMessage;
    AsyncSignal m_signal;
};

// Each call goes to the shared Session; GrpcStream adds only the AsyncStream interface.
class GrpcStream final : public AsyncStream
{
public:
    explicit GrpcStream(std::shared_ptr<Session> session)
        : m_session(std::move(session))
    {
    }
    // Closes the session, but its memory lives on until readLoop lets go of its own reference.
    ~GrpcStream() override { m_session->close(); }

    asio::awaitable<std::size_t> readSome(asio::mutable_buffer buffer) override
    {
        co_return co_await m_session->readSome(buffer);
    }
    asio::awaitable<void> write(asio::const_buffer data) override { co_await m_session->write(data); }
    asio::awaitable<void> shutdownWrite() override { co_await m_session->shutdownWrite(); }
    void close() override { m_session->close(); }
    asio::awaitable<void> waitReadable() override { co_await m_session->waitReadable(); }
    [[nodiscard]] asio::any_io_executor executor() override { return m_session->executor(); }

private:
    std::shared_ptr<Session> m_session;
};

} // namespace

// If start fails, the session is closed before the error propagates, which closes the lower stream
// and stops waiters.
asio::awaitable<StreamPtr> connect(StreamPtr lower, Options options)
{
    auto session = std::make_shared<Session>(std::move(lower));
    try {
        co_await session->start(options);
    } catch (...) {
        session->close();
        throw;
    }
    co_return std::make_unique<GrpcStream>(std::move(session));
}

} // namespace norvane::coreservice::grpc
