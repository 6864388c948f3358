// Feeds the opener of Shadowsocks UDP packets from a server. As with the stream, most inputs
// describe a packet that the target seals with the right key (a body of the input's choosing: any
// address, any padding length, 2022 header fields that are right or wrong), so that the parsing
// behind the authentication is reached; the rest are raw bytes. A sequence of packets goes to one
// opener, which keeps 2022 sessions and replay windows between them. Only ProtocolError may come
// out; sanitizers catch any read past a buffer.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core-service/crypto/aead.h"
#include "core-service/crypto/primitives.h"
#include "core-service/protocols/shadowsocksframing.h"

using namespace norvane::coreservice;

namespace {

constexpr ShadowsocksMethod methods[] = {
    ShadowsocksMethod::none,
    ShadowsocksMethod::aes128Gcm,
    ShadowsocksMethod::aes192Gcm,
    ShadowsocksMethod::aes256Gcm,
    ShadowsocksMethod::chacha20Poly1305,
    ShadowsocksMethod::xchacha20Poly1305,
    ShadowsocksMethod::blake3Aes128Gcm,
    ShadowsocksMethod::blake3Aes256Gcm,
    ShadowsocksMethod::blake3Chacha20Poly1305,
};
constexpr std::int64_t now = 1700000000;

ShadowsocksKeys keysFor(ShadowsocksMethod method)
{
    if (method == ShadowsocksMethod::blake3Aes128Gcm)
        return shadowsocksKeys(method, "AAECAwQFBgcICQoLDA0ODw==");
    if (isShadowsocks2022(method))
        return shadowsocksKeys(method, "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
    return shadowsocksKeys(method, "fuzz");
}

void putU64(std::vector<std::uint8_t> &out, std::uint64_t v)
{
    for (int shift = 56; shift >= 0; shift -= 8)
        out.push_back(std::uint8_t(v >> shift));
}

std::vector<std::uint8_t> sealPacket(ShadowsocksMethod method, const ShadowsocksKeys &keys, std::uint64_t session,
                                     const std::uint8_t *data, std::size_t size)
{
    // data: [flags][server session][packet id][timestamp delta][padding length][rest = address and payload]
    std::size_t at = 0;
    auto byte = [&]() -> std::uint8_t { return at < size ? data[at++] : 0; };
    const std::uint8_t flags = byte();
    if (method == ShadowsocksMethod::none || (flags & 0x80))
        return {data, data + size};
    std::vector<std::uint8_t> out;
    if (!isShadowsocks2022(method)) {
        const std::size_t keySize = shadowsocksKeySize(method);
        out.assign(keySize, flags);
        const std::size_t bodyAt = out.size();
        out.insert(out.end(), data + std::min(at, size), data + size);
        out.resize(out.size() + crypto::aeadTagSize);
        const std::uint8_t zero[24] = {};
        crypto::Aead(shadowsocksAead(method), shadowsocksSubkey(method, keys.key, crypto::Bytes(out.data(), keySize)))
            .seal(crypto::Bytes(zero, crypto::aeadNonceSize(shadowsocksAead(method))),
                  crypto::Bytes(out.data() + bodyAt, out.size() - bodyAt - crypto::aeadTagSize), out.data() + bodyAt);
        return out;
    }
    std::vector<std::uint8_t> header;
    putU64(header, byte() % 3);
    putU64(header, byte());
    std::vector<std::uint8_t> body{std::uint8_t(flags & 1 ? 0 : 1)};
    putU64(body, std::uint64_t(now + std::int8_t(byte())));
    putU64(body, flags & 2 ? session + 1 : session);
    const std::uint8_t padding = byte();
    body.push_back(flags & 4 ? 0xFF : 0);
    body.push_back(padding);
    body.insert(body.end(), data + std::min(at, size), data + size);
    if (method == ShadowsocksMethod::blake3Chacha20Poly1305) {
        out.assign(24, flags);
        std::vector<std::uint8_t> plain = header;
        plain.insert(plain.end(), body.begin(), body.end());
        out.resize(24 + plain.size() + crypto::aeadTagSize);
        crypto::Aead(crypto::AeadAlgorithm::xchacha20Poly1305, keys.key)
            .seal(crypto::Bytes(out.data(), 24), plain, out.data() + 24);
        return out;
    }
    out.resize(16);
    crypto::AesBlock(keys.key).encrypt(header.data(), out.data());
    out.resize(16 + body.size() + crypto::aeadTagSize);
    crypto::Aead(shadowsocksAead(method), shadowsocksSubkey(method, keys.key, crypto::Bytes(header.data(), 8)))
        .seal(crypto::Bytes(header.data() + 4, 12), body, out.data() + 16);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const ShadowsocksMethod method = methods[data[0] % std::size(methods)];
    const ShadowsocksKeys keys = keysFor(method);
    ShadowsocksUdpCodec codec(keys, [] { return now; });
    // Packets are separated by the byte sequence "\xff\x00", so one input can replay or vary them.
    std::size_t start = 1;
    while (start <= size) {
        std::size_t end = start;
        while (end + 1 < size && !(data[end] == 0xFF && data[end + 1] == 0x00))
            ++end;
        if (end + 1 >= size)
            end = size;
        std::vector<std::uint8_t> packet = sealPacket(method, keys, codec.sessionId(), data + start, end - start);
        try {
            const ShadowsocksPacket opened = codec.open(packet);
            if (opened.payload.data() < packet.data()
                || opened.payload.data() + opened.payload.size() > packet.data() + packet.size())
                __builtin_trap();
        } catch (const ProtocolError &) {
        }
        start = end + 2;
    }
    return 0;
}
