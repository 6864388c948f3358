// Feeds the decoder of a Shadowsocks server's stream. Random bytes alone never get past the first
// authentication tag, so most inputs describe a stream instead: the target seals the lengths,
// payloads and (2022) response header the input chooses, with the key the decoder holds, and the
// decoder must then cope with authenticated nonsense: lengths with the top bits set, chunks cut
// short, headers that answer another request. The input also chooses how the stream is split into
// reads, where it ends, and a bit to flip. Only ProtocolError may come out; sanitizers catch any
// read past a buffer.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core-service/crypto/aead.h"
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

class Input
{
public:
    Input(const std::uint8_t *data, std::size_t size)
        : m_data(data)
        , m_size(size)
    {
    }
    std::uint8_t byte() { return m_at < m_size ? m_data[m_at++] : 0; }
    std::uint16_t u16() { return std::uint16_t(byte() << 8 | byte()); }
    std::size_t left() const { return m_size - m_at; }
    crypto::Bytes take(std::size_t n)
    {
        n = std::min(n, left());
        crypto::Bytes out(m_data + m_at, n);
        m_at += n;
        return out;
    }

private:
    const std::uint8_t *m_data;
    std::size_t m_size;
    std::size_t m_at = 0;
};

ShadowsocksKeys keysFor(ShadowsocksMethod method)
{
    if (method == ShadowsocksMethod::blake3Aes128Gcm)
        return shadowsocksKeys(method, "AAECAwQFBgcICQoLDA0ODw==");
    if (isShadowsocks2022(method))
        return shadowsocksKeys(method, "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
    return shadowsocksKeys(method, "fuzz");
}

// Seals plaintexts as the server would, one nonce after the other.
struct Sealer
{
    crypto::Aead aead;
    std::uint8_t nonce[24] = {};
    std::vector<std::uint8_t> &out;
    void seal(crypto::Bytes plain)
    {
        const std::size_t at = out.size();
        out.resize(at + plain.size() + crypto::aeadTagSize);
        const std::size_t nonceSize = crypto::aeadNonceSize(aead.algorithm());
        aead.seal(crypto::Bytes(nonce, nonceSize), plain, out.data() + at);
        crypto::incrementLittleEndian(std::span(nonce, nonceSize));
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Input in(data, size);
    const std::uint8_t control = in.byte();
    const ShadowsocksMethod method = methods[control % std::size(methods)];
    const ShadowsocksKeys keys = keysFor(method);
    const std::size_t keySize = shadowsocksKeySize(method);
    const std::vector<std::uint8_t> requestSalt(keySize, 0x42);

    std::vector<std::uint8_t> stream;
    if ((control & 0x80) || method == ShadowsocksMethod::none) {
        const auto raw = in.take(in.left());
        stream.assign(raw.begin(), raw.end());
    } else {
        std::vector<std::uint8_t> salt(keySize, 0x17);
        stream = salt;
        Sealer sealer{crypto::Aead(shadowsocksAead(method), shadowsocksSubkey(method, keys.key, salt)), {}, stream};
        if (isShadowsocks2022(method)) {
            std::vector<std::uint8_t> header;
            header.push_back(in.byte() % 3);                      // type, usually right
            const std::int64_t ts = now + std::int8_t(in.byte()); // within or beyond the allowed skew
            for (int shift = 56; shift >= 0; shift -= 8)
                header.push_back(std::uint8_t(std::uint64_t(ts) >> shift));
            header.insert(header.end(), requestSalt.begin(), requestSalt.end());
            if (in.byte() & 1)
                header.back() ^= 1;
            const std::uint16_t length = in.u16();
            header.push_back(std::uint8_t(length >> 8));
            header.push_back(std::uint8_t(length));
            sealer.seal(header);
            sealer.seal(in.take(length));
        }
        while (in.left() > 2) {
            const std::uint16_t length = in.u16();
            const std::uint8_t l[2] = {std::uint8_t(length >> 8), std::uint8_t(length)};
            sealer.seal(l);
            // The payload may be shorter than announced: the decoder then waits, or the stream ends.
            sealer.seal(in.take(std::min<std::size_t>(length, 0x400)));
        }
        if (control & 0x40 && !stream.empty())
            stream.resize(stream.size() - 1 - (control & 0x0F) % stream.size());
        if (control & 0x20 && !stream.empty())
            stream[std::size_t(control) * 7919 % stream.size()] ^= 0x10;
    }

    ShadowsocksDecoder decoder(keys, requestSalt, [] { return now; });
    std::vector<std::uint8_t> plain;
    std::vector<std::uint8_t> pending;
    try {
        // Reads of a size the input picked, as a socket would deliver them.
        const std::size_t piece = 1 + (control >> 1) % 61;
        for (std::size_t at = 0; at < stream.size(); at += piece) {
            pending.insert(pending.end(), stream.begin() + std::ptrdiff_t(at),
                           stream.begin() + std::ptrdiff_t(std::min(stream.size(), at + piece)));
            const std::size_t used = decoder.decode(pending, plain);
            if (used > pending.size())
                __builtin_trap();
            pending.erase(pending.begin(), pending.begin() + std::ptrdiff_t(used));
        }
        decoder.finish(pending.size());
    } catch (const ProtocolError &) {
    }
    return 0;
}
