// What a VLESS server sends, fed to the client's stream in pieces of varying size and read with
// buffers of varying size: the response header must come off exactly (a valid one leaves the rest
// untouched), a bad one must end in a StreamError; then the same bytes as UDP datagrams, each a
// length and its payload, must never be read past.
//
// Input: piece-size seed, then the server's bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core-service/protocols/vless.h"
#include "piecestream.h"

using namespace norvane::coreservice;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const std::uint32_t seed = data[0] * 2654435761u;
    const std::string wire(reinterpret_cast<const char *>(data + 1), size - 1);

    asio::io_context io;
    std::string received;
    bool failed = false;
    bool finished = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            VlessStream stream(std::make_unique<PieceStream>(io.get_executor(), wire, seed), {},
                               "vless outbound \"fuzz\"");
            ReadSizes sizes(seed);
            std::string buffer;
            try {
                for (;;) {
                    buffer.resize(sizes.next());
                    const std::size_t n = co_await stream.readSome(asio::buffer(buffer));
                    if (n == 0)
                        break;
                    if (n > buffer.size())
                        __builtin_trap();
                    received.append(buffer, 0, n);
                }
            } catch (const StreamError &) {
                failed = true;
            }
            finished = true;
        },
        asio::detached);
    io.run();
    if (!finished)
        __builtin_trap();
    const bool validHeader = wire.size() >= 2 && wire[0] == 0 && wire.size() >= 2 + std::size_t(std::uint8_t(wire[1]));
    if (validHeader && (failed || received != wire.substr(2 + std::size_t(std::uint8_t(wire[1])))))
        __builtin_trap();
    if (!validHeader && !failed)
        __builtin_trap();

    // The rest as datagrams.
    std::span<const std::uint8_t> rest(reinterpret_cast<const std::uint8_t *>(received.data()), received.size());
    while (const auto packet = vless::decodePacket(rest)) {
        if (packet->consumed != 2 + packet->payloadSize || packet->consumed > rest.size())
            __builtin_trap();
        rest = rest.subspan(packet->consumed);
    }
    return 0;
}
