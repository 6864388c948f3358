#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core-service/crypto/aead.h"
#include "core-service/destination.h"
#include "core-service/proxyprotocol.h"

// Shadowsocks framing without any I/O, so that it can be checked against known answers and fuzzed:
// keys from passwords, the client's TCP stream (salt, then sealed length and payload chunks), the
// decoder of the server's stream, and UDP packets. Covers the AEAD methods, the 2022 methods (BLAKE3
// keys, a sealed request and response header, separate UDP sessions) and "none".
//
// Every problem in data from the server is a ProtocolError whose text can be shown as it is: it
// never carries key material or user data.
namespace norvane::coreservice {

enum class ShadowsocksMethod {
    none,
    aes128Gcm,
    aes192Gcm,
    aes256Gcm,
    chacha20Poly1305,
    xchacha20Poly1305,
    blake3Aes128Gcm,
    blake3Aes256Gcm,
    blake3Chacha20Poly1305,
};

// The method of a configuration's "method" name; nullopt for one this build does not carry.
[[nodiscard]] std::optional<ShadowsocksMethod> shadowsocksMethod(std::string_view name);
[[nodiscard]] bool isShadowsocks2022(ShadowsocksMethod method);
// Key and salt size (0 for none).
[[nodiscard]] std::size_t shadowsocksKeySize(ShadowsocksMethod method);
[[nodiscard]] crypto::AeadAlgorithm shadowsocksAead(ShadowsocksMethod method);

// The largest payload of one TCP chunk.
inline constexpr std::size_t shadowsocksMaxChunk = 0x3FFF;
inline constexpr std::size_t shadowsocks2022MaxChunk = 0xFFFF;
// A 2022 timestamp may differ from the local clock by this much.
inline constexpr std::int64_t shadowsocks2022MaxClockSkew = 30;

// The keys one configured node uses.
struct ShadowsocksKeys
{
    ShadowsocksMethod method = ShadowsocksMethod::none;
    // The master key (AEAD methods) or the user's pre-shared key (2022).
    std::vector<std::uint8_t> key;
    // 2022 only: the identity keys in front of the user key ("iPSK0:iPSK1:...:uPSK"), for servers that
    // relay to others (extensible identity headers).
    std::vector<std::vector<std::uint8_t>> identityKeys;
};

// Keys from the configured password: EVP_BytesToKey for the AEAD methods, the base64 of each key for
// 2022. Throws ProtocolError saying what is wrong with the password (never quoting it).
[[nodiscard]] ShadowsocksKeys shadowsocksKeys(ShadowsocksMethod method, std::string_view password);

// The subkey of one session: HKDF-SHA1(key, salt, "ss-subkey") for the AEAD methods, BLAKE3
// derive_key("shadowsocks 2022 session subkey", key || salt) for 2022.
[[nodiscard]] std::vector<std::uint8_t> shadowsocksSubkey(ShadowsocksMethod method, crypto::Bytes key,
                                                          crypto::Bytes salt);

// Seconds since the Unix epoch; injectable so that tests can fix the clock.
using UnixClock = std::function<std::int64_t()>;
[[nodiscard]] std::int64_t unixNow();

// The client's half of a TCP connection. The first call writes the salt and the request; later calls
// only chunks. Output is appended to out, whose capacity callers reuse, so that steady-state sealing
// allocates nothing.
class ShadowsocksEncoder
{
public:
    // salt: the session's salt (random when empty; tests give a fixed one).
    ShadowsocksEncoder(const ShadowsocksKeys &keys, std::vector<std::uint8_t> salt = {}, UnixClock clock = unixNow);

    // The salt, the request (the destination and the first payload bytes; for 2022 the sealed
    // header with padding), and the rest of payload as chunks.
    void writeRequest(const Destination &destination, crypto::Bytes payload, std::vector<std::uint8_t> &out);
    // payload as chunks (nothing for an empty payload).
    void writeData(crypto::Bytes payload, std::vector<std::uint8_t> &out);
    // The same into out, which must hold payload.size() + overhead(payload.size()) bytes; returns the
    // bytes written. The form for a stream's own buffer: nothing is allocated or zeroed.
    std::size_t sealData(crypto::Bytes payload, std::uint8_t *out);

    [[nodiscard]] const std::vector<std::uint8_t> &salt() const { return m_salt; }
    // How much bigger than its payload the output of writeData() is.
    [[nodiscard]] std::size_t overhead(std::size_t payloadSize) const;
    // The largest payload of one chunk.
    [[nodiscard]] std::size_t maxChunk() const { return m_maxChunk; }

private:
    // Seals plaintext into out (plaintext.size() + tag bytes) under the next nonce.
    void sealAt(crypto::Bytes plaintext, std::uint8_t *out);
    void sealInto(crypto::Bytes plaintext, std::vector<std::uint8_t> &out);

    ShadowsocksKeys m_keys;
    std::vector<std::uint8_t> m_salt;
    UnixClock m_clock;
    std::optional<crypto::Aead> m_aead;
    std::array<std::uint8_t, 24> m_nonce{};
    std::size_t m_maxChunk = shadowsocksMaxChunk;
};

// The server's half of a TCP connection, decoded one unit at a time: the salt, for 2022 the response
// header, then alternately a sealed length and a sealed payload. The caller gathers needed() bytes and
// hands them to step(), which decrypts in place. Nothing is read beyond the span given.
class ShadowsocksDecoder
{
public:
    // requestSalt: the salt the client sent (2022 responses must repeat it).
    ShadowsocksDecoder(const ShadowsocksKeys &keys, std::vector<std::uint8_t> requestSalt = {},
                       UnixClock clock = unixNow);

    // Bytes the next unit needs.
    [[nodiscard]] std::size_t needed() const;
    // Decodes one unit of exactly needed() bytes, which is decrypted in place. Returns the payload
    // within unit: empty after a salt, a length or a header. Throws ProtocolError for data that fails
    // authentication, a length with its top bits set, or a 2022 header that does not answer this
    // request.
    std::span<std::uint8_t> step(std::span<std::uint8_t> unit);
    // Whether the next unit is a payload (its size is then needed() - tag).
    [[nodiscard]] bool expectsPayload() const { return m_state == State::payload; }
    // Whether the response header was read (always true for the methods without one). Data before it
    // is no proof that the server knows the key.
    [[nodiscard]] bool authenticated() const { return m_authenticated; }
    // Called when the server's stream ends, with the bytes left that form no complete unit. Throws
    // ProtocolError when the stream was cut in the middle of a chunk.
    void finish(std::size_t leftover) const;

    // Decodes every complete unit of input; appends the payload to out and returns the bytes used.
    // The convenience form of needed()/step() for tests and fuzzing.
    std::size_t decode(crypto::Bytes input, std::vector<std::uint8_t> &out);

private:
    enum class State { salt, header, length, payload, plain };

    ShadowsocksKeys m_keys;
    std::vector<std::uint8_t> m_requestSalt;
    UnixClock m_clock;
    std::optional<crypto::Aead> m_aead;
    std::array<std::uint8_t, 24> m_nonce{};
    State m_state;
    std::size_t m_payloadSize = 0;
    bool m_authenticated = false;
    std::vector<std::uint8_t> m_scratch; // for decode()
};

// The address and payload of one UDP packet; payload points into the packet given to the opener.
struct ShadowsocksPacket
{
    Destination peer;
    std::span<const std::uint8_t> payload;
};

// UDP packets. For the AEAD methods and "none" every packet stands alone; for 2022 a packet belongs to
// a session (a client session ID and a packet counter), and replies are checked against the
// server's sessions with a sliding replay window.
class ShadowsocksUdpCodec
{
public:
    explicit ShadowsocksUdpCodec(const ShadowsocksKeys &keys, UnixClock clock = unixNow);
    ~ShadowsocksUdpCodec();
    ShadowsocksUdpCodec(const ShadowsocksUdpCodec &) = delete;
    ShadowsocksUdpCodec &operator=(const ShadowsocksUdpCodec &) = delete;

    // Replaces out with the packet carrying payload to destination.
    void seal(const Destination &destination, crypto::Bytes payload, std::vector<std::uint8_t> &out);
    // Opens a packet from the server in place. Throws ProtocolError for a packet that fails
    // authentication, is malformed, replayed, or (2022) answers another client session.
    ShadowsocksPacket open(std::span<std::uint8_t> packet);

    // The 2022 session ID of this client (zero for other methods).
    [[nodiscard]] std::uint64_t sessionId() const { return m_sessionId; }

private:
    struct ServerSession;

    ShadowsocksKeys m_keys;
    UnixClock m_clock;
    std::optional<crypto::Aead> m_aead; // re-keyed per packet (AEAD) or per session (2022)
    std::uint64_t m_sessionId = 0;
    std::uint64_t m_packetId = 0;
    std::vector<ServerSession> m_servers; // 2022: the current server session and at most one older
    std::vector<std::uint8_t> m_sessionSubkey;
};

// Standard base64 with or without padding; nullopt for anything else.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> decodeBase64(std::string_view text);

} // namespace norvane::coreservice
