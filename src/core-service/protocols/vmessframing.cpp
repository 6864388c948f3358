/*
 * Implements the VMess AEAD wire format: key derivation, the sealed request and response headers,
 * and the chunked body. kdf builds a chain of HMAC-SHA-256 levels keyed first by a fixed root
 * label and then by each path element, and kdf16 and nonce12 cut its output down to 16-byte keys
 * and 12-byte nonces. The request stacks the auth id, a sealed length and a sealed header under
 * keys drawn from cmdKey, the auth id and a connection nonce; the response uses keys from
 * responseKeys. ChunkCipher holds the per-direction state shared by ChunkWriter and ChunkReader:
 * the AEAD, a SHAKE128 stream for padding and length masks, and a 16-bit counter in the nonce.
 * Because of that state, chunks must be sealed and opened in order, and each frame's mask drawn
 * exactly once.
 */
#include "core-service/protocols/vmessframing.h"

#include <cstring>
#include <vector>

#include <zlib.h>

#include "core-service/crypto/primitives.h"

namespace norvane::coreservice::vmess {

namespace {

using crypto::Aead;
using crypto::AeadAlgorithm;
constexpr std::size_t tagSize = crypto::aeadTagSize;

constexpr std::string_view kdfRootKey = "VMess AEAD KDF";

// One level of the nested hash: level 0 is SHA-256, level n is HMAC keyed with keys[n - 1] over level
// n - 1. Every level has a 64-byte block and a 32-byte output.
Bytes32 nestedHash(std::span<const std::span<const std::uint8_t>> keys, std::size_t level,
                   std::span<const std::uint8_t> message)
{
    // Each HMAC level runs the level below twice, so level n costs 2^n SHA-256 runs; a
    // three-element path (level 4) costs 16.
    if (level == 0)
        return crypto::sha256(message);
    constexpr std::size_t block = 64;
    std::array<std::uint8_t, block> key{};
    const std::span<const std::uint8_t> rawKey = keys[level - 1];
    // As in HMAC, a key longer than the 64-byte block is first hashed with the level below, and a
    // shorter key is zero-padded by the array's initialisation.
    if (rawKey.size() > block) {
        const Bytes32 hashed = nestedHash(keys, level - 1, rawKey);
        std::memcpy(key.data(), hashed.data(), hashed.size());
    } else {
        std::memcpy(key.data(), rawKey.data(), rawKey.size());
    }
    // The inner input is (key XOR 0x36) followed by the message; the copy is skipped for an empty
    // message.
    std::vector<std::uint8_t> inner(block + message.size());
    for (std::size_t i = 0; i < block; ++i)
        inner[i] = key[i] ^ 0x36;
    if (!message.empty())
        std::memcpy(inner.data() + block, message.data(), message.size());
    const Bytes32 innerHash = nestedHash(keys, level - 1, inner);
    std::array<std::uint8_t, block + 32> outer{};
    for (std::size_t i = 0; i < block; ++i)
        outer[i] = key[i] ^ 0x5c;
    std::memcpy(outer.data() + block, innerHash.data(), innerHash.size());
    return nestedHash(keys, level - 1, outer);
}

std::array<std::uint8_t, 12> nonce12(std::span<const std::uint8_t> key,
                                     std::initializer_list<std::span<const std::uint8_t>> path)
{
    const Bytes32 full = kdf(key, path);
    std::array<std::uint8_t, 12> out{};
    std::memcpy(out.data(), full.data(), out.size());
    return out;
}

Bytes16 cut16(const Bytes32 &full)
{
    Bytes16 out{};
    std::memcpy(out.data(), full.data(), out.size());
    return out;
}

} // namespace

// MD5 over the 16 uuid bytes followed by the 36-byte salt text, 52 bytes in all; the result keys
// every request-header derivation for this user.
Bytes16 cmdKey(const Uuid &uuid)
{
    static constexpr std::string_view salt = "c48619fe-8f02-49e0-b9e9-edf763e17e21";
    std::array<std::uint8_t, 16 + salt.size()> input{};
    std::memcpy(input.data(), uuid.data(), uuid.size());
    std::memcpy(input.data() + uuid.size(), salt.data(), salt.size());
    return crypto::md5(input);
}

// Keys are the root label followed by the path in order, and the top level is evaluated over key.
// For a path {label, id, nonce} there are 4 keys: the outermost HMAC is keyed by nonce and the
// innermost by the root label.
Bytes32 kdf(std::span<const std::uint8_t> key, std::initializer_list<std::span<const std::uint8_t>> path)
{
    std::vector<std::span<const std::uint8_t>> keys;
    keys.reserve(path.size() + 1);
    keys.push_back(bytesOf(kdfRootKey));
    keys.insert(keys.end(), path.begin(), path.end());
    return nestedHash(keys, keys.size(), key);
}

Bytes16 kdf16(std::span<const std::uint8_t> key, std::initializer_list<std::span<const std::uint8_t>> path)
{
    return cut16(kdf(key, path));
}

Bytes16 authIdKey(const Bytes16 &cmdKey)
{
    return kdf16(cmdKey, {bytesOf("AES Auth ID Encryption")});
}

// The plain block is 8 big-endian seconds, the 4 random bytes, then the big-endian CRC-32 of those
// first 12 bytes, encrypted as a single AES block. For example, seconds 0x0102030405060708 fill
// bytes 0 to 7 with 01 through 08.
Bytes16 authId(const Bytes16 &authIdKey, std::uint64_t unixSeconds, const std::array<std::uint8_t, 4> &random)
{
    Bytes16 plain{};
    for (int i = 0; i < 8; ++i)
        plain[std::size_t(i)] = std::uint8_t(unixSeconds >> (56 - 8 * i));
    std::memcpy(plain.data() + 8, random.data(), random.size());
    const auto crc = std::uint32_t(crc32(0L, plain.data(), 12));
    for (int i = 0; i < 4; ++i)
        plain[std::size_t(12 + i)] = std::uint8_t(crc >> (24 - 8 * i));
    Bytes16 out{};
    crypto::AesBlock(authIdKey).encrypt(plain.data(), out.data());
    return out;
}

// 32-bit FNV-1a over the bytes; empty data returns the starting value unchanged.
std::uint32_t fnv1a32(std::span<const std::uint8_t> data)
{
    std::uint32_t hash = 0x811c9dc5;
    for (const std::uint8_t byte : data) {
        hash ^= byte;
        hash *= 0x01000193;
    }
    return hash;
}

// Each response value is the first 16 bytes of the SHA-256 of the matching request value.
BodyKeys responseKeys(const BodyKeys &request)
{
    return BodyKeys{cut16(crypto::sha256(request.key)), cut16(crypto::sha256(request.iv))};
}

// Padding length and security share one byte, padding in the high nibble and security in the low
// one, hence the limit of 15. Padding 11 gives 0xB0 | security. The big-endian checksum covers
// every byte before it.
std::string encodeCommandHeader(const CommandHeader &header)
{
    if (header.padding.size() > 15)
        throw FramingError("command header padding longer than 15 bytes");
    std::string out;
    out.reserve(64 + header.destination.host.size());
    out.push_back(1); // version
    out.append(reinterpret_cast<const char *>(header.body.iv.data()), header.body.iv.size());
    out.append(reinterpret_cast<const char *>(header.body.key.data()), header.body.key.size());
    out.push_back(char(header.responseAuth));
    out.push_back(char(header.options));
    out.push_back(char((header.padding.size() << 4) | std::uint8_t(header.security)));
    out.push_back(0); // reserved
    out.push_back(char(header.command));
    appendV2Address(out, header.destination);
    out.append(header.padding);
    const std::uint32_t checksum = fnv1a32(bytesOf(out));
    for (int i = 0; i < 4; ++i)
        out.push_back(char(checksum >> (24 - 8 * i)));
    return out;
}

// Layout: the 16-byte auth id, the header length sealed into 18 bytes at offset 16, the 8-byte
// connection nonce in clear at 34, and the sealed header from 42. Both seals take the auth id as
// associated data, tying them to this request.
std::string sealRequest(const Bytes16 &cmdKey, const Bytes16 &authId,
                        const std::array<std::uint8_t, 8> &connectionNonce, std::string_view header)
{
    // The length must fit the two length bytes.
    if (header.size() > 0xFFFF)
        throw FramingError("command header too long");
    const std::span<const std::uint8_t> id(authId);
    const std::span<const std::uint8_t> nonce(connectionNonce);
    std::string out(16 + 18 + 8 + header.size() + tagSize, '\0');
    auto *p = reinterpret_cast<std::uint8_t *>(out.data());
    std::memcpy(p, authId.data(), 16);

    const std::array<std::uint8_t, 2> length{std::uint8_t(header.size() >> 8), std::uint8_t(header.size() & 0xFF)};
    Aead lengthAead(AeadAlgorithm::aes128Gcm, kdf16(cmdKey, {bytesOf("VMess Header AEAD Key_Length"), id, nonce}));
    lengthAead.seal(nonce12(cmdKey, {bytesOf("VMess Header AEAD Nonce_Length"), id, nonce}), length, p + 16, id);
    std::memcpy(p + 34, connectionNonce.data(), 8);
    Aead headerAead(AeadAlgorithm::aes128Gcm, kdf16(cmdKey, {bytesOf("VMess Header AEAD Key"), id, nonce}));
    headerAead.seal(nonce12(cmdKey, {bytesOf("VMess Header AEAD Nonce"), id, nonce}), bytesOf(header), p + 42, id);
    return out;
}

// Produces the same format ResponseHeaderDecoder reads, with keys and nonces derived by the same
// labels and no associated data.
std::string sealResponseHeader(const BodyKeys &keys, std::string_view header)
{
    if (header.size() > 0xFFFF)
        throw FramingError("response header too long");
    std::string out(2 + tagSize + header.size() + tagSize, '\0');
    auto *p = reinterpret_cast<std::uint8_t *>(out.data());
    const std::array<std::uint8_t, 2> length{std::uint8_t(header.size() >> 8), std::uint8_t(header.size() & 0xFF)};
    Aead lengthAead(AeadAlgorithm::aes128Gcm, kdf16(keys.key, {bytesOf("AEAD Resp Header Len Key")}));
    lengthAead.seal(nonce12(keys.iv, {bytesOf("AEAD Resp Header Len IV")}), length, p);
    Aead headerAead(AeadAlgorithm::aes128Gcm, kdf16(keys.key, {bytesOf("AEAD Resp Header Key")}));
    headerAead.seal(nonce12(keys.iv, {bytesOf("AEAD Resp Header IV")}), bytesOf(header), p + 2 + tagSize);
    return out;
}

// Keys and nonces are derived once here, because decode may be called many times while the header
// is still arriving.
ResponseHeaderDecoder::ResponseHeaderDecoder(const BodyKeys &keys, std::uint8_t expectedAuth)
    : m_lengthAead(AeadAlgorithm::aes128Gcm, kdf16(keys.key, {bytesOf("AEAD Resp Header Len Key")}))
    , m_headerAead(AeadAlgorithm::aes128Gcm, kdf16(keys.key, {bytesOf("AEAD Resp Header Key")}))
    , m_lengthNonce(nonce12(keys.iv, {bytesOf("AEAD Resp Header Len IV")}))
    , m_headerNonce(nonce12(keys.iv, {bytesOf("AEAD Resp Header IV")}))
    , m_expectedAuth(expectedAuth)
{
}

// Works in two stages across calls. The sealed length is opened once and kept in m_headerLength;
// after that, each call only checks whether sealedLength + size + tagSize bytes are present. It
// returns that total as the count of bytes used.
std::optional<std::size_t> ResponseHeaderDecoder::decode(std::span<const std::uint8_t> data)
{
    constexpr std::size_t sealedLength = 2 + tagSize;
    if (!m_headerLength) {
        if (data.size() < sealedLength)
            return std::nullopt;
        std::array<std::uint8_t, 2> length{};
        if (!m_lengthAead.open(m_lengthNonce, data.first(sealedLength), length.data()))
            throw FramingError(
                "the server's response header failed authentication (wrong user id or not a VMess server)");
        const std::size_t size = std::size_t(length[0] << 8 | length[1]);
        // Auth, options, command, command length, then at most 255 bytes of command data.
        if (size < 4 || size > 4 + 255)
            throw FramingError("the server's response header has an impossible length");
        m_headerLength = size;
    }
    const std::size_t total = sealedLength + *m_headerLength + tagSize;
    if (data.size() < total)
        return std::nullopt;
    std::array<std::uint8_t, 4 + 255> header{};
    if (!m_headerAead.open(m_headerNonce, data.subspan(sealedLength, *m_headerLength + tagSize), header.data()))
        throw FramingError("the server's response header failed authentication");
    if (header[0] != m_expectedAuth)
        throw FramingError("the server's response header answers another request");
    // header[3] is the command data length, which must fit in what follows the four fixed bytes.
    if (std::size_t(header[3]) > *m_headerLength - 4)
        throw FramingError("the server's response header has a command longer than itself");
    // A command (dynamic port) is a hint this client does not act on.
    return total;
}

// With Security::none m_aead stays null and chunks pass in clear. ChaCha20-Poly1305 needs 32
// bytes, so its key is MD5(key) followed by MD5(MD5(key)). Nonce bytes 2 to 11 copy iv bytes 2 to
// 11, and bytes 0 and 1 carry the counter.
ChunkCipher::ChunkCipher(Security security, const BodyKeys &keys, std::uint8_t options)
    : m_options(options)
{
    if (security == Security::aes128gcm) {
        m_aead = std::make_unique<Aead>(AeadAlgorithm::aes128Gcm, keys.key);
    } else if (security == Security::chacha20poly1305) {
        const Bytes16 first = crypto::md5(keys.key);
        const Bytes16 second = crypto::md5(first);
        std::array<std::uint8_t, 32> key{};
        std::memcpy(key.data(), first.data(), 16);
        std::memcpy(key.data() + 16, second.data(), 16);
        m_aead = std::make_unique<Aead>(AeadAlgorithm::chacha20Poly1305, key);
    }
    // The SHAKE stream exists only under these bits, and nextPaddingAndMask reads it only under
    // the same bits.
    if (options & (option::chunkMasking | option::globalPadding))
        m_shake = std::make_unique<crypto::Shake128Stream>(keys.iv);
    std::memcpy(m_nonce.data() + 2, keys.iv.data() + 2, 10);
}

// The padding word is drawn before the mask word, and both ends must keep that order to stay in
// step. Padding is word % 64, so 0 to 63: a word of 130 gives 2.
std::pair<std::size_t, std::uint16_t> ChunkCipher::nextPaddingAndMask()
{
    std::size_t padding = 0;
    std::uint16_t mask = 0;
    if (m_options & option::globalPadding)
        padding = m_shake->nextWord() % 64;
    if (m_options & option::chunkMasking)
        mask = m_shake->nextWord();
    return {padding, mask};
}

std::array<std::uint8_t, 12> ChunkCipher::nextNonce()
{
    m_nonce[0] = std::uint8_t(m_counter >> 8);
    m_nonce[1] = std::uint8_t(m_counter & 0xFF);
    ++m_counter; // wraps at 16 bits, as the protocol has it
    return m_nonce;
}

// Leaves room in the largest written chunk for the tag and the worst-case 63 padding bytes.
std::size_t ChunkWriter::maxPayload() const
{
    const std::size_t maxPadding = (m_options & option::globalPadding) ? 63 : 0;
    return maxWrittenChunkLength - tagSize() - maxPadding;
}

// Empty data writes nothing, so seal never emits the empty chunk that means the end.
void ChunkWriter::seal(std::string &out, std::span<const std::uint8_t> data)
{
    const std::size_t limit = maxPayload();
    while (!data.empty()) {
        const std::size_t n = std::min(limit, data.size());
        sealOne(out, data.first(n));
        data = data.subspan(n);
    }
}

// The length field covers sealed data plus padding and is XORed with the mask. For a 100-byte
// payload with a 16-byte tag, padding 5 and mask 0x1234, the length is 121 (0x0079) and the wire
// bytes are 0x12 0x4D. Random padding follows the sealed data.
void ChunkWriter::sealOne(std::string &out, std::span<const std::uint8_t> data)
{
    const auto [padding, mask] = nextPaddingAndMask();
    const std::size_t sealed = data.size() + tagSize();
    const std::size_t length = sealed + padding;
    const std::size_t at = out.size();
    out.resize(at + 2 + length);
    auto *p = reinterpret_cast<std::uint8_t *>(out.data()) + at;
    const auto wire = std::uint16_t(length ^ mask);
    p[0] = std::uint8_t(wire >> 8);
    p[1] = std::uint8_t(wire & 0xFF);
    if (m_aead) {
        m_aead->seal(nextNonce(), data, p + 2);
    } else if (!data.empty()) {
        std::memcpy(p + 2, data.data(), data.size());
    }
    if (padding > 0)
        crypto::randomBytes({p + 2 + sealed, padding});
}

// Padding and mask are drawn only when no chunk is pending, so repeated calls while a frame is
// still arriving return the same size without advancing the SHAKE stream. A return of 0 means the
// two length bytes are not all in yet.
std::size_t ChunkReader::frameSize(std::span<const std::uint8_t> data)
{
    if (!m_pending) {
        if (data.size() < 2)
            return 0;
        const auto [padding, mask] = nextPaddingAndMask();
        const std::size_t length = std::uint16_t((data[0] << 8 | data[1]) ^ mask);
        if (length > maxChunkLength)
            throw FramingError("a chunk from the server is longer than the protocol allows");
        if (length < padding + tagSize())
            throw FramingError("a chunk from the server is shorter than its tag and padding");
        m_pending = Pending{length, padding};
    }
    return 2 + m_pending->length;
}

// Returns 0 both when no chunk is pending and for the end chunk; callers tell the two apart
// through frameSize.
std::size_t ChunkReader::payloadSize() const
{
    return m_pending ? m_pending->length - m_pending->padding - tagSize() : 0;
}

// Needs a pending chunk from frameSize and clears it, so the next frameSize reads the next length
// and the nonce counter advances once per chunk. memmove is used because takeChunk opens in place
// with out at frame + 2.
void ChunkReader::open(const std::uint8_t *frame, std::uint8_t *out)
{
    const std::size_t sealed = m_pending->length - m_pending->padding;
    m_pending.reset();
    if (m_aead) {
        if (!m_aead->open(nextNonce(), {frame + 2, sealed}, out))
            throw FramingError("a chunk from the server failed authentication");
    } else if (sealed > 0) {
        std::memmove(out, frame + 2, sealed);
    }
}

} // namespace norvane::coreservice::vmess
