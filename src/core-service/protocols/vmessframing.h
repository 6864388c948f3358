#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core-service/crypto/aead.h"
#include "core-service/crypto/shake128.h"
#include "core-service/destination.h"
#include "core-service/protocols/v2common.h"

// VMess with the AEAD request header (alter id 0), as bytes: the keys a user id gives, the sealed
// request header, the server's response header and the chunks both bodies are made of. Nothing here
// does I/O, so each step can be checked against known answers and fuzzed.
//
// A request is AuthID (a time stamp sealed under a key from the user id), the sealed length of the
// command header, a connection nonce, and the sealed command header, which carries the destination
// and the random key and IV of the request body. The response body uses keys hashed from those.
namespace norvane::coreservice::vmess {

using Bytes16 = std::array<std::uint8_t, 16>;
using Bytes32 = std::array<std::uint8_t, 32>;

// The body's cipher, as the command header names it.
enum class Security : std::uint8_t { aes128gcm = 3, chacha20poly1305 = 4, none = 5 };

// Option bits of the command header.
namespace option {
inline constexpr std::uint8_t chunkStream = 0x01;   // the body is chunked (else raw bytes)
inline constexpr std::uint8_t chunkMasking = 0x04;  // chunk lengths are masked with SHAKE128
inline constexpr std::uint8_t globalPadding = 0x08; // chunks carry random padding
} // namespace option

enum class Command : std::uint8_t { tcp = 1, udp = 2 };

// The largest chunk either side may send: length, sealed payload and padding after the length field.
inline constexpr std::size_t maxChunkLength = 16384 + 16 + 64;
// The largest chunk this side sends (the protocol's 2^14).
inline constexpr std::size_t maxWrittenChunkLength = 16384;

[[nodiscard]] Bytes16 cmdKey(const Uuid &uuid);

// The nested-HMAC key derivation: HMAC-SHA256 keyed "VMess AEAD KDF", wrapped in one more HMAC per
// path element, each using the level below it as its hash.
[[nodiscard]] Bytes32 kdf(std::span<const std::uint8_t> key, std::initializer_list<std::span<const std::uint8_t>> path);
[[nodiscard]] Bytes16 kdf16(std::span<const std::uint8_t> key,
                            std::initializer_list<std::span<const std::uint8_t>> path);

[[nodiscard]] Bytes16 authIdKey(const Bytes16 &cmdKey);
// The 16 bytes that open a request: time, random bytes and their CRC32, as one AES block.
[[nodiscard]] Bytes16 authId(const Bytes16 &authIdKey, std::uint64_t unixSeconds,
                             const std::array<std::uint8_t, 4> &random);

[[nodiscard]] std::uint32_t fnv1a32(std::span<const std::uint8_t> data);

struct BodyKeys
{
    Bytes16 key{};
    Bytes16 iv{};
};

// The response body's keys: SHA-256 of the request's, cut to 16 bytes.
[[nodiscard]] BodyKeys responseKeys(const BodyKeys &request);

struct CommandHeader
{
    BodyKeys body;
    std::uint8_t responseAuth = 0; // echoed by the server
    std::uint8_t options = 0;
    Security security = Security::aes128gcm;
    Command command = Command::tcp;
    Destination destination;
    std::string padding; // 0 to 15 random bytes
};

// The plain command header, ending in its FNV-1a checksum. Throws FramingError for a destination
// that cannot be written.
[[nodiscard]] std::string encodeCommandHeader(const CommandHeader &header);

// AuthID, sealed length, connection nonce, sealed header: the request as it goes on the wire.
[[nodiscard]] std::string sealRequest(const Bytes16 &cmdKey, const Bytes16 &authId,
                                      const std::array<std::uint8_t, 8> &connectionNonce, std::string_view header);

// The server's side of the response header (auth, options, command, command length, command), sealed
// as it goes on the wire: what tests and fuzzing play the server with.
[[nodiscard]] std::string sealResponseHeader(const BodyKeys &responseKeys, std::string_view header);

// The server's response header, which opens its side of the connection.
class ResponseHeaderDecoder
{
public:
    ResponseHeaderDecoder(const BodyKeys &responseKeys, std::uint8_t expectedAuth);

    // Decodes the header at the front of data: nullopt while more bytes are needed, else the number of
    // bytes it took. Throws FramingError when it fails authentication or does not answer this request.
    [[nodiscard]] std::optional<std::size_t> decode(std::span<const std::uint8_t> data);

private:
    crypto::Aead m_lengthAead;
    crypto::Aead m_headerAead;
    std::array<std::uint8_t, 12> m_lengthNonce{};
    std::array<std::uint8_t, 12> m_headerNonce{};
    std::uint8_t m_expectedAuth;
    std::optional<std::size_t> m_headerLength;
};

// Chunk framing shared by both directions: the body cipher with its counter nonce, and the SHAKE128
// stream that gives each chunk its padding length and length mask.
class ChunkCipher
{
public:
    ChunkCipher(Security security, const BodyKeys &keys, std::uint8_t options);

    [[nodiscard]] std::size_t tagSize() const { return m_aead ? crypto::aeadTagSize : 0; }

protected:
    // Padding and mask for the next chunk, in the order the protocol draws them.
    std::pair<std::size_t, std::uint16_t> nextPaddingAndMask();
    std::array<std::uint8_t, 12> nextNonce();

    std::unique_ptr<crypto::Aead> m_aead;
    std::unique_ptr<crypto::Shake128Stream> m_shake;
    std::uint8_t m_options;
    std::array<std::uint8_t, 12> m_nonce{};
    std::uint16_t m_counter = 0;
};

class ChunkWriter : public ChunkCipher
{
public:
    using ChunkCipher::ChunkCipher;

    // The most payload one chunk carries.
    [[nodiscard]] std::size_t maxPayload() const;
    // Appends data as chunks of at most maxPayload(); empty data appends nothing.
    void seal(std::string &out, std::span<const std::uint8_t> data);
    // Appends data as one chunk (a datagram); data is at most maxPayload().
    void sealOne(std::string &out, std::span<const std::uint8_t> data);
    // Appends the empty chunk that ends the body.
    void sealEnd(std::string &out) { sealOne(out, {}); }
};

class ChunkReader : public ChunkCipher
{
public:
    using ChunkCipher::ChunkCipher;

    // The wire size of the chunk at the front of data (its length field included) once the length
    // field is there, else 0. The first call for a chunk draws its mask, later calls reuse it. Throws
    // FramingError for a length beyond maxChunkLength or too short for its tag and padding.
    [[nodiscard]] std::size_t frameSize(std::span<const std::uint8_t> data);
    // The payload of that chunk; 0 marks the end of the body.
    [[nodiscard]] std::size_t payloadSize() const;
    // Opens the chunk at frame (frameSize() bytes) into out (payloadSize() bytes, which may be frame + 2)
    // and moves on to the next chunk. Throws FramingError when it fails authentication.
    void open(const std::uint8_t *frame, std::uint8_t *out);

private:
    struct Pending
    {
        std::size_t length = 0; // after the length field
        std::size_t padding = 0;
    };
    std::optional<Pending> m_pending;
};

} // namespace norvane::coreservice::vmess
