// Shadowsocks framing without sockets: keys and subkeys against known answers, the client's request
// stream byte for byte, the decoder of the server's stream with every kind of bad data a server or a
// man in the middle can send, and UDP packets of every method, 2022 against a server written in the
// test from the protocol's description.

#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core-service/crypto/primitives.h"
#include "core-service/protocols/shadowsocksframing.h"
#include "support/shadowsocks2022peer.h"

using namespace norvane::coreservice;
using crypto::fromHex;
using crypto::toHex;
using M = ShadowsocksMethod;

namespace {

constexpr std::int64_t fixedTime = 1700000000;

std::vector<std::uint8_t> counting(std::size_t n, std::uint8_t from = 0)
{
    std::vector<std::uint8_t> v(n);
    std::iota(v.begin(), v.end(), from);
    return v;
}

std::vector<std::uint8_t> bytesOf(std::string_view s)
{
    return {s.begin(), s.end()};
}

std::string stringOf(crypto::Bytes b)
{
    return {b.begin(), b.end()};
}

std::string pattern(std::size_t n)
{
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = char('a' + (i * 7 + i / 26) % 26);
    return s;
}

ShadowsocksKeys keysFor(M method)
{
    switch (method) {
    case M::blake3Aes128Gcm: return shadowsocksKeys(method, "AAECAwQFBgcICQoLDA0ODw==");
    case M::blake3Aes256Gcm:
    case M::blake3Chacha20Poly1305: return shadowsocksKeys(method, "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
    default: return shadowsocksKeys(method, "password");
    }
}

// What a server of the AEAD methods sends: its salt, then chunks, framed exactly as the client's data.
std::vector<std::uint8_t> aeadServerStream(const ShadowsocksKeys &keys, const std::string &payload)
{
    ShadowsocksEncoder server(keys);
    std::vector<std::uint8_t> out = server.salt();
    server.writeData(bytesOf(payload), out);
    return out;
}

TEST(ShadowsocksFraming, MethodsAndPasswordsGiveTheDocumentedKeys)
{
    EXPECT_EQ(shadowsocksMethod("chacha20-ietf-poly1305"), M::chacha20Poly1305);
    EXPECT_EQ(shadowsocksMethod("2022-blake3-aes-256-gcm"), M::blake3Aes256Gcm);
    EXPECT_EQ(shadowsocksMethod("none"), M::none);
    EXPECT_FALSE(shadowsocksMethod("aes-256-cfb").has_value());
    EXPECT_FALSE(shadowsocksMethod("AES-128-GCM").has_value());

    EXPECT_EQ(toHex(shadowsocksKeys(M::aes128Gcm, "password").key), "5f4dcc3b5aa765d61d8327deb882cf99");
    EXPECT_EQ(toHex(shadowsocksSubkey(M::aes128Gcm, shadowsocksKeys(M::aes128Gcm, "password").key, counting(16))),
              "ed2a618d9490d1701de885d82aa80616");
    EXPECT_EQ(toHex(shadowsocksSubkey(M::chacha20Poly1305, shadowsocksKeys(M::chacha20Poly1305, "password").key,
                                      counting(32))),
              "ee187aed3f87574907a39db98606f60a526114831288097cac66054b33a9464f");

    const auto k128 = shadowsocksKeys(M::blake3Aes128Gcm, "AAECAwQFBgcICQoLDA0ODw==");
    EXPECT_EQ(toHex(k128.key), toHex(counting(16)));
    EXPECT_EQ(toHex(shadowsocksSubkey(M::blake3Aes128Gcm, k128.key, counting(16, 0x10))),
              "bc32fb8d5205f7b84f9691dfb9f04ff3");
    const auto k256 = keysFor(M::blake3Aes256Gcm);
    EXPECT_EQ(toHex(shadowsocksSubkey(M::blake3Aes256Gcm, k256.key, counting(32, 0x20))),
              "374fca03e4dae7f998fd7e59c1edfcc8e3197f4db1c19ca1671be3b66a92ddda");

    // An identity chain: every key but the last names the servers in front.
    const auto chain = shadowsocksKeys(M::blake3Aes128Gcm, "AAECAwQFBgcICQoLDA0ODw==:EBESExQVFhcYGRobHB0eHw");
    ASSERT_EQ(chain.identityKeys.size(), 1u);
    EXPECT_EQ(toHex(chain.identityKeys[0]), toHex(counting(16)));
    EXPECT_EQ(toHex(chain.key), toHex(counting(16, 0x10)));
}

TEST(ShadowsocksFraming, BadPasswordsAreRefusedWithoutBeingQuoted)
{
    struct Case
    {
        M method;
        const char *password;
        const char *message;
    };
    const Case cases[] = {
        {M::aes256Gcm, "", "the password is empty"},
        {M::blake3Aes128Gcm, "hunter2!", "the password is not a base64 key"},
        {M::blake3Aes128Gcm, "c2VjcmV0", "must be 16 bytes"},
        {M::blake3Aes256Gcm, "AAECAwQFBgcICQoLDA0ODw==", "must be 32 bytes"},
        {M::blake3Aes128Gcm, "AAECAwQFBgcICQoLDA0ODw==:", "not a base64 key list"},
        {M::blake3Chacha20Poly1305,
         "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=",
         "no identity headers"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.password);
        try {
            (void)shadowsocksKeys(c.method, c.password);
            ADD_FAILURE() << "accepted";
        } catch (const ProtocolError &e) {
            const std::string message = e.what();
            EXPECT_NE(message.find(c.message), std::string::npos) << message;
            if (*c.password)
                EXPECT_EQ(message.find(c.password), std::string::npos) << message;
        }
    }
    // A longer 2022 key is hashed down, as other implementations do.
    EXPECT_EQ(shadowsocksKeys(M::blake3Aes128Gcm, "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=").key.size(), 16u);
}

TEST(ShadowsocksFraming, RequestStreamMatchesKnownAnswers)
{
    const Destination target = Destination::fromHost("127.0.0.1", 80);
    {
        ShadowsocksEncoder encoder(keysFor(M::aes128Gcm), counting(16));
        std::vector<std::uint8_t> out;
        encoder.writeRequest(target, {}, out);
        EXPECT_EQ(toHex(out),
                  toHex(counting(16)) + "5c29ccd05e74ed139fccc25e3479c3e51d61"
                      + "fd6e1bd9e43bce634952375bb164549a068e0734bf57c0");
    }
    {
        ShadowsocksEncoder encoder(keysFor(M::chacha20Poly1305), counting(32));
        std::vector<std::uint8_t> out;
        encoder.writeRequest(target, {}, out);
        EXPECT_EQ(toHex(out).substr(64, 36), "ad4f43a8735e447f4925867a6c777c1ade40");
    }
    {
        // 2022: the sealed fixed header at nonce 0 for (timestamp 1700000000, variable length 27).
        const auto keys = keysFor(M::blake3Aes128Gcm);
        crypto::Aead aead(crypto::AeadAlgorithm::aes128Gcm,
                          shadowsocksSubkey(M::blake3Aes128Gcm, keys.key, counting(16, 0x10)));
        const auto fixed = fromHex("00000000006553f100001b");
        std::vector<std::uint8_t> sealed(fixed.size() + 16);
        const std::uint8_t nonce[12] = {};
        aead.seal(nonce, fixed, sealed.data());
        EXPECT_EQ(toHex(sealed), "f62b42ac395d4aead07a688abc0f78c1c71599f2e971c73eb83f7b");
    }
}

// The request of every method, read back: the destination, all of a large first payload (split
// into chunks of the method's size), and later data.
TEST(ShadowsocksFraming, RequestCarriesTheDestinationAndPayloadInChunksOfTheMethodsSize)
{
    const Destination target = Destination::fromHost("example.com", 443);
    const std::string payload = pattern(70000);
    for (const M method : {M::aes128Gcm, M::aes256Gcm, M::chacha20Poly1305, M::xchacha20Poly1305, M::none}) {
        SCOPED_TRACE(int(method));
        const auto keys = keysFor(method);
        ShadowsocksEncoder encoder(keys);
        std::vector<std::uint8_t> out;
        encoder.writeRequest(target, bytesOf(payload), out);
        encoder.writeData(bytesOf("more"), out);
        // The server's view of the client's stream is the client's view of a server's: the decoder
        // reads it, then the request's address comes first.
        ShadowsocksDecoder decoder(keys);
        std::vector<std::uint8_t> plain;
        EXPECT_EQ(decoder.decode(out, plain), out.size());
        const auto address = parseSocksAddress(plain.data(), plain.size());
        ASSERT_TRUE(address);
        EXPECT_EQ(address->destination.toString(), "example.com:443");
        EXPECT_EQ(stringOf(crypto::Bytes(plain).subspan(address->length)), payload + "more");
        if (method != M::none) {
            // The address (15 bytes) and the payload fill chunks of at most 0x3FFF bytes, each with 34
            // bytes of framing; the later write is a chunk of its own.
            const std::size_t rest = 70000 - (0x3FFF - 15);
            const std::size_t chunks = 1 + (rest + 0x3FFF - 1) / 0x3FFF + 1;
            EXPECT_EQ(out.size(), keys.key.size() + 15 + 70000 + 4 + chunks * 34);
        }
    }
}

TEST(ShadowsocksFraming, Request2022IsReadByAServerWrittenFromTheDescription)
{
    for (const M method : {M::blake3Aes128Gcm, M::blake3Aes256Gcm, M::blake3Chacha20Poly1305}) {
        SCOPED_TRACE(int(method));
        const auto keys = keysFor(method);
        for (const std::size_t size : {std::size_t(0), std::size_t(10), std::size_t(900), std::size_t(100000)}) {
            ShadowsocksEncoder encoder(keys, {}, [] { return fixedTime; });
            std::vector<std::uint8_t> out;
            const std::string payload = pattern(size);
            encoder.writeRequest(Destination::fromHost("2001:db8::1", 53), bytesOf(payload), out);
            const auto request = testing_support::readRequest2022(method, keys.key, 0, out);
            ASSERT_TRUE(request);
            EXPECT_EQ(request->used, out.size());
            EXPECT_EQ(request->salt, encoder.salt());
            EXPECT_EQ(request->type, 0);
            EXPECT_EQ(request->timestamp, std::uint64_t(fixedTime));
            EXPECT_EQ(request->destination.toString(), "[2001:db8::1]:53");
            EXPECT_EQ(stringOf(request->payload), payload);
            // A request without payload must be padded; short ones are padded too.
            if (size < 900) {
                EXPECT_GE(request->padding, 1u);
                EXPECT_LE(request->padding, 900u);
            } else {
                EXPECT_EQ(request->padding, 0u);
            }
        }
    }
}

TEST(ShadowsocksFraming, IdentityHeadersNameTheNextKey)
{
    const auto keys = shadowsocksKeys(M::blake3Aes128Gcm, "AAECAwQFBgcICQoLDA0ODw==:EBESExQVFhcYGRobHB0eHw==");
    ShadowsocksEncoder encoder(keys, counting(16, 0x10), [] { return fixedTime; });
    std::vector<std::uint8_t> out;
    encoder.writeRequest(Destination::fromHost("10.0.0.1", 80), bytesOf("GET"), out);
    const auto request = testing_support::readRequest2022(M::blake3Aes128Gcm, keys.key, 1, out);
    ASSERT_TRUE(request);
    EXPECT_EQ(stringOf(request->payload), "GET");
    // AES(identity subkey of (iPSK, salt), BLAKE3(uPSK)[:16]); the subkey is a published answer.
    crypto::AesBlock aes(fromHex("c6929b0d4d713bf21148dfc4f34dd083"));
    std::uint8_t plain[16];
    aes.decrypt(request->identityHeaders[0].data(), plain);
    EXPECT_EQ(toHex(crypto::Bytes(plain, 16)), toHex(crypto::Bytes(crypto::blake3(keys.key).data(), 16)));

    // UDP: the separate header under the first key of the chain, then the identity header (the next
    // key's hash XOR the plain separate header, under the identity key), then the body under the
    // user key's session subkey.
    ShadowsocksUdpCodec codec(keys, [] { return fixedTime; });
    std::vector<std::uint8_t> packet;
    codec.seal(Destination::fromHost("10.0.0.1", 53), bytesOf("q"), packet);
    crypto::AesBlock identity(keys.identityKeys[0]);
    std::uint8_t header[16];
    identity.decrypt(packet.data(), header);
    EXPECT_EQ(testing_support::readU64(header), codec.sessionId());
    EXPECT_EQ(testing_support::readU64(header + 8), 0u);
    std::uint8_t eih[16];
    identity.decrypt(packet.data() + 16, eih);
    for (int i = 0; i < 16; ++i)
        eih[i] ^= header[i];
    EXPECT_EQ(toHex(crypto::Bytes(eih, 16)), toHex(crypto::Bytes(crypto::blake3(keys.key).data(), 16)));
    crypto::Aead body(crypto::AeadAlgorithm::aes128Gcm, testing_support::sessionSubkey2022(keys.key, {header, 8}));
    std::vector<std::uint8_t> opened(packet.size() - 32 - 16);
    EXPECT_TRUE(body.open(crypto::Bytes(header + 4, 12), crypto::Bytes(packet).subspan(32), opened.data()));
}

// Decoding the server's stream, whole and one byte at a time.
TEST(ShadowsocksFraming, DecoderReadsTheServersStreamInAnySplit)
{
    const std::string payload = pattern(40000);
    for (const M method : {M::aes128Gcm, M::aes256Gcm, M::chacha20Poly1305, M::xchacha20Poly1305, M::aes192Gcm}) {
        SCOPED_TRACE(int(method));
        const auto keys = keysFor(method);
        const auto stream = aeadServerStream(keys, payload);
        ShadowsocksDecoder whole(keys);
        std::vector<std::uint8_t> out;
        EXPECT_EQ(whole.decode(stream, out), stream.size());
        EXPECT_EQ(stringOf(out), payload);
        EXPECT_NO_THROW(whole.finish(0));

        ShadowsocksDecoder bytewise(keys);
        out.clear();
        std::vector<std::uint8_t> pending;
        for (std::uint8_t b : stream) {
            pending.push_back(b);
            pending.erase(pending.begin(), pending.begin() + std::ptrdiff_t(bytewise.decode(pending, out)));
        }
        EXPECT_TRUE(pending.empty());
        EXPECT_EQ(stringOf(out), payload);
    }
}

// Every way the server's stream can be bad ends with a clear error.
TEST(ShadowsocksFraming, DecoderRefusesBadTagsLengthsAndCutStreams)
{
    const auto keys = keysFor(M::aes256Gcm);
    const auto stream = aeadServerStream(keys, pattern(100));
    const std::size_t salt = 32;
    auto decodeError = [&](std::vector<std::uint8_t> data, const ShadowsocksKeys &with) -> std::string {
        ShadowsocksDecoder decoder(with);
        std::vector<std::uint8_t> out;
        try {
            const std::size_t used = decoder.decode(data, out);
            decoder.finish(data.size() - used);
        } catch (const ProtocolError &e) {
            return e.what();
        }
        return {};
    };

    EXPECT_EQ(decodeError(stream, keys), "");
    EXPECT_NE(decodeError(stream, shadowsocksKeys(M::aes256Gcm, "wrong"))
                  .find("first data failed authentication (wrong password or method?)"),
              std::string::npos);

    auto flipped = stream;
    flipped[salt + 18 + 5] ^= 1; // inside the payload chunk
    EXPECT_EQ(decodeError(flipped, keys), "the server's data failed authentication");
    flipped = stream;
    flipped[salt + 17] ^= 0x80; // the length's tag
    EXPECT_NE(decodeError(flipped, keys).find("failed authentication"), std::string::npos);

    for (const std::size_t cut : {salt + 1, salt + 18, salt + 18 + 50, stream.size() - 1}) {
        std::vector<std::uint8_t> truncated(stream.begin(), stream.begin() + std::ptrdiff_t(cut));
        EXPECT_EQ(decodeError(truncated, keys), "the server's data ended in the middle of a chunk") << cut;
    }

    // A length with its top bits set, sealed with the right key: refused before any payload is read.
    ShadowsocksEncoder server(keys);
    std::vector<std::uint8_t> oversized = server.salt();
    crypto::Aead aead(crypto::AeadAlgorithm::aes256Gcm, shadowsocksSubkey(M::aes256Gcm, keys.key, server.salt()));
    const std::uint8_t length[2] = {0x40, 0x00};
    std::uint8_t sealed[18];
    const std::uint8_t nonce[12] = {};
    aead.seal(nonce, length, sealed);
    oversized.insert(oversized.end(), sealed, sealed + 18);
    EXPECT_EQ(decodeError(oversized, keys), "the server sent a chunk length with its top bits set");
}

TEST(ShadowsocksFraming, Decoder2022ChecksTheResponseHeader)
{
    using testing_support::buildResponse2022;
    using testing_support::Response2022;
    for (const M method : {M::blake3Aes128Gcm, M::blake3Aes256Gcm, M::blake3Chacha20Poly1305}) {
        SCOPED_TRACE(int(method));
        const auto keys = keysFor(method);
        std::vector<std::uint8_t> requestSalt(keys.key.size(), 0x5A);
        const std::string payload = pattern(70000);
        auto decoded = [&](const Response2022 &header) -> std::string {
            ShadowsocksDecoder decoder(keys, requestSalt, [] { return fixedTime; });
            const auto stream = buildResponse2022(method, keys.key, header, payload);
            std::vector<std::uint8_t> out;
            try {
                const std::size_t used = decoder.decode(stream, out);
                decoder.finish(stream.size() - used);
                EXPECT_TRUE(decoder.authenticated());
            } catch (const ProtocolError &e) {
                EXPECT_TRUE(out.empty()) << "payload released before the header was checked";
                return std::string("error: ") + e.what();
            }
            return stringOf(out);
        };
        EXPECT_EQ(decoded({1, fixedTime + 30, requestSalt}), payload);
        EXPECT_EQ(decoded({1, fixedTime - 30, requestSalt}), payload);
        EXPECT_EQ(decoded({0, fixedTime, requestSalt}), "error: the server's response header is not a response");
        EXPECT_EQ(decoded({1, fixedTime + 31, requestSalt}),
                  "error: the server's clock differs from ours by more than 30 seconds");
        auto otherSalt = requestSalt;
        otherSalt.back() ^= 1;
        EXPECT_EQ(decoded({1, fixedTime, otherSalt}), "error: the server's response header answers another request");
    }
}

TEST(ShadowsocksFraming, UdpPacketsRoundTripForTheAeadMethods)
{
    const Destination target = Destination::fromHost("192.0.2.7", 5353);
    for (const M method : {M::aes128Gcm, M::aes256Gcm, M::chacha20Poly1305, M::xchacha20Poly1305, M::none}) {
        SCOPED_TRACE(int(method));
        const auto keys = keysFor(method);
        ShadowsocksUdpCodec client(keys);
        ShadowsocksUdpCodec server(keys); // the same format in both directions
        std::vector<std::uint8_t> packet;
        client.seal(target, bytesOf("query"), packet);
        std::vector<std::uint8_t> second;
        client.seal(target, bytesOf("query"), second);
        if (method != M::none)
            EXPECT_NE(packet, second); // a fresh salt for every packet
        const ShadowsocksPacket opened = server.open(packet);
        EXPECT_EQ(opened.peer.toString(), "192.0.2.7:5353");
        EXPECT_EQ(stringOf(opened.payload), "query");
        if (method != M::none) {
            packet[packet.size() / 2] ^= 4;
            EXPECT_THROW(server.open(packet), ProtocolError);
            std::vector<std::uint8_t> tiny(10);
            EXPECT_THROW(server.open(tiny), ProtocolError);
        }
    }
}

TEST(ShadowsocksFraming, Udp2022SessionsAgainstAServerWrittenFromTheDescription)
{
    using testing_support::ServerPacket2022;
    for (const M method : {M::blake3Aes128Gcm, M::blake3Aes256Gcm, M::blake3Chacha20Poly1305}) {
        SCOPED_TRACE(int(method));
        const auto keys = keysFor(method);
        std::int64_t now = fixedTime;
        ShadowsocksUdpCodec client(keys, [&] { return now; });
        std::vector<std::uint8_t> packet;
        for (std::uint64_t i = 0; i < 3; ++i) {
            client.seal(Destination::fromHost("example.org", i == 2 ? 53 : 9), bytesOf("ping"), packet);
            const auto read = testing_support::openClientPacket2022(method, keys.key, packet);
            ASSERT_TRUE(read);
            EXPECT_EQ(read->sessionId, client.sessionId());
            EXPECT_EQ(read->packetId, i);
            EXPECT_EQ(read->type, 0);
            EXPECT_EQ(read->timestamp, std::uint64_t(fixedTime));
            EXPECT_EQ(read->destination.toString(), i == 2 ? "example.org:53" : "example.org:9");
            EXPECT_EQ(stringOf(read->payload), "ping");
        }

        const Destination source = Destination::fromHost("198.51.100.1", 9);
        auto reply = [&](ServerPacket2022 p) -> std::string {
            auto sealed = testing_support::sealServerPacket2022(method, keys.key, p);
            try {
                const auto opened = client.open(sealed);
                EXPECT_EQ(opened.peer.toString(), "198.51.100.1:9");
                return stringOf(opened.payload);
            } catch (const ProtocolError &e) {
                return std::string("error: ") + e.what();
            }
        };
        const std::uint64_t me = client.sessionId();
        EXPECT_EQ(reply({100, 0, 1, fixedTime, me, source, "pong0"}), "pong0");
        EXPECT_EQ(reply({100, 2, 1, fixedTime, me, source, "pong2"}), "pong2");
        EXPECT_EQ(reply({100, 1, 1, fixedTime, me, source, "pong1"}), "pong1"); // late, inside the window
        EXPECT_EQ(reply({100, 1, 1, fixedTime, me, source, "pong1"}), "error: a datagram from the server was replayed");
        EXPECT_EQ(reply({100, 5000, 1, fixedTime, me, source, "far"}), "far");
        EXPECT_EQ(reply({100, 2, 1, fixedTime, me, source, "old"}), "error: a datagram from the server was replayed");
        EXPECT_EQ(reply({100, 6000, 0, fixedTime, me, source, "x"}),
                  "error: a datagram from the server is not a reply");
        EXPECT_EQ(reply({100, 6001, 1, fixedTime, me + 1, source, "x"}),
                  "error: a datagram from the server answers another session");
        EXPECT_EQ(reply({100, 6002, 1, fixedTime - 31, me, source, "x"}),
                  "error: the server's clock differs from ours by more than 30 seconds");
        // A new server session; the previous one stays valid for a while, a third replaces the oldest.
        EXPECT_EQ(reply({200, 0, 1, fixedTime, me, source, "b"}), "b");
        EXPECT_EQ(reply({100, 6003, 1, fixedTime, me, source, "a"}), "a");
        // Sessions idle for a minute are forgotten; their old packets are refused by their time.
        now += 61;
        EXPECT_EQ(reply({300, 0, 1, now, me, source, "c"}), "c");
        EXPECT_EQ(reply({100, 6003, 1, fixedTime, me, source, "a"}),
                  "error: the server's clock differs from ours by more than 30 seconds");

        // A packet sealed with another key.
        const auto other = shadowsocksKeys(
            method,
            method == M::blake3Aes128Gcm ? "EBESExQVFhcYGRobHB0eHw==" : "EBESExQVFhcYGRobHB0eHxAREhMUFRYXGBkaGxwdHh8=");
        auto forged = testing_support::sealServerPacket2022(method, other.key, {400, 0, 1, now, me, source, "x"});
        EXPECT_THROW(client.open(forged), ProtocolError);
    }
}

} // namespace
