#pragma once

// The server's side of Shadowsocks 2022, written for tests from the protocol's description: no
// server of these methods exists on this system, so the client is proven against this one. It reads
// a client's request stream and UDP packets and builds the server's answers, with every field under
// the test's control (timestamps, salts, session IDs, the type byte) so that tests can also build
// answers that a client must refuse.

#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core-service/crypto/aead.h"
#include "core-service/crypto/blake3.h"
#include "core-service/crypto/primitives.h"
#include "core-service/protocols/shadowsocksframing.h"
#include "core-service/proxyprotocol.h"

namespace testing_support {

namespace ss = norvane::coreservice;
namespace crypto = norvane::coreservice::crypto;

inline std::uint64_t readU64(const std::uint8_t *p)
{
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v = v << 8 | p[i];
    return v;
}

inline void writeU64(std::vector<std::uint8_t> &out, std::uint64_t v)
{
    for (int shift = 56; shift >= 0; shift -= 8)
        out.push_back(std::uint8_t(v >> shift));
}

inline void writeU16(std::vector<std::uint8_t> &out, std::size_t v)
{
    out.push_back(std::uint8_t(v >> 8));
    out.push_back(std::uint8_t(v));
}

inline std::vector<std::uint8_t> sessionSubkey2022(const std::vector<std::uint8_t> &psk, crypto::Bytes salt)
{
    std::vector<std::uint8_t> material = psk;
    material.insert(material.end(), salt.begin(), salt.end());
    std::vector<std::uint8_t> subkey(psk.size());
    crypto::blake3DeriveKey("shadowsocks 2022 session subkey", material, subkey);
    return subkey;
}

// One direction of a 2022 TCP stream: an AEAD under a subkey with a little-endian nonce counter.
// Copyable, so that a reader can try a unit and keep the state only when the unit was complete.
class Sealer2022
{
public:
    Sealer2022(ss::ShadowsocksMethod method, std::vector<std::uint8_t> subkey)
        : m_method(method)
        , m_subkey(std::move(subkey))
    {
    }
    std::vector<std::uint8_t> seal(crypto::Bytes plain)
    {
        std::vector<std::uint8_t> out(plain.size() + crypto::aeadTagSize);
        crypto::Aead(ss::shadowsocksAead(m_method), m_subkey).seal(crypto::Bytes(m_nonce, 12), plain, out.data());
        crypto::incrementLittleEndian(m_nonce);
        return out;
    }
    // nullopt when authentication fails.
    std::optional<std::vector<std::uint8_t>> open(crypto::Bytes sealed)
    {
        std::vector<std::uint8_t> out(sealed.size() - crypto::aeadTagSize);
        if (!crypto::Aead(ss::shadowsocksAead(m_method), m_subkey).open(crypto::Bytes(m_nonce, 12), sealed, out.data()))
            return std::nullopt;
        crypto::incrementLittleEndian(m_nonce);
        return out;
    }

private:
    ss::ShadowsocksMethod m_method;
    std::vector<std::uint8_t> m_subkey;
    std::uint8_t m_nonce[12] = {};
};

// A client's request as a 2022 server reads it.
struct Request2022
{
    std::vector<std::uint8_t> salt;
    std::vector<std::vector<std::uint8_t>> identityHeaders;
    std::uint8_t type = 0;
    std::uint64_t timestamp = 0;
    ss::Destination destination;
    std::size_t padding = 0;
    std::vector<std::uint8_t> payload; // the initial payload and every complete chunk after it
    std::size_t used = 0;              // bytes of input read
};

// Reads the request stream of a client that holds psk (the user key; identityKeys in front of it are
// expected as identity headers). nullopt while the header is incomplete; throws std::runtime_error
// when it fails authentication.
inline std::optional<Request2022> readRequest2022(ss::ShadowsocksMethod method, const std::vector<std::uint8_t> &psk,
                                                  std::size_t identityHeaders, crypto::Bytes input)
{
    const std::size_t keySize = psk.size();
    const std::size_t fixedSize = keySize + 16 * identityHeaders + 11 + 16;
    if (input.size() < fixedSize)
        return std::nullopt;
    Request2022 request;
    request.salt.assign(input.begin(), input.begin() + std::ptrdiff_t(keySize));
    for (std::size_t i = 0; i < identityHeaders; ++i)
        request.identityHeaders.emplace_back(input.begin() + std::ptrdiff_t(keySize + 16 * i),
                                             input.begin() + std::ptrdiff_t(keySize + 16 * i + 16));
    Sealer2022 opener(method, sessionSubkey2022(psk, request.salt));
    std::size_t at = keySize + 16 * identityHeaders;
    const auto fixed = opener.open(input.subspan(at, 27));
    if (!fixed)
        throw std::runtime_error("request header failed authentication");
    at += 27;
    request.type = (*fixed)[0];
    request.timestamp = readU64(fixed->data() + 1);
    const std::size_t variableSize = std::size_t((*fixed)[9]) << 8 | (*fixed)[10];
    if (input.size() < at + variableSize + 16)
        return std::nullopt;
    const auto variable = opener.open(input.subspan(at, variableSize + 16));
    if (!variable)
        throw std::runtime_error("variable header failed authentication");
    at += variableSize + 16;
    const auto address = ss::parseSocksAddress(variable->data(), variable->size());
    if (!address)
        throw std::runtime_error("variable header without an address");
    request.destination = address->destination;
    std::size_t v = address->length;
    request.padding = std::size_t((*variable)[v]) << 8 | (*variable)[v + 1];
    v += 2 + request.padding;
    request.payload.assign(variable->begin() + std::ptrdiff_t(v), variable->end());
    // Whole chunks that follow.
    while (input.size() >= at + 18) {
        Sealer2022 probe = opener; // a chunk is taken only when complete
        const auto length = probe.open(input.subspan(at, 18));
        if (!length)
            throw std::runtime_error("chunk length failed authentication");
        const std::size_t n = std::size_t((*length)[0]) << 8 | (*length)[1];
        if (input.size() < at + 18 + n + 16)
            break;
        const auto chunk = probe.open(input.subspan(at + 18, n + 16));
        if (!chunk)
            throw std::runtime_error("chunk failed authentication");
        opener = probe;
        request.payload.insert(request.payload.end(), chunk->begin(), chunk->end());
        at += 18 + n + 16;
    }
    request.used = at;
    return request;
}

// The server's answer stream: its salt, the response header, then payload in chunks. The fields are
// parameters so that tests can build answers a client must refuse.
struct Response2022
{
    std::uint8_t type = 1;
    std::int64_t timestamp = 0;
    std::vector<std::uint8_t> requestSalt;
};

inline std::vector<std::uint8_t> buildResponse2022(ss::ShadowsocksMethod method, const std::vector<std::uint8_t> &psk,
                                                   const Response2022 &header, const std::string &payload)
{
    std::vector<std::uint8_t> salt(psk.size());
    crypto::randomBytes(salt);
    Sealer2022 sealer(method, sessionSubkey2022(psk, salt));
    std::vector<std::uint8_t> out = salt;
    const std::size_t first = std::min<std::size_t>(payload.size(), 0xFFFF);
    std::vector<std::uint8_t> fixed{header.type};
    writeU64(fixed, std::uint64_t(header.timestamp));
    fixed.insert(fixed.end(), header.requestSalt.begin(), header.requestSalt.end());
    writeU16(fixed, first);
    const auto sealedFixed = sealer.seal(fixed);
    out.insert(out.end(), sealedFixed.begin(), sealedFixed.end());
    const auto sealedFirst = sealer.seal(crypto::Bytes(reinterpret_cast<const std::uint8_t *>(payload.data()), first));
    out.insert(out.end(), sealedFirst.begin(), sealedFirst.end());
    for (std::size_t at = first; at < payload.size();) {
        const std::size_t n = std::min<std::size_t>(payload.size() - at, 0xFFFF);
        std::vector<std::uint8_t> length;
        writeU16(length, n);
        const auto l = sealer.seal(length);
        const auto p = sealer.seal(crypto::Bytes(reinterpret_cast<const std::uint8_t *>(payload.data() + at), n));
        out.insert(out.end(), l.begin(), l.end());
        out.insert(out.end(), p.begin(), p.end());
        at += n;
    }
    return out;
}

// A client's UDP packet as a 2022 server reads it.
struct Packet2022
{
    std::uint64_t sessionId = 0;
    std::uint64_t packetId = 0;
    std::uint8_t type = 0;
    std::uint64_t timestamp = 0;
    ss::Destination destination;
    std::vector<std::uint8_t> payload;
};

// Opens a client packet (AES methods with one key, or the ChaCha method); nullopt when it fails
// authentication.
inline std::optional<Packet2022> openClientPacket2022(ss::ShadowsocksMethod method,
                                                      const std::vector<std::uint8_t> &psk,
                                                      std::vector<std::uint8_t> packet)
{
    std::uint8_t header[16];
    std::vector<std::uint8_t> body;
    if (method == ss::ShadowsocksMethod::blake3Chacha20Poly1305) {
        if (packet.size() < 24 + 16 + 16)
            return std::nullopt;
        crypto::Aead aead(crypto::AeadAlgorithm::xchacha20Poly1305, psk);
        body.resize(packet.size() - 24 - 16);
        if (!aead.open(crypto::Bytes(packet.data(), 24), crypto::Bytes(packet).subspan(24), body.data()))
            return std::nullopt;
        std::memcpy(header, body.data(), 16);
        body.erase(body.begin(), body.begin() + 16);
    } else {
        if (packet.size() < 16 + 16)
            return std::nullopt;
        crypto::AesBlock(psk).decrypt(packet.data(), header);
        crypto::Aead aead(ss::shadowsocksAead(method), sessionSubkey2022(psk, crypto::Bytes(header, 8)));
        body.resize(packet.size() - 16 - 16);
        if (!aead.open(crypto::Bytes(header + 4, 12), crypto::Bytes(packet).subspan(16), body.data()))
            return std::nullopt;
    }
    Packet2022 p;
    p.sessionId = readU64(header);
    p.packetId = readU64(header + 8);
    p.type = body[0];
    p.timestamp = readU64(body.data() + 1);
    const std::size_t padding = std::size_t(body[9]) << 8 | body[10];
    const auto address = ss::parseSocksAddress(body.data() + 11 + padding, body.size() - 11 - padding);
    if (!address)
        return std::nullopt;
    p.destination = address->destination;
    p.payload.assign(body.begin() + std::ptrdiff_t(11 + padding + address->length), body.end());
    return p;
}

// A server packet in reply to clientSession.
struct ServerPacket2022
{
    std::uint64_t serverSession = 0;
    std::uint64_t packetId = 0;
    std::uint8_t type = 1;
    std::int64_t timestamp = 0;
    std::uint64_t clientSession = 0;
    ss::Destination source;
    std::string payload;
};

inline std::vector<std::uint8_t> sealServerPacket2022(ss::ShadowsocksMethod method,
                                                      const std::vector<std::uint8_t> &psk, const ServerPacket2022 &p)
{
    std::vector<std::uint8_t> header;
    writeU64(header, p.serverSession);
    writeU64(header, p.packetId);
    std::vector<std::uint8_t> body{p.type};
    writeU64(body, std::uint64_t(p.timestamp));
    writeU64(body, p.clientSession);
    writeU16(body, 3);
    body.insert(body.end(), {0xAA, 0xBB, 0xCC});
    const auto address = ss::encodeSocksAddress(p.source);
    body.insert(body.end(), address.begin(), address.end());
    body.insert(body.end(), p.payload.begin(), p.payload.end());
    std::vector<std::uint8_t> out;
    if (method == ss::ShadowsocksMethod::blake3Chacha20Poly1305) {
        out.resize(24);
        crypto::randomBytes(out);
        std::vector<std::uint8_t> plain = header;
        plain.insert(plain.end(), body.begin(), body.end());
        out.resize(24 + plain.size() + 16);
        crypto::Aead(crypto::AeadAlgorithm::xchacha20Poly1305, psk)
            .seal(crypto::Bytes(out.data(), 24), plain, out.data() + 24);
        return out;
    }
    out.resize(16);
    crypto::AesBlock(psk).encrypt(header.data(), out.data());
    out.resize(16 + body.size() + 16);
    crypto::Aead(ss::shadowsocksAead(method), sessionSubkey2022(psk, crypto::Bytes(header.data(), 8)))
        .seal(crypto::Bytes(header.data() + 4, 12), body, out.data() + 16);
    return out;
}

} // namespace testing_support
