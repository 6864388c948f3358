/*
 * Implements the Shadowsocks wire formats: method names, password-to-key conversion, per-session
 * subkeys, and the TCP and UDP framing. Every codec takes the ShadowsocksKeys built by
 * shadowsocksKeys. ShadowsocksEncoder writes the salt, then the request (for legacy methods, the
 * address plus payload as sealed chunks; for 2022 methods, identity headers, a fixed header and a
 * variable header), then sealed length/payload chunk pairs. ShadowsocksDecoder is a state machine
 * (salt, then a 2022 response header, then alternating length and payload units) and consumes only
 * whole units. ShadowsocksUdpCodec seals and opens each datagram on its own; for 2022 methods it
 * keeps the client session id, a packet counter, and server sessions with replay windows.
 */
#include "core-service/protocols/shadowsocksframing.h"

#include <algorithm>
#include <bitset>
#include <chrono>
#include <cstring>

#include "core-service/crypto/blake3.h"
#include "core-service/crypto/primitives.h"

namespace norvane::coreservice {

namespace {

using crypto::aeadTagSize;
using crypto::Bytes;

// BLAKE3 derive-key contexts. The session subkey is derived from key||salt and an identity subkey
// from identityKey||salt; the two contexts keep those derivations apart.
constexpr std::string_view sessionSubkeyContext = "shadowsocks 2022 session subkey";
constexpr std::string_view identitySubkeyContext = "shadowsocks 2022 identity subkey";
// A 2022 request with no payload carries 1 to this many bytes of padding.
constexpr std::size_t maxPadding = 900;
// Replies of a 2022 UDP server session older than the current one are accepted this long.
constexpr std::int64_t oldServerSessionLimit = 60;
// How many packet ids at or below the highest one a server session remembers; anything further
// behind is refused.
constexpr std::size_t replayWindow = 1024;

// Big-endian; only the low 16 bits of v survive, so 0x1234 becomes 0x12, 0x34.
void putU16(std::vector<std::uint8_t> &out, std::size_t v)
{
    out.push_back(std::uint8_t(v >> 8));
    out.push_back(std::uint8_t(v));
}

// Big-endian, most significant byte first, eight bytes.
void putU64(std::vector<std::uint8_t> &out, std::uint64_t v)
{
    for (int shift = 56; shift >= 0; shift -= 8)
        out.push_back(std::uint8_t(v >> shift));
}

// Reads two bytes big-endian: {0x12, 0x34} gives 0x1234.
std::uint16_t getU16(const std::uint8_t *p)
{
    return std::uint16_t(p[0] << 8 | p[1]);
}

// Reads eight bytes big-endian, the inverse of putU64.
std::uint64_t getU64(const std::uint8_t *p)
{
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v = v << 8 | p[i];
    return v;
}

void append(std::vector<std::uint8_t> &out, Bytes data)
{
    out.insert(out.end(), data.begin(), data.end());
}

// Result lies in [0, limit); limit must be non-zero, since it is the divisor.
std::size_t randomBelow(std::size_t limit)
{
    std::uint32_t r = 0;
    crypto::randomBytes(std::span(reinterpret_cast<std::uint8_t *>(&r), sizeof r));
    return r % limit;
}

// The destination as a SOCKS5 address; a name too long for one is refused as the network would refuse
// an unreachable host.
std::vector<std::uint8_t> socksAddress(const Destination &destination)
{
    return encodeSocksAddress(destination);
}

// Takes the absolute difference by branching, so either clock may be ahead: timestamp 100 with now
// 130 gives a skew of 30.
bool checkClock(std::int64_t timestamp, std::int64_t now)
{
    const std::int64_t skew = timestamp > now ? timestamp - now : now - timestamp;
    return skew <= shadowsocks2022MaxClockSkew;
}

// The first 16 bytes of BLAKE3(key): how an identity header names the next key of the chain.
std::array<std::uint8_t, 16> keyHash(Bytes key)
{
    // The full BLAKE3 output is cut to 16 bytes so that it fills exactly one AES block in the
    // identity headers.
    const auto full = crypto::blake3(key);
    std::array<std::uint8_t, 16> out;
    std::copy_n(full.begin(), 16, out.begin());
    return out;
}

} // namespace

// Exact, case-sensitive match over a fixed table in which several aliases share a method. An
// unknown name yields nullopt, and callers decide what that means.
std::optional<ShadowsocksMethod> shadowsocksMethod(std::string_view name)
{
    using M = ShadowsocksMethod;
    static constexpr std::pair<std::string_view, M> names[] = {
        {"none", M::none},
        {"plain", M::none},
        {"aes-128-gcm", M::aes128Gcm},
        {"aes-192-gcm", M::aes192Gcm},
        {"aes-256-gcm", M::aes256Gcm},
        {"chacha20-ietf-poly1305", M::chacha20Poly1305},
        {"chacha20-poly1305", M::chacha20Poly1305},
        {"xchacha20-ietf-poly1305", M::xchacha20Poly1305},
        {"xchacha20-poly1305", M::xchacha20Poly1305},
        {"2022-blake3-aes-128-gcm", M::blake3Aes128Gcm},
        {"2022-blake3-aes-256-gcm", M::blake3Aes256Gcm},
        {"2022-blake3-chacha20-poly1305", M::blake3Chacha20Poly1305},
    };
    for (const auto &[text, method] : names) {
        if (text == name)
            return method;
    }
    return std::nullopt;
}

bool isShadowsocks2022(ShadowsocksMethod method)
{
    return method == ShadowsocksMethod::blake3Aes128Gcm || method == ShadowsocksMethod::blake3Aes256Gcm
        || method == ShadowsocksMethod::blake3Chacha20Poly1305;
}

// The none method maps to chacha20Poly1305 only so that it has a value; shadowsocksKeySize forces
// its key size to 0, and the codecs create no AEAD for it. The return after the switch covers enum
// values outside the listed cases.
crypto::AeadAlgorithm shadowsocksAead(ShadowsocksMethod method)
{
    using A = crypto::AeadAlgorithm;
    switch (method) {
    case ShadowsocksMethod::aes128Gcm:
    case ShadowsocksMethod::blake3Aes128Gcm: return A::aes128Gcm;
    case ShadowsocksMethod::aes192Gcm: return A::aes192Gcm;
    case ShadowsocksMethod::aes256Gcm:
    case ShadowsocksMethod::blake3Aes256Gcm: return A::aes256Gcm;
    case ShadowsocksMethod::xchacha20Poly1305: return A::xchacha20Poly1305;
    case ShadowsocksMethod::none:
    case ShadowsocksMethod::chacha20Poly1305:
    case ShadowsocksMethod::blake3Chacha20Poly1305: return A::chacha20Poly1305;
    }
    return A::chacha20Poly1305;
}

std::size_t shadowsocksKeySize(ShadowsocksMethod method)
{
    return method == ShadowsocksMethod::none ? 0 : crypto::aeadKeySize(shadowsocksAead(method));
}

// Standard base64 alphabet only; '-' and '_' are rejected. Each character adds 6 bits, and a byte
// is emitted once 8 are pending; fewer than 8 bits left at the end are discarded. For example,
// "QQ==" is trimmed to "QQ", which gives 12 bits: one byte, 0x41, with 4 bits dropped.
std::optional<std::vector<std::uint8_t>> decodeBase64(std::string_view text)
{
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z')
            return c - 'A';
        if (c >= 'a' && c <= 'z')
            return c - 'a' + 26;
        if (c >= '0' && c <= '9')
            return c - '0' + 52;
        if (c == '+')
            return 62;
        if (c == '/')
            return 63;
        return -1;
    };
    // Trailing '=' is stripped, so padded and unpadded input decode the same way.
    while (!text.empty() && text.back() == '=')
        text.remove_suffix(1);
    // A single leftover character carries only 6 bits and cannot complete a byte.
    if (text.size() % 4 == 1)
        return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        const int v = value(c);
        if (v < 0)
            return std::nullopt;
        bits = bits << 6 | std::uint32_t(v);
        count += 6;
        // Shifting right by the remaining count takes the top 8 pending bits; the higher bits of
        // the 32-bit accumulator are never read again.
        if (count >= 8) {
            count -= 8;
            out.push_back(std::uint8_t(bits >> count));
        }
    }
    return out;
}

// Legacy methods stretch the password into one key. For 2022 methods, the password is a
// colon-separated list of base64 keys: the last one becomes keys.key and the ones before it become
// identityKeys, in order. An empty part, as in "a::b" or a trailing colon, fails decoding and
// throws.
ShadowsocksKeys shadowsocksKeys(ShadowsocksMethod method, std::string_view password)
{
    ShadowsocksKeys keys;
    keys.method = method;
    if (method == ShadowsocksMethod::none)
        return keys;
    const std::size_t keySize = shadowsocksKeySize(method);
    if (!isShadowsocks2022(method)) {
        if (password.empty())
            throw ProtocolError("the password is empty");
        keys.key = crypto::passwordToKey(password, keySize);
        return keys;
    }
    std::vector<std::vector<std::uint8_t>> chain;
    std::size_t start = 0;
    for (;;) {
        const std::size_t colon = password.find(':', start);
        // Without a further colon, substr(start, npos) takes the rest of the password.
        const std::string_view part = password.substr(start, colon == std::string_view::npos ? colon : colon - start);
        auto key = decodeBase64(part);
        if (!key || key->empty())
            throw ProtocolError("the password is not a base64 key" + std::string(chain.empty() ? "" : " list"));
        // A key shorter than the method's key size is refused; a longer one is reduced below.
        if (key->size() < keySize)
            throw ProtocolError("the password's key" + std::string(chain.empty() ? "" : "s") + " must be "
                                + std::to_string(keySize) + " bytes");
        // Longer keys are hashed down, as other clients and servers of these methods do.
        if (key->size() > keySize) {
            const auto hashed = crypto::sha256(*key);
            // SHA-256 output is truncated to keySize; this assumes keySize is at most 32 bytes.
            key->assign(hashed.begin(), hashed.begin() + std::ptrdiff_t(keySize));
        }
        chain.push_back(std::move(*key));
        if (colon == std::string_view::npos)
            break;
        start = colon + 1;
    }
    // Only the AES 2022 variants build identity headers, so a chain is refused for the chacha
    // variant.
    if (chain.size() > 1 && method == ShadowsocksMethod::blake3Chacha20Poly1305)
        throw ProtocolError("2022-blake3-chacha20-poly1305 has no identity headers: give one key");
    keys.key = std::move(chain.back());
    chain.pop_back();
    keys.identityKeys = std::move(chain);
    return keys;
}

// The output length is the method's key size, so the none method gets an empty subkey. 2022
// methods derive it with BLAKE3 over key||salt; legacy methods use HKDF-SHA1 with the info string
// "ss-subkey".
std::vector<std::uint8_t> shadowsocksSubkey(ShadowsocksMethod method, Bytes key, Bytes salt)
{
    std::vector<std::uint8_t> subkey(shadowsocksKeySize(method));
    if (isShadowsocks2022(method)) {
        std::vector<std::uint8_t> material(key.begin(), key.end());
        append(material, salt);
        crypto::blake3DeriveKey(sessionSubkeyContext, material, subkey);
    } else {
        crypto::hkdfSha1(key, salt, "ss-subkey", subkey);
    }
    return subkey;
}

// Wall-clock seconds since the Unix epoch, because they are compared against the server's
// timestamps.
std::int64_t unixNow()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// ---------------------------------------------------------------------------------------------
// TCP, client to server

ShadowsocksEncoder::ShadowsocksEncoder(const ShadowsocksKeys &keys, std::vector<std::uint8_t> salt, UnixClock clock)
    : m_keys(keys)
    , m_salt(std::move(salt))
    , m_clock(std::move(clock))
{
    // The none method gets no AEAD, which leaves m_aead empty; overhead and sealData then pass the
    // payload through unchanged.
    if (m_keys.method == ShadowsocksMethod::none)
        return;
    const std::size_t keySize = shadowsocksKeySize(m_keys.method);
    // An empty salt asks for a random one of the key size; a supplied salt must already have
    // exactly that size.
    if (m_salt.empty()) {
        m_salt.resize(keySize);
        crypto::randomBytes(m_salt);
    }
    if (m_salt.size() != keySize)
        throw ProtocolError("salt of the wrong size");
    m_aead.emplace(shadowsocksAead(m_keys.method), shadowsocksSubkey(m_keys.method, m_keys.key, m_salt));
    // 2022 methods allow larger chunks than legacy ones; every chunk split below uses this limit.
    m_maxChunk = isShadowsocks2022(m_keys.method) ? shadowsocks2022MaxChunk : shadowsocksMaxChunk;
}

// Upper bound on the framing added to a payload. Each chunk adds a sealed 2-byte length (2 + tag)
// and a tag on its data. For example, 100 bytes with a chunk limit of 50 gives 2 chunks, so 2 × (2
// + 2 × tag). An empty payload adds nothing.
std::size_t ShadowsocksEncoder::overhead(std::size_t payloadSize) const
{
    if (!m_aead)
        return 0;
    const std::size_t chunks = (payloadSize + m_maxChunk - 1) / m_maxChunk;
    return chunks * (2 + 2 * aeadTagSize);
}

// The nonce advances after every seal, so the order of seals fixes every nonce, and the decoder
// must open units in the same order. Only the first nonceSize bytes of m_nonce are used.
void ShadowsocksEncoder::sealAt(Bytes plaintext, std::uint8_t *out)
{
    const std::size_t nonceSize = crypto::aeadNonceSize(m_aead->algorithm());
    m_aead->seal(Bytes(m_nonce.data(), nonceSize), plaintext, out);
    crypto::incrementLittleEndian(std::span(m_nonce.data(), nonceSize));
}

// Appends the sealed plaintext and its tag after out's current contents.
void ShadowsocksEncoder::sealInto(Bytes plaintext, std::vector<std::uint8_t> &out)
{
    const std::size_t at = out.size();
    out.resize(at + plaintext.size() + aeadTagSize);
    sealAt(plaintext, out.data() + at);
}

// out must have room for payload.size() + overhead(payload.size()); the return value is the number
// of bytes written, and an empty payload writes nothing.
std::size_t ShadowsocksEncoder::sealData(Bytes payload, std::uint8_t *out)
{
    if (!m_aead) {
        std::memcpy(out, payload.data(), payload.size());
        return payload.size();
    }
    std::uint8_t *p = out;
    while (!payload.empty()) {
        // Payloads longer than m_maxChunk are split, each piece getting its own length chunk; the
        // length stays within 16 bits only if m_maxChunk does.
        const std::size_t n = std::min(payload.size(), m_maxChunk);
        const std::uint8_t length[2] = {std::uint8_t(n >> 8), std::uint8_t(n)};
        sealAt(length, p);
        p += 2 + aeadTagSize;
        sealAt(payload.first(n), p);
        p += n + aeadTagSize;
        payload = payload.subspan(n);
    }
    return std::size_t(p - out);
}

// Grows out to the bound first, then trims it to the size sealData actually wrote.
void ShadowsocksEncoder::writeData(Bytes payload, std::vector<std::uint8_t> &out)
{
    const std::size_t at = out.size();
    out.resize(at + payload.size() + overhead(payload.size()));
    out.resize(at + sealData(payload, out.data() + at));
}

// Layouts. none: address then payload, in plain text. Legacy: salt, then the address joined with
// as much payload as fits in the first chunk, then the rest as further chunks. 2022: salt,
// identity headers, sealed fixed header, sealed variable header, then the remaining payload as
// chunks.
void ShadowsocksEncoder::writeRequest(const Destination &destination, Bytes payload, std::vector<std::uint8_t> &out)
{
    const std::vector<std::uint8_t> address = socksAddress(destination);
    if (!m_aead) {
        append(out, address);
        append(out, payload);
        return;
    }
    append(out, m_salt);
    if (!isShadowsocks2022(m_keys.method)) {
        // Reserves room for the address so that the first chunk stays within m_maxChunk.
        const std::size_t first = std::min(payload.size(), m_maxChunk - address.size());
        std::vector<std::uint8_t> chunk = address;
        append(chunk, payload.first(first));
        writeData(chunk, out);
        writeData(payload.subspan(first), out);
        return;
    }

    // Identity headers: each names the next key of the chain, encrypted under a subkey of its own.
    std::vector<std::uint8_t> material;
    for (std::size_t i = 0; i < m_keys.identityKeys.size(); ++i) {
        // Header i carries the hash of key i+1, and the last header carries the hash of the user
        // key, so each hop can check the next one.
        const auto &next = i + 1 < m_keys.identityKeys.size() ? m_keys.identityKeys[i + 1] : m_keys.key;
        material.assign(m_keys.identityKeys[i].begin(), m_keys.identityKeys[i].end());
        append(material, m_salt);
        std::vector<std::uint8_t> identitySubkey(m_keys.identityKeys[i].size());
        crypto::blake3DeriveKey(identitySubkeyContext, material, identitySubkey);
        std::array<std::uint8_t, 16> header = keyHash(next);
        // A single AES block, encrypted in place, under a subkey bound to this connection's salt.
        crypto::AesBlock(identitySubkey).encrypt(header.data(), header.data());
        append(out, header);
    }

    // The variable header: address, padding, and as much of the payload as fits.
    std::vector<std::uint8_t> variable = address;
    // Padding applies only when the payload is shorter than maxPadding: an empty payload gets 1 to
    // 900 random bytes, a 900-byte payload none. The 2-byte length is written even when it is 0.
    const std::size_t padding = payload.size() < maxPadding ? 1 + randomBelow(maxPadding) : 0;
    putU16(variable, padding);
    const std::size_t at = variable.size();
    variable.resize(at + padding);
    crypto::randomBytes(std::span(variable.data() + at, padding));
    // variable.size() already counts the address, the padding length and the padding, so the
    // variable header stays within one 2022 chunk.
    const std::size_t first = std::min(payload.size(), shadowsocks2022MaxChunk - variable.size());
    append(variable, payload.first(first));

    // The fixed header holds type 0, an 8-byte timestamp and the variable header's length; it is
    // sealed on its own so that the server knows how many bytes to open next.
    std::vector<std::uint8_t> fixed;
    fixed.push_back(0); // request
    putU64(fixed, std::uint64_t(m_clock()));
    putU16(fixed, variable.size());
    // The two seals use consecutive nonces, and the data chunks follow on from them.
    sealInto(fixed, out);
    sealInto(variable, out);
    writeData(payload.subspan(first), out);
}

// ---------------------------------------------------------------------------------------------
// TCP, server to client

ShadowsocksDecoder::ShadowsocksDecoder(const ShadowsocksKeys &keys, std::vector<std::uint8_t> requestSalt,
                                       UnixClock clock)
    : m_keys(keys)
    , m_requestSalt(std::move(requestSalt))
    , m_clock(std::move(clock))
    , m_state(keys.method == ShadowsocksMethod::none ? State::plain : State::salt)
    , m_authenticated(keys.method == ShadowsocksMethod::none)
{
}

// Size of the next unit the decoder needs. A header is type, timestamp, the echoed request salt, a
// 2-byte length and a tag. plain reports 1, but decode then takes everything available.
std::size_t ShadowsocksDecoder::needed() const
{
    switch (m_state) {
    case State::salt: return shadowsocksKeySize(m_keys.method);
    case State::header: return 1 + 8 + shadowsocksKeySize(m_keys.method) + 2 + aeadTagSize;
    case State::length: return 2 + aeadTagSize;
    case State::payload: return m_payloadSize + aeadTagSize;
    case State::plain: return 1;
    }
    return 1;
}

// unit must be exactly needed() bytes and is decrypted in place. A payload unit returns its
// plaintext as a span into unit; other units return an empty span. In the plain state the unit
// comes back untouched.
std::span<std::uint8_t> ShadowsocksDecoder::step(std::span<std::uint8_t> unit)
{
    if (m_state == State::plain)
        return unit;
    if (unit.size() != needed())
        throw ProtocolError("internal error: a unit of the wrong size");
    const bool is2022 = isShadowsocks2022(m_keys.method);
    if (m_state == State::salt) {
        // The server's salt becomes the key for every later unit of this direction; a salt unit
        // gives no plaintext.
        m_aead.emplace(shadowsocksAead(m_keys.method), shadowsocksSubkey(m_keys.method, m_keys.key, unit));
        m_state = is2022 ? State::header : State::length;
        return {};
    }
    const std::size_t nonceSize = crypto::aeadNonceSize(m_aead->algorithm());
    // The first failure gets a message hinting at a wrong password or method, because nothing from
    // the server has authenticated yet.
    if (!m_aead->open(Bytes(m_nonce.data(), nonceSize), unit, unit.data()))
        throw ProtocolError(m_authenticated ? "the server's data failed authentication"
                                            : "the server's first data failed authentication (wrong password or "
                                              "method?)");
    crypto::incrementLittleEndian(std::span(m_nonce.data(), nonceSize));
    const std::span<std::uint8_t> plain = unit.first(unit.size() - aeadTagSize);
    switch (m_state) {
    case State::header: {
        const std::size_t saltSize = shadowsocksKeySize(m_keys.method);
        if (plain[0] != 1)
            throw ProtocolError("the server's response header is not a response");
        if (!checkClock(std::int64_t(getU64(plain.data() + 1)), m_clock()))
            throw ProtocolError("the server's clock differs from ours by more than "
                                + std::to_string(shadowsocks2022MaxClockSkew) + " seconds");
        // The response header must echo the salt this client sent; a requestSalt of the wrong
        // size, including an empty one, is refused here.
        if (m_requestSalt.size() != saltSize || std::memcmp(plain.data() + 9, m_requestSalt.data(), saltSize) != 0)
            throw ProtocolError("the server's response header answers another request");
        // The header carries the first payload's length, so a 2022 stream goes straight from
        // header to payload with no length unit between them.
        m_payloadSize = getU16(plain.data() + 9 + saltSize);
        m_authenticated = true;
        m_state = State::payload;
        return {};
    }
    case State::length: {
        const std::uint16_t length = getU16(plain.data());
        // Legacy chunk lengths are limited to 14 bits, while 2022 allows the full 16. A length of
        // 0 is accepted, and its payload unit is then just a tag with empty plaintext.
        if (!is2022 && (length & 0xC000) != 0)
            throw ProtocolError("the server sent a chunk length with its top bits set");
        m_payloadSize = length;
        m_authenticated = true;
        m_state = State::payload;
        return {};
    }
    // After each payload the decoder expects another length unit.
    case State::payload: m_state = State::length; return plain;
    case State::salt:
    case State::plain: break;
    }
    return {};
}

// leftover is the count of bytes decode could not consume. The stream may end cleanly only between
// chunks, that is in the salt or length state with nothing left over.
void ShadowsocksDecoder::finish(std::size_t leftover) const
{
    if (leftover > 0 || m_state == State::payload || m_state == State::header)
        throw ProtocolError("the server's data ended in the middle of a chunk");
}

// Consumes only whole units and returns how many bytes it used; the caller keeps the rest and
// offers it again with more data. For example, with a 32-byte salt and 40 bytes of input, 32 bytes
// are used and the remaining 8 stay because they are shorter than a length unit (2 + tag).
std::size_t ShadowsocksDecoder::decode(Bytes input, std::vector<std::uint8_t> &out)
{
    std::size_t used = 0;
    while (used < input.size()) {
        const std::size_t want = m_state == State::plain ? input.size() - used : needed();
        if (input.size() - used < want)
            break;
        // Copies the unit into m_scratch so that step can decrypt in place while input stays
        // const.
        m_scratch.assign(input.begin() + std::ptrdiff_t(used), input.begin() + std::ptrdiff_t(used + want));
        const auto payload = step(m_scratch);
        out.insert(out.end(), payload.begin(), payload.end());
        used += want;
    }
    return used;
}

// ---------------------------------------------------------------------------------------------
// UDP

struct ShadowsocksUdpCodec::ServerSession
{
    // The server's session id, taken from the packet header.
    std::uint64_t id = 0;
    // Time of the last accepted packet; it decides which session is evicted and when.
    std::int64_t lastSeen = 0;
    // Per-session AEAD for the AES variants, keyed from the session id. It stays empty for the
    // chacha variant, which uses the codec's own AEAD.
    std::optional<crypto::Aead> aead;
    std::uint64_t highest = 0;
    bool any = false;
    // Bit i set means packet id highest - i was accepted.
    std::bitset<replayWindow> seen;

    // WireGuard's sliding window: ids far behind the highest, or seen before, are replays.
    bool accept(std::uint64_t packetId)
    {
        // For example, with highest at 10, packet 13 shifts the bits up by 3, so 10 moves to bit
        // 3, and bit 0 marks 13. Then 11 is 2 behind and unset, so it is accepted and marked; a
        // second 11 is refused. The first packet clears the window.
        if (!any || packetId > highest) {
            const std::uint64_t shift = any ? packetId - highest : replayWindow;
            // The explicit check for shifts of at least the window size avoids narrowing a huge
            // 64-bit gap to size_t.
            seen = shift >= replayWindow ? std::bitset<replayWindow>() : seen << std::size_t(shift);
            seen.set(0);
            highest = packetId;
            any = true;
            return true;
        }
        // Ids 1024 or more behind the highest can no longer be told apart from replays, so they
        // are refused.
        const std::uint64_t behind = highest - packetId;
        if (behind >= replayWindow || seen.test(std::size_t(behind)))
            return false;
        seen.set(std::size_t(behind));
        return true;
    }
};

// Legacy methods need nothing here, because each datagram derives its own subkey. For 2022 methods
// a random 64-bit session id is drawn: the chacha variant uses the key directly with
// XChaCha20-Poly1305, and the AES variants derive a session subkey with the big-endian id as salt.
ShadowsocksUdpCodec::ShadowsocksUdpCodec(const ShadowsocksKeys &keys, UnixClock clock)
    : m_keys(keys)
    , m_clock(std::move(clock))
{
    if (!isShadowsocks2022(m_keys.method))
        return;
    crypto::randomBytes(std::span(reinterpret_cast<std::uint8_t *>(&m_sessionId), sizeof m_sessionId));
    if (m_keys.method == ShadowsocksMethod::blake3Chacha20Poly1305) {
        m_aead.emplace(crypto::AeadAlgorithm::xchacha20Poly1305, m_keys.key);
        return;
    }
    // The id's bytes in big-endian order, as they appear in the packet header.
    std::uint8_t id[8];
    for (int i = 0; i < 8; ++i)
        id[i] = std::uint8_t(m_sessionId >> (56 - 8 * i));
    m_aead.emplace(shadowsocksAead(m_keys.method), shadowsocksSubkey(m_keys.method, m_keys.key, id));
}

ShadowsocksUdpCodec::~ShadowsocksUdpCodec() = default;

// out is cleared and rebuilt for every datagram. For legacy methods each datagram gets a random
// salt, and so a subkey of its own, and is sealed under an all-zero nonce.
void ShadowsocksUdpCodec::seal(const Destination &destination, Bytes payload, std::vector<std::uint8_t> &out)
{
    out.clear();
    const std::vector<std::uint8_t> address = socksAddress(destination);
    if (m_keys.method == ShadowsocksMethod::none) {
        append(out, address);
        append(out, payload);
        return;
    }
    const auto algorithm = shadowsocksAead(m_keys.method);
    const std::size_t keySize = shadowsocksKeySize(m_keys.method);
    if (!isShadowsocks2022(m_keys.method)) {
        out.resize(keySize);
        crypto::randomBytes(out);
        const auto subkey = shadowsocksSubkey(m_keys.method, m_keys.key, out);
        if (!m_aead)
            m_aead.emplace(algorithm, subkey);
        else
            m_aead->setKey(subkey);
        const std::size_t at = out.size();
        append(out, address);
        append(out, payload);
        out.resize(out.size() + aeadTagSize);
        const std::uint8_t zero[24] = {};
        m_aead->seal(Bytes(zero, crypto::aeadNonceSize(algorithm)),
                     Bytes(out.data() + at, out.size() - at - aeadTagSize), out.data() + at);
        return;
    }

    // Each datagram takes the next packet id, which the server's replay window checks.
    const std::uint64_t packetId = m_packetId++;
    // Header is the session id followed by the packet id, both big-endian.
    std::array<std::uint8_t, 16> header;
    for (int i = 0; i < 8; ++i) {
        header[std::size_t(i)] = std::uint8_t(m_sessionId >> (56 - 8 * i));
        header[std::size_t(8 + i)] = std::uint8_t(packetId >> (56 - 8 * i));
    }
    std::vector<std::uint8_t> body;
    // Body layout: type 0, timestamp, padding length, padding, address, payload.
    body.push_back(0); // client to server
    putU64(body, std::uint64_t(m_clock()));
    // Name lookups are padded so their size tells less; other datagrams keep their size.
    const std::size_t padding = destination.port == 53 ? 1 + randomBelow(maxPadding) : 0;
    putU16(body, padding);
    body.resize(body.size() + padding);
    crypto::randomBytes(std::span(body.data() + body.size() - padding, padding));
    append(body, address);
    append(body, payload);

    // The chacha variant draws a random 24-byte nonce and seals the header and body together under
    // the main key.
    if (m_keys.method == ShadowsocksMethod::blake3Chacha20Poly1305) {
        out.resize(24);
        crypto::randomBytes(out);
        const std::size_t at = out.size();
        append(out, header);
        append(out, body);
        out.resize(out.size() + aeadTagSize);
        m_aead->seal(Bytes(out.data(), 24), Bytes(out.data() + at, out.size() - at - aeadTagSize), out.data() + at);
        return;
    }

    // The separate header goes out block-encrypted under the first key of the chain; its plaintext
    // gives the AEAD nonce.
    const auto &headerKey = m_keys.identityKeys.empty() ? m_keys.key : m_keys.identityKeys.front();
    std::array<std::uint8_t, 16> encryptedHeader;
    crypto::AesBlock(headerKey).encrypt(header.data(), encryptedHeader.data());
    append(out, encryptedHeader);
    // Each identity header is the hash of the next key XORed with the plaintext header and
    // encrypted under identity key i, which ties it to this packet.
    for (std::size_t i = 0; i < m_keys.identityKeys.size(); ++i) {
        const auto &next = i + 1 < m_keys.identityKeys.size() ? m_keys.identityKeys[i + 1] : m_keys.key;
        std::array<std::uint8_t, 16> identity = keyHash(next);
        for (std::size_t j = 0; j < 16; ++j)
            identity[j] ^= header[j];
        crypto::AesBlock(m_keys.identityKeys[i]).encrypt(identity.data(), identity.data());
        append(out, identity);
    }
    const std::size_t at = out.size();
    append(out, body);
    out.resize(out.size() + aeadTagSize);
    m_aead->seal(Bytes(header.data() + 4, 12), Bytes(out.data() + at, out.size() - at - aeadTagSize), out.data() + at);
}

// Decrypts packet in place, and the returned payload is a span into it. Anything invalid throws
// ProtocolError without changing the codec's session state.
ShadowsocksPacket ShadowsocksUdpCodec::open(std::span<std::uint8_t> packet)
{
    auto parseAddress = [](std::span<std::uint8_t> rest) {
        std::optional<SocksAddress> address = parseSocksAddress(rest.data(), rest.size());
        if (!address)
            throw ProtocolError("a datagram from the server is too short for its address");
        return ShadowsocksPacket{address->destination, rest.subspan(address->length)};
    };
    if (m_keys.method == ShadowsocksMethod::none)
        return parseAddress(packet);
    const auto algorithm = shadowsocksAead(m_keys.method);
    const std::size_t keySize = shadowsocksKeySize(m_keys.method);
    if (!isShadowsocks2022(m_keys.method)) {
        // The packet needs at least a salt and a tag to be opened at all.
        if (packet.size() < keySize + aeadTagSize)
            throw ProtocolError("a datagram from the server is too short");
        const auto subkey = shadowsocksSubkey(m_keys.method, m_keys.key, packet.first(keySize));
        if (!m_aead)
            m_aead.emplace(algorithm, subkey);
        else
            m_aead->setKey(subkey);
        const std::uint8_t zero[24] = {};
        const auto sealed = packet.subspan(keySize);
        // The salt at the front selects the subkey, and the nonce is all zeros, mirroring seal.
        if (!m_aead->open(Bytes(zero, crypto::aeadNonceSize(algorithm)), sealed, sealed.data()))
            throw ProtocolError("a datagram from the server failed authentication (wrong password or method?)");
        return parseAddress(sealed.first(sealed.size() - aeadTagSize));
    }

    // 2022: the separate header names the server's session and the packet.
    std::array<std::uint8_t, 16> header;
    std::span<std::uint8_t> body;
    const bool chacha = m_keys.method == ShadowsocksMethod::blake3Chacha20Poly1305;
    std::optional<crypto::Aead> chachaOpen;
    if (chacha) {
        // Needs at least the 24-byte nonce, the 16-byte header and a tag.
        if (packet.size() < 24 + 16 + aeadTagSize)
            throw ProtocolError("a datagram from the server is too short");
        const auto sealed = packet.subspan(24);
        if (!m_aead->open(Bytes(packet.data(), 24), sealed, sealed.data()))
            throw ProtocolError("a datagram from the server failed authentication (wrong password or method?)");
        std::copy_n(sealed.begin(), 16, header.begin());
        body = sealed.subspan(16, sealed.size() - 16 - aeadTagSize);
    } else {
        if (packet.size() < 16 + aeadTagSize)
            throw ProtocolError("a datagram from the server is too short");
        // The reply header is decrypted with the main key, and no identity headers follow it, so
        // the sealed body starts at byte 16.
        crypto::AesBlock(m_keys.key).decrypt(packet.data(), header.data());
    }
    const std::uint64_t serverSession = getU64(header.data());
    const std::uint64_t packetId = getU64(header.data() + 8);
    const std::int64_t now = m_clock();
    auto session = std::find_if(m_servers.begin(), m_servers.end(),
                                [&](const ServerSession &s) { return s.id == serverSession; });
    const bool known = session != m_servers.end();
    // A new session is built in a local copy and stored only after the packet passes every check,
    // so a rejected packet never adds a session.
    ServerSession fresh;
    ServerSession &s = known ? *session : fresh;
    if (!known) {
        s.id = serverSession;
        if (!chacha)
            s.aead.emplace(algorithm, shadowsocksSubkey(m_keys.method, m_keys.key, Bytes(header.data(), 8)));
    }
    if (!chacha) {
        const auto sealed = packet.subspan(16);
        if (!s.aead->open(Bytes(header.data() + 4, 12), sealed, sealed.data()))
            throw ProtocolError("a datagram from the server failed authentication (wrong password or method?)");
        body = sealed.first(sealed.size() - aeadTagSize);
    }
    // Body layout: type 1, timestamp, the client's session id, padding length, padding, address,
    // payload; the fixed fields take 1 + 8 + 8 + 2 = 19 bytes.
    if (body.size() < 1 + 8 + 8 + 2)
        throw ProtocolError("a datagram from the server is too short for its header");
    if (body[0] != 1)
        throw ProtocolError("a datagram from the server is not a reply");
    if (!checkClock(std::int64_t(getU64(body.data() + 1)), now))
        throw ProtocolError("the server's clock differs from ours by more than "
                            + std::to_string(shadowsocks2022MaxClockSkew) + " seconds");
    // Replies must name this codec's own session id.
    if (getU64(body.data() + 9) != m_sessionId)
        throw ProtocolError("a datagram from the server answers another session");
    const std::size_t padding = getU16(body.data() + 17);
    if (body.size() < 19 + padding)
        throw ProtocolError("a datagram from the server is too short for its padding");
    // The replay window is updated only after every other check has passed.
    if (!s.accept(packetId))
        throw ProtocolError("a datagram from the server was replayed");
    s.lastSeen = now;
    if (!known) {
        // A new server session: the previous one stays acceptable for a while (its late packets), any
        // older one is dropped.
        std::erase_if(m_servers, [&](const ServerSession &old) { return now - old.lastSeen > oldServerSessionLimit; });
        if (m_servers.size() >= 2)
            m_servers.erase(std::min_element(
                m_servers.begin(), m_servers.end(),
                [](const ServerSession &a, const ServerSession &b) { return a.lastSeen < b.lastSeen; }));
        m_servers.push_back(std::move(fresh));
    }
    // The payload starts after the 19 fixed bytes, the padding and the address.
    return parseAddress(body.subspan(19 + padding));
}

} // namespace norvane::coreservice
