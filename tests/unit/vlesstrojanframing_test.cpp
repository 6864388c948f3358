// VLESS and Trojan framing: the request layouts, the password key's known answer, and the response
// and datagram decoders on whole, cut and damaged input.

#include <gtest/gtest.h>

#include "core-service/protocols/trojanframing.h"
#include "core-service/protocols/vlessframing.h"

using namespace norvane::coreservice;

namespace {

// Two lower-case hex digits per byte, high nibble first, so wire bytes can be compared as readable
// text.
std::string hex(std::string_view bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

// Reads two characters at a time; a trailing odd character is dropped, and stoi throws on text
// that is not hex.
std::string unhex(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(char(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    return out;
}

// A view over the string's own bytes with no copy, so the string must outlive every use of the
// span.
std::span<const std::uint8_t> bytes(std::string_view s)
{
    return {reinterpret_cast<const std::uint8_t *>(s.data()), s.size()};
}

// The hex form of this UUID, without its dashes, is what each expected VLESS request starts with
// after the version byte.
const Uuid testUuid = *parseUuid("b831381d-6324-4d53-ad4f-8cda48b30811");

TEST(VlessFraming, RequestCarriesVersionIdNoAddonsCommandAndAddress)
{
    // The port comes before the address type and is big-endian: 443 is 01bb, type 02 is followed
    // by the name length 0b (11) and "example.com".
    EXPECT_EQ(hex(vless::encodeRequest(testUuid, vless::Command::tcp, Destination::fromHost("example.com", 443))),
              "00b831381d63244d53ad4f8cda48b30811"
              "00"
              "01"
              "01bb02"
              "0b" + hex("example.com"));
    // An IPv4 literal is sent as four raw bytes after type 01; port 53 is 0035.
    EXPECT_EQ(hex(vless::encodeRequest(testUuid, vless::Command::udp, Destination::fromHost("10.0.0.1", 53))),
              "00b831381d63244d53ad4f8cda48b30811"
              "00"
              "02"
              "0035010a000001");
    // "::1" is sent as sixteen bytes after type 03, with port 80 as 0050.
    EXPECT_EQ(hex(vless::encodeRequest(testUuid, vless::Command::tcp, Destination::fromHost("::1", 80))),
              "00b831381d63244d53ad4f8cda48b30811"
              "00"
              "01"
              "005003"
              "00000000000000000000000000000001");
}

TEST(VlessFraming, ResponseHeaderIsSkippedWithItsAddonsAndAnotherVersionIsRefused)
{
    struct Case
    {
        std::string wire;
        std::optional<std::size_t> used;
    };
    // Each case pairs input with the bytes the header takes up: "0000" uses 2, "0003aabbcc" uses 2
    // plus three addon bytes, and nullopt means the header is not complete yet.
    const std::vector<Case> cases = {
        {"", std::nullopt},          {unhex("00"), std::nullopt},       {unhex("0000"), 2},
        {unhex("0000") + "data", 2}, {unhex("0003aabb"), std::nullopt}, {unhex("0003aabbcc") + "data", 5},
    };
    for (const Case &c : cases)
        EXPECT_EQ(vless::decodeResponseHeader(bytes(c.wire)), c.used) << hex(c.wire);
    // A version byte other than 00 throws, including a plain HTTP error reply.
    for (const std::string &bad : {unhex("01"), unhex("0100"), std::string("HTTP/1.1 400")})
        EXPECT_THROW((void)vless::decodeResponseHeader(bytes(bad)), FramingError) << hex(bad);
}

TEST(VlessFraming, DatagramsAreLengthPrefixedAndCutOnesWait)
{
    std::string wire;
    // Each packet is a two-byte big-endian length then the payload, so "hello" takes 2 + 5 = 7
    // bytes and an empty payload takes 0000.
    vless::appendPacket(wire, bytes("hello"));
    vless::appendPacket(wire, {});
    EXPECT_EQ(hex(wire), "0005" + hex("hello") + "0000");
    const auto first = vless::decodePacket(bytes(wire));
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->consumed, 7u);
    EXPECT_EQ(first->payloadSize, 5u);
    const auto second = vless::decodePacket(bytes(wire).subspan(7));
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->payloadSize, 0u);
    // Every prefix shorter than the 7 bytes of the first packet must wait for more instead of
    // failing.
    for (std::size_t n = 0; n < 7; ++n)
        EXPECT_FALSE(vless::decodePacket(bytes(wire).first(n)).has_value()) << n;
    // 65536 bytes do not fit in the two-byte length, whose largest value is 65535.
    EXPECT_THROW(vless::appendPacket(wire, bytes(std::string(65536, 'x'))), FramingError);
}

TEST(TrojanFraming, RequestIsThePasswordHashCommandAndSocksAddress)
{
    // The key is 56 hex characters, which is why the checks below skip 58 characters: the key plus
    // "\r\n".
    EXPECT_EQ(trojan::passwordKey("password"), "d6e16bfcb4fdf471f371c4b67e6f83078a9b59461cefd1ca072852f6");
    const std::string key = trojan::passwordKey("password");
    // Layout: key, CRLF, command byte, address type, length-prefixed name, big-endian port, CRLF.
    EXPECT_EQ(trojan::encodeRequest(key, trojan::Command::connect, Destination::fromHost("example.com", 443)),
              key + "\r\n" + unhex("01030b") + "example.com" + unhex("01bb") + "\r\n");
    // Port 20100 is 4e84, and command 03 asks for UDP.
    EXPECT_EQ(hex(trojan::encodeRequest(key, trojan::Command::udpAssociate, Destination::fromHost("127.0.0.1", 20100))
                      .substr(58)),
              "03017f0000014e840d0a");
    EXPECT_EQ(hex(trojan::encodeRequest(key, trojan::Command::connect, Destination::fromHost("::1", 1)).substr(58)),
              "010400000000000000000000000000000001"
              "0001"
              "0d0a");
}

TEST(TrojanFraming, DatagramsRoundTripAndTheDecoderRefusesBadInput)
{
    // A reply as a real server sent it.
    const std::string reply = unhex("017f0000014e84000e0d0a") + "ECHO:hello-udp";
    // Trailing bytes after one packet must be left alone: consumed covers just the reply.
    const auto packet = trojan::decodePacket(bytes(reply + "next"));
    ASSERT_TRUE(packet.has_value());
    EXPECT_EQ(packet->peer.toString(), "127.0.0.1:20100");
    EXPECT_EQ(packet->consumed, reply.size());
    EXPECT_EQ(reply.substr(packet->payloadOffset, packet->payloadSize), "ECHO:hello-udp");
    // Any cut before the last payload byte gives nullopt, not an error.
    for (std::size_t n = 0; n < reply.size(); ++n)
        EXPECT_FALSE(trojan::decodePacket(bytes(reply).first(n)).has_value()) << n;

    // A domain name and an IPv6 address both round trip through encode and decode.
    for (const Destination &peer :
         {Destination::fromHost("example.com", 53), Destination::fromHost("2001:db8::1", 853)}) {
        std::string wire;
        trojan::appendPacket(wire, peer, bytes("payload"));
        const auto decoded = trojan::decodePacket(bytes(wire));
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(decoded->peer.toString(), peer.toString());
        EXPECT_EQ(wire.substr(decoded->payloadOffset, decoded->payloadSize), "payload");
        EXPECT_EQ(decoded->consumed, wire.size());
    }

    // Refused: an unknown address type 05, a domain of length zero, and "XX" where the CRLF should
    // be.
    for (const std::string &bad : {unhex("05") + "rest", unhex("0300") + "x", unhex("017f0000014e84000e") + "XX"})
        EXPECT_THROW((void)trojan::decodePacket(bytes(bad)), FramingError) << hex(bad);
}

} // namespace
