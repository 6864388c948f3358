// What a VMess server sends, fed to the client's stream: the response header, then the body chunks
// under each security and option, whole or damaged, or arbitrary bytes after a valid header; the
// stream below hands them out in pieces of varying size and the reader asks with buffers of varying
// size. A body that was not damaged must come out exactly; anything else must end in a StreamError,
// never a read past a buffer.
//
// Input: mode byte, piece-size seed, two bytes of damage position, then the body (or the raw bytes).
// Mode bits: 0-1 security (aes-128-gcm, chacha20-poly1305, none, raw body), 2 padding, 3 masking,
// 4 raw bytes after the header, 5 damage one byte.
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core-service/protocols/vmess.h"
#include "piecestream.h"

using namespace norvane::coreservice;
using namespace norvane::coreservice::vmess;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4)
        return 0;
    const std::uint8_t mode = data[0];
    const std::uint32_t seed = data[1] * 2654435761u;
    const std::size_t damageAt = std::size_t(data[2] << 8 | data[3]);
    const std::string body(reinterpret_cast<const char *>(data + 4), size - 4);

    CommandHeader header;
    for (std::size_t i = 0; i < 16; ++i) {
        header.body.key[i] = std::uint8_t(i);
        header.body.iv[i] = std::uint8_t(0x10 + i);
    }
    header.responseAuth = 0x5a;
    const int security = mode & 3;
    header.security = security == 0 ? Security::aes128gcm : security == 1 ? Security::chacha20poly1305 : Security::none;
    header.options = security == 3 ? 0
                                   : std::uint8_t(option::chunkStream | ((mode & 4) ? option::globalPadding : 0)
                                                  | ((mode & 8) ? option::chunkMasking : 0));
    const BodyKeys responseBody = responseKeys(header.body);

    std::string wire = sealResponseHeader(responseBody, std::string{char(header.responseAuth), 0, 0, 0});
    const bool raw = (mode & 16) != 0;
    if (raw || security == 3) {
        wire += body;
    } else {
        ChunkWriter writer(header.security, responseBody, header.options);
        writer.seal(wire, bytesOf(body));
        writer.sealEnd(wire);
    }
    const bool damaged = (mode & 32) != 0;
    if (damaged)
        wire[damageAt % wire.size()] ^= char(1 + (data[1] & 0x7f));

    asio::io_context io;
    std::string received;
    bool failed = false;
    bool finished = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            VmessStream stream(std::make_unique<PieceStream>(io.get_executor(), wire, seed), {},
                               "vmess outbound \"fuzz\"", header);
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
        __builtin_trap(); // a read that never completes over a stream that always answers
    // An undamaged body sealed by a server comes out exactly and ends cleanly.
    if (!damaged && !raw && (failed || received != body))
        __builtin_trap();
    return 0;
}
