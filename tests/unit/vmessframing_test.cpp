// VMess framing against known answers (the key derivation's published vector and values that
// interoperated with a real server), and the decoders against damaged and cut input.

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "core-service/crypto/primitives.h"
#include "core-service/protocols/vmessframing.h"

using namespace norvane::coreservice;
using namespace norvane::coreservice::vmess;

namespace {

// Writes each byte as two lowercase hex digits, high nibble first, so 0x5a becomes "5a"; an empty
// span gives an empty string, which lets expected values be written as readable hex literals.
std::string hex(std::span<const std::uint8_t> bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const std::uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}
// Overload for wire strings holding raw bytes; it goes through bytesOf so sealed output can be
// compared with hex literals directly.
std::string hex(std::string_view bytes)
{
    return hex(bytesOf(bytes));
}

// Reads two characters at a time as one base-16 byte; the i + 1 < size bound drops a trailing odd
// character instead of reading past the end.
std::vector<std::uint8_t> unhex(std::string_view text)
{
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(std::uint8_t(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    return out;
}

// Fills N bytes counting up from first, wrapping modulo 256; sequence<16>(0x10) gives 10..1f, the
// IV used by most tests below.
template <std::size_t N> std::array<std::uint8_t, N> sequence(std::uint8_t first)
{
    std::array<std::uint8_t, N> out{};
    for (std::size_t i = 0; i < N; ++i)
        out[i] = std::uint8_t(first + i);
    return out;
}

// Short alias for bytesOf so the long expectation lines stay readable.
std::span<const std::uint8_t> bytes(std::string_view s)
{
    return bytesOf(s);
}

// A plain AES-128-GCM open with OpenSSL alone, to check what the framing sealed with keys stated here.
std::optional<std::string> gcmOpen(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                                   std::span<const std::uint8_t> sealed, std::span<const std::uint8_t> aad = {},
                                   const EVP_CIPHER *cipher = EVP_aes_128_gcm())
{
    // Anything shorter than the 16-byte tag cannot hold a sealed message, so it is refused before
    // a context is created.
    if (sealed.size() < 16)
        return std::nullopt;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    // The plaintext buffer is the ciphertext length minus the tag, since both ciphers used here
    // are stream modes that do not change the length.
    std::string out(sealed.size() - 16, '\0');
    int n = 0;
    // The nonce length is the cipher's default, 12 bytes for both AES-128-GCM and
    // chacha20-poly1305, so callers pass 12-byte nonces.
    bool ok = EVP_DecryptInit_ex(ctx, cipher, nullptr, key.data(), nonce.data()) == 1;
    // Additional data has to be fed before any ciphertext; an update with a null output buffer is
    // how OpenSSL takes it.
    if (ok && !aad.empty())
        ok = EVP_DecryptUpdate(ctx, nullptr, &n, aad.data(), int(aad.size())) == 1;
    // Skipped for an empty message, where the sealed input is only the tag.
    if (ok && !out.empty())
        ok = EVP_DecryptUpdate(ctx, reinterpret_cast<std::uint8_t *>(out.data()), &n, sealed.data(), int(out.size()))
            == 1;
    // The tag is the last 16 bytes and must be set before the final call, which is where OpenSSL
    // checks it; a mismatch makes the result nullopt.
    std::array<std::uint8_t, 16> tag{};
    std::copy(sealed.end() - 16, sealed.end(), tag.begin());
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag.data()) == 1
        && EVP_DecryptFinal_ex(ctx, reinterpret_cast<std::uint8_t *>(out.data()) + out.size(), &n) == 1;
    // There is no return between creation and this free, so the context is released on every path.
    EVP_CIPHER_CTX_free(ctx);
    return ok ? std::optional<std::string>(out) : std::nullopt;
}

// Dereferenced without a check; the literal is a well-formed UUID, and the parsing test compares
// other spellings against it.
const Uuid testUuid = *parseUuid("b831381d-6324-4d53-ad4f-8cda48b30811");

TEST(VmessKeys, DerivationsMatchThePublishedAndInteroperatingValues)
{
    // The key derivation's published vector.
    EXPECT_EQ(hex(kdf(bytes("Demo Key for KDF Value Test"),
                      {bytes("Demo Path for KDF Value Test"), bytes("Demo Path for KDF Value Test2"),
                       bytes("Demo Path for KDF Value Test3")})),
              "53e9d7e1bd7bd25022b71ead07d8a596efc8a845c7888652fd684b4903dc8892");

    // Each value is derived from the previous one (UUID to command key, to auth-ID key, to an auth
    // ID for a fixed time and random bytes), so a change in an early step shows up in every later
    // line.
    const Bytes16 key = cmdKey(testUuid);
    EXPECT_EQ(hex(key), "b50d916ac0cec067981af8e5f38a758f");
    EXPECT_EQ(hex(authIdKey(key)), "1415ba74ca8b3d041a8f583fb4116315");
    EXPECT_EQ(hex(authId(authIdKey(key), 1700000000, {1, 2, 3, 4})), "4774fe5cc901ea4f81f2159909767a36");

    // Response keys derived from body key 00..0f and IV 10..1f, the same body keys the request
    // test puts in its header.
    const BodyKeys response = responseKeys({sequence<16>(0x00), sequence<16>(0x10)});
    EXPECT_EQ(hex(response.key), "be45cb2605bf36bebde684841a28f0fd");
    EXPECT_EQ(hex(response.iv), "fc2e2c73072bfa2bda03ff9307472deb");
    EXPECT_EQ(hex(kdf16(response.key, {bytes("AEAD Resp Header Len Key")})), "4847a079a0e064a2883d821faced423a");
    // Only the first 12 bytes (24 hex digits) are compared, the length a GCM nonce takes.
    EXPECT_EQ(hex(kdf(response.iv, {bytes("AEAD Resp Header Len IV")})).substr(0, 24), "58f42502d03465d4b1362202");

    // FNV-1a on empty input returns its offset basis unchanged; the "a" case checks one
    // multiply-and-xor round.
    EXPECT_EQ(fnv1a32({}), 0x811c9dc5u);
    EXPECT_EQ(fnv1a32(bytes("a")), 0xe40c292cu);
}

TEST(VmessKeys, UuidsAreReadInTheirUsualFormsAndNamesMapToVersion5Uuids)
{
    // Upper case and the undashed 32-digit form parse to the same UUID as the lowercase literal.
    EXPECT_EQ(parseUuid("B831381D-6324-4D53-AD4F-8CDA48B30811"), testUuid);
    EXPECT_EQ(parseUuid("b831381d63244d53ad4f8cda48b30811"), testUuid);
    // Names: the version 5 UUID in the nil namespace (values from Python's uuid.uuid5).
    struct Name
    {
        const char *text;
        const char *uuid;
    };
    for (const Name &n : {Name{"u", "3a32fbd1-90a1-5b84-8090-1d39021a36b0"},
                          Name{"my-secret-name", "350739be-a691-5b5a-a765-00fc0fb5b783"},
                          Name{"123456789012345678901234567890", "3d2e4120-1e1e-52f0-b92d-f67cfbfb1982"}})
        EXPECT_EQ(userId(n.text), parseUuid(n.uuid)) << n.text;
    // A name that is itself a UUID string is parsed as a UUID rather than hashed as a name.
    EXPECT_EQ(userId("B831381D-6324-4D53-AD4F-8CDA48B30811"), testUuid);
    // The empty name is refused, and the 31-character name is refused while the 30-character one
    // above is accepted, fixing the limit at 30.
    EXPECT_FALSE(userId("").has_value());
    EXPECT_FALSE(userId("1234567890123456789012345678901").has_value());
    // Refused forms: empty, one digit short, one digit too many, a plus instead of a dash, a
    // non-hex digit, and a dash moved one place.
    for (const char *bad : {"", "b831381d-6324-4d53-ad4f-8cda48b3081", "b831381d-6324-4d53-ad4f-8cda48b308111",
                            "b831381d+6324-4d53-ad4f-8cda48b30811", "g831381d-6324-4d53-ad4f-8cda48b30811",
                            "b831381d-6324-4d53-ad4f8-cda48b30811"})
        EXPECT_FALSE(parseUuid(bad).has_value()) << bad;
}

TEST(VmessRequest, HeaderIsSealedUnderTheKeysTheServerDerives)
{
    CommandHeader header;
    // Body key 00..0f and IV 10..1f, written into the header as key then IV after the version
    // byte.
    header.body = {sequence<16>(0x00), sequence<16>(0x10)};
    header.responseAuth = 0x5a;
    header.options = option::chunkStream | option::chunkMasking;
    header.security = Security::chacha20poly1305;
    header.command = Command::tcp;
    header.destination = Destination::fromHost("example.com", 443);
    header.padding = "abc";
    const std::string plain = encodeCommandHeader(header);
    // Version, IV, key, auth, options, padding length and security, reserved, command, then port,
    // type 2 (a name), the name, the padding and the checksum.
    EXPECT_EQ(hex(plain.substr(0, 42)), "01" + hex(header.body.iv) + hex(header.body.key) + "5a05340001" + "01bb020b");
    EXPECT_EQ(plain.substr(42, 11), "example.com");
    EXPECT_EQ(plain.substr(53, 3), "abc");
    ASSERT_EQ(plain.size(), 56u + 4);
    // The checksum is FNV-1a over all 56 bytes before it, stored big-endian in the last four.
    const std::uint32_t checksum = fnv1a32(bytes(plain).first(56));
    EXPECT_EQ(hex(plain.substr(56)),
              hex(std::array<std::uint8_t, 4>{std::uint8_t(checksum >> 24), std::uint8_t(checksum >> 16),
                                              std::uint8_t(checksum >> 8), std::uint8_t(checksum)}));

    // IPv4 and IPv6 destinations use address types 1 and 3.
    header.padding.clear();
    header.destination = Destination::fromHost("127.0.0.1", 80);
    // At offset 38: port 0050 (80), type 01, then the four address bytes.
    EXPECT_EQ(hex(encodeCommandHeader(header).substr(38, 7)), "0050017f000001");
    header.destination = Destination::fromHost("::1", 80);
    // Only the port and type byte are checked for IPv6.
    EXPECT_EQ(hex(encodeCommandHeader(header).substr(38, 3)), "005003");

    const Bytes16 key = cmdKey(testUuid);
    const Bytes16 id = authId(authIdKey(key), 1700000000, {1, 2, 3, 4});
    const std::array<std::uint8_t, 8> nonce = sequence<8>(0);
    const std::string wire = sealRequest(key, id, nonce, plain);
    // Auth ID 16, sealed length 2 + 16 tag = 18, nonce 8, then the header plus its 16-byte tag: 16
    // + 18 + 8 + 60 + 16 = 118.
    ASSERT_EQ(wire.size(), 16 + 18 + 8 + plain.size() + 16);
    EXPECT_EQ(hex(wire.substr(0, 16)), "4774fe5cc901ea4f81f2159909767a36");
    EXPECT_EQ(hex(wire.substr(34, 8)), "0001020304050607");
    // The length and header are opened with fixed key and nonce literals and the auth ID as
    // additional data, so the test does not rely on the framing's own derivation to check itself.
    const auto length = gcmOpen(unhex("ba1895c9f68aa1427d19bcb3317e5603"), unhex("1741aa6b0595d7c5b00fb7b4"),
                                bytes(wire).subspan(16, 18), id);
    ASSERT_TRUE(length.has_value());
    // The sealed length 0x003c equals plain.size(), the 60 bytes asserted above.
    EXPECT_EQ(hex(*length), "003c"); // 60
    const auto opened = gcmOpen(unhex("c550b2c4797ce884ecc9506a980aee42"), unhex("7ec99ee929b83032c07e787b"),
                                bytes(wire).subspan(42), id);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, plain);

    // A 256-character host does not fit the one-byte name length, so encoding throws instead of
    // truncating.
    header.destination = Destination::fromHost(std::string(256, 'a'), 80);
    EXPECT_THROW((void)encodeCommandHeader(header), FramingError);
}

TEST(VmessResponse, HeaderIsAcceptedWholeOrByteByByteAndRefusedWhenDamaged)
{
    const BodyKeys keys = responseKeys({sequence<16>(0x00), sequence<16>(0x10)});
    // The plaintext response starts with the auth byte 0x5a, matching the responseAuth the request
    // header sends.
    const std::string header = sealResponseHeader(keys, std::string("\x5a\x00\x00\x00", 4));
    const std::string body = "rest";
    {
        ResponseHeaderDecoder decoder(keys, 0x5a);
        // The result counts only the header's bytes; the trailing "rest" is left for the body
        // reader.
        EXPECT_EQ(decoder.decode(bytes(header + body)), header.size());
    }
    {
        // One byte at a time, as a slow network delivers it: never an answer before the last byte.
        ResponseHeaderDecoder decoder(keys, 0x5a);
        // Every call passes the whole prefix received so far, not just the new byte, and each
        // prefix short of the full header yields no result.
        for (std::size_t n = 0; n < header.size(); ++n)
            ASSERT_FALSE(decoder.decode(bytes(header).first(n)).has_value()) << n;
        EXPECT_EQ(decoder.decode(bytes(header)), header.size());
    }
    // A command (dynamic port) in the header is skipped.
    {
        // Command byte 01 with length 03 and three data bytes; the decoder consumes it as part of
        // the header.
        const std::string withCommand = sealResponseHeader(keys, std::string("\x5a\x00\x01\x03xyz", 7));
        ResponseHeaderDecoder decoder(keys, 0x5a);
        EXPECT_EQ(decoder.decode(bytes(withCommand)), withCommand.size());
    }

    struct Case
    {
        const char *what;
        std::string wire;
        std::uint8_t expectedAuth;
    };
    std::string flippedLength = header;
    // Byte 3 falls inside the 18-byte sealed length, byte 20 past it, so the two cases fail at
    // different stages.
    flippedLength[3] ^= 1;
    std::string flippedHeader = header;
    flippedHeader[20] ^= 1;
    // Every case must throw at once rather than return nullopt and wait for more bytes.
    const std::vector<Case> cases = {
        {"another request's auth byte", header, 0x5b},
        {"a damaged length", flippedLength, 0x5a},
        {"a damaged header", flippedHeader, 0x5a},
        {"keys of another request",
         sealResponseHeader(responseKeys({sequence<16>(1), sequence<16>(0x10)}), std::string("\x5a\x00\x00\x00", 4)),
         0x5a},
        {"a header shorter than its fields", sealResponseHeader(keys, std::string("\x5a\x00\x00", 3)), 0x5a},
        {"a command longer than the header", sealResponseHeader(keys, std::string("\x5a\x00\x01\x09xyz", 7)), 0x5a},
        {"an impossible length", sealResponseHeader(keys, std::string(300, '\x5a')), 0x5a},
        {"plain text", std::string("HTTP/1.1 400 Bad Request\r\n\r\n"), 0x5a},
    };
    // A fresh decoder per case, so state left by one failure cannot affect the next.
    for (const Case &c : cases) {
        ResponseHeaderDecoder decoder(keys, c.expectedAuth);
        EXPECT_THROW((void)decoder.decode(bytes(c.wire)), FramingError) << c.what;
    }
}

// One security and option pairing for the body tests; name feeds SCOPED_TRACE so failures say
// which pairing broke.
struct BodyCase
{
    const char *name;
    Security security;
    std::uint8_t options;
};
// Covers both AEAD ciphers and no security, with masking and padding on or off.
const BodyCase bodyCases[] = {
    {"aes-128-gcm, masked and padded", Security::aes128gcm,
     option::chunkStream | option::chunkMasking | option::globalPadding},
    {"aes-128-gcm, masked", Security::aes128gcm, option::chunkStream | option::chunkMasking},
    {"chacha20-poly1305, masked and padded", Security::chacha20poly1305,
     option::chunkStream | option::chunkMasking | option::globalPadding},
    {"none, masked", Security::none, option::chunkStream | option::chunkMasking},
    {"none, plain lengths", Security::none, option::chunkStream},
};

TEST(VmessBody, EverySecurityRoundTripsItsChunksIncludingTheEnd)
{
    const BodyKeys keys{sequence<16>(0x00), sequence<16>(0x10)};
    // A varied pattern, so chunks swapped, lost or repeated by the framing would not compare
    // equal.
    std::string payload(100000, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i)
        payload[i] = char(i * 7 + i / 251);
    for (const BodyCase &c : bodyCases) {
        SCOPED_TRACE(c.name);
        ChunkWriter writer(c.security, keys, c.options);
        std::string wire;
        // A 10-byte seal, then the rest, which spans many chunks, then the end chunk, whose empty
        // payload stops the read loop.
        writer.seal(wire, bytes(payload).first(10));
        writer.seal(wire, bytes(payload).subspan(10));
        writer.sealEnd(wire);

        ChunkReader reader(c.security, keys, c.options);
        std::string received;
        std::size_t at = 0;
        bool ended = false;
        int chunks = 0;
        while (!ended) {
            const auto rest = bytes(wire).subspan(at);
            // frameSize gives the whole frame, length field included, and 0 when more bytes are
            // needed; here the full wire is present, so 0 fails the test.
            const std::size_t frame = reader.frameSize(rest);
            ASSERT_GT(frame, 0u);
            ASSERT_LE(frame, rest.size());
            ASSERT_LE(frame, 2 + maxWrittenChunkLength);
            // payloadSize reflects the frame just sized, so it must be read after frameSize and
            // before open.
            std::vector<std::uint8_t> out(reader.payloadSize());
            ended = out.empty();
            reader.open(rest.data(), out.data());
            received.append(out.begin(), out.end());
            at += frame;
            ++chunks;
        }
        EXPECT_EQ(at, wire.size());
        EXPECT_EQ(received, payload);
        // At least one chunk for the 10 bytes, payload.size() / maxPayload() for the rest, and the
        // end chunk.
        EXPECT_GE(chunks, 1 + 1 + int(payload.size() / writer.maxPayload()) + 1);
    }
}

TEST(VmessBody, FirstChunkUsesTheFirstShakeWordsAndTheCounterNonce)
{
    // SHAKE128 of the IV 10..1f starts fc91 8e43: padding 0xfc91 % 64 = 17, mask 0x8e43; nonce 0 is
    // the counter 0000 and bytes 2..11 of the IV.
    const BodyKeys keys{sequence<16>(0x00), sequence<16>(0x10)};
    ChunkWriter writer(Security::aes128gcm, keys, option::chunkStream | option::chunkMasking | option::globalPadding);
    std::string wire;
    writer.sealOne(wire, bytes("hello"));
    // 5 payload + 16 tag + 17 padding = 38; the wire adds the 2-byte length field, 40 in all.
    const std::size_t length = 5 + 16 + 17;
    ASSERT_EQ(wire.size(), 2 + length);
    // Unmasking the big-endian length field with 0x8e43 gives back 38.
    EXPECT_EQ(((std::uint8_t(wire[0]) << 8) | std::uint8_t(wire[1])) ^ 0x8e43, int(length));
    // The padding follows the sealed part, so only 5 + 16 bytes are opened; the nonce is counter
    // 0000 then IV bytes 12..1b.
    const auto opened = gcmOpen(keys.key, unhex("000012131415161718191a1b"), bytes(wire).subspan(2, 5 + 16));
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, "hello");

    // chacha20-poly1305 uses MD5(key) and MD5(MD5(key)) as its 32-byte key.
    ChunkWriter chacha(Security::chacha20poly1305, keys, option::chunkStream);
    wire.clear();
    chacha.sealOne(wire, bytes("hello"));
    const Bytes16 first = crypto::md5(keys.key);
    const Bytes16 second = crypto::md5(first);
    std::vector<std::uint8_t> chachaKey(first.begin(), first.end());
    chachaKey.insert(chachaKey.end(), second.begin(), second.end());
    // Spot checks of the first and last four bytes of the 32-byte key built from the two digests.
    EXPECT_EQ(hex(chachaKey).substr(0, 8), "1ac1ef01");
    EXPECT_EQ(hex(chachaKey).substr(56), "afa553fe");
    const auto chachaOpened = gcmOpen(chachaKey, unhex("000012131415161718191a1b"), bytes(wire).subspan(2), {},
                                      EVP_chacha20_poly1305());
    ASSERT_TRUE(chachaOpened.has_value());
    EXPECT_EQ(*chachaOpened, "hello");
}

TEST(VmessBody, ReaderRefusesDamagedOversizedAndShortChunksAndWaitsForCutOnes)
{
    const BodyKeys keys{sequence<16>(0x00), sequence<16>(0x10)};
    const std::uint8_t options = option::chunkStream | option::chunkMasking | option::globalPadding;
    ChunkWriter writer(Security::aes128gcm, keys, options);
    std::string wire;
    writer.sealOne(wire, bytes("payload"));

    {
        // A cut chunk: the reader says how much it needs and never reads past what it was given.
        ChunkReader reader(Security::aes128gcm, keys, options);
        // One byte is not a full length field, so the reader asks for more.
        EXPECT_EQ(reader.frameSize(bytes(wire).first(1)), 0u);
        const std::size_t frame = reader.frameSize(bytes(wire).first(2));
        EXPECT_EQ(frame, wire.size());
        // A second call on the same unopened chunk returns the same size, so the mask is not
        // advanced twice.
        EXPECT_EQ(reader.frameSize(bytes(wire).first(10)), frame); // the same chunk, its mask drawn once
        std::vector<std::uint8_t> out(reader.payloadSize());
        reader.open(bytes(wire).data(), out.data());
        EXPECT_EQ(std::string(out.begin(), out.end()), "payload");
    }
    {
        std::string damaged = wire;
        // Byte 5 lies inside the sealed payload, so sizing still succeeds and authentication fails
        // only in open.
        damaged[5] ^= 0x40;
        ChunkReader reader(Security::aes128gcm, keys, options);
        ASSERT_EQ(reader.frameSize(bytes(damaged)), damaged.size());
        std::vector<std::uint8_t> out(reader.payloadSize());
        EXPECT_THROW(reader.open(bytes(damaged).data(), out.data()), FramingError);
    }
    // Lengths the mask turns into a value beyond the limit, or below tag and padding.
    for (const std::uint16_t length :
         {std::uint16_t(maxChunkLength + 1), std::uint16_t(0xFFFF), std::uint16_t(16 + 17 - 1), std::uint16_t(0)}) {
        const std::uint16_t masked = length ^ 0x8e43;
        const std::array<std::uint8_t, 2> field{std::uint8_t(masked >> 8), std::uint8_t(masked)};
        ChunkReader reader(Security::aes128gcm, keys, options);
        // The length field alone is enough to refuse; no payload bytes are given or needed.
        EXPECT_THROW((void)reader.frameSize(field), FramingError) << length;
    }
}

} // namespace
