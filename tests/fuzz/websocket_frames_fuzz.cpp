// Feeds a WebSocket server's side of a connection (everything after the upgrade) to the client's
// message stream: frames of any length and opcode, control frames among data, closes, partial
// headers, all split into reads of a size the input picks and read back through buffers of another.
// Only StreamError may come out; the sanitizers catch any read past a buffer. The frame-header parser
// gets the same bytes directly.
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core-service/proxyprotocol.h"
#include "core-service/stream.h"
#include "core-service/transport/websocket.h"

using namespace norvane::coreservice;

namespace {

// The server's bytes, handed out in pieces; what the client writes (pongs, its close) is dropped.
class ScriptedStream final : public AsyncStream
{
public:
    ScriptedStream(asio::any_io_executor executor, std::string data, std::size_t piece)
        : m_executor(std::move(executor))
        , m_data(std::move(data))
        , m_piece(piece)
    {
    }
    asio::awaitable<std::size_t> readSome(asio::mutable_buffer buffer) override
    {
        if (m_closed)
            throw StreamError("closed");
        const std::size_t n = std::min({buffer.size(), m_piece, m_data.size() - m_at});
        std::memcpy(buffer.data(), m_data.data() + m_at, n);
        m_at += n;
        co_return n;
    }
    asio::awaitable<void> write(asio::const_buffer data) override
    {
        if (m_closed)
            throw StreamError("closed");
        m_written += data.size();
        co_return;
    }
    asio::awaitable<void> shutdownWrite() override { co_return; }
    void close() override { m_closed = true; }
    [[nodiscard]] asio::any_io_executor executor() override { return m_executor; }

private:
    asio::any_io_executor m_executor;
    std::string m_data;
    std::size_t m_piece;
    std::size_t m_at = 0;
    std::size_t m_written = 0;
    bool m_closed = false;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const std::size_t piece = 1 + data[0] % 64 * 37;
    const std::size_t readSize = 1 + data[1] % 32 * 531;
    const std::string server(reinterpret_cast<const char *>(data) + 2, size - 2);

    try {
        (void)websocket::parseServerFrameHeader(reinterpret_cast<const std::uint8_t *>(server.data()), server.size());
    } catch (const ProtocolError &) {
    }

    asio::io_context io;
    // Part of the input arrives with the upgrade's answer, the rest from the stream.
    const std::size_t buffered = server.size() / 2 * (data[0] & 1);
    auto stream = websocket::messageStream(
        std::make_unique<ScriptedStream>(io.get_executor(), server.substr(buffered), piece),
        server.substr(0, buffered));
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            std::string buffer(readSize, '\0');
            try {
                for (;;) {
                    co_await stream->waitReadable();
                    if (co_await stream->readSome(asio::buffer(buffer)) == 0)
                        break;
                }
            } catch (const StreamError &) {
            }
        },
        [](std::exception_ptr e) {
            if (e)
                std::rethrow_exception(e);
        });
    io.run();
    return 0;
}
