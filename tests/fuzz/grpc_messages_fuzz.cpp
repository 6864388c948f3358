// Feeds the gRPC tunnel's message decoder a response body in pieces of sizes the input picks and
// checks that the pieces decode exactly as the whole does (the same data, the same refusal). The
// decoder also takes back what the encoder framed from the input's own payloads. Only ProtocolError
// may come out; the sanitizers catch any read past a buffer.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core-service/proxyprotocol.h"
#include "core-service/transport/grpc.h"

using namespace norvane::coreservice;

namespace {

// The data decoded, or nullopt when the body was refused; atBoundary when it ended between messages.
std::optional<std::string> decode(const std::string &body, std::size_t piece, bool &atBoundary)
{
    grpc::MessageDecoder decoder;
    std::string out;
    try {
        for (std::size_t at = 0; at < body.size(); at += piece) {
            const std::size_t n = std::min(piece, body.size() - at);
            decoder.feed(reinterpret_cast<const std::uint8_t *>(body.data()) + at, n,
                         [&out](const std::uint8_t *p, std::size_t size) {
                             out.append(reinterpret_cast<const char *>(p), size);
                         });
        }
    } catch (const ProtocolError &) {
        return std::nullopt;
    }
    atBoundary = decoder.atBoundary();
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const std::size_t piece = 1 + data[0] % 97;
    const std::string body(reinterpret_cast<const char *>(data) + 1, size - 1);

    bool wholeBoundary = false;
    bool piecesBoundary = false;
    const auto whole = decode(body, body.size() + 1, wholeBoundary);
    const auto pieces = decode(body, piece, piecesBoundary);
    if (whole.has_value() != pieces.has_value() || (whole && (*whole != *pieces || wholeBoundary != piecesBoundary)))
        __builtin_trap();

    // The input's bytes as payloads of messages the encoder frames: they come back whole.
    std::string framed;
    std::string expected;
    for (std::size_t at = 0; at < body.size(); at += 1 + std::uint8_t(body[at])) {
        const std::string payload = body.substr(at, 1 + std::uint8_t(body[at]));
        framed += grpc::messageHeader(payload.size()) + payload;
        expected += payload;
    }
    bool boundary = false;
    const auto back = decode(framed, piece, boundary);
    if (!back || *back != expected || !boundary)
        __builtin_trap();
    return 0;
}
