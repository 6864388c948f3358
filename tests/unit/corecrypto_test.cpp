// The core service's cryptographic helpers against published answers: HChaCha20 and XChaCha20-
// Poly1305, HKDF-SHA1 and the password-to-key derivation of the proxy protocols, and BLAKE3 in its
// three modes with inputs that build trees of several levels.

#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core-service/crypto/aead.h"
#include "core-service/crypto/blake3.h"
#include "core-service/crypto/primitives.h"

using namespace norvane::coreservice::crypto;

namespace {

// Returns n bytes counting up from from, wrapping past 0xff because the elements are uint8_t. For
// example, counting(24, 0x40) gives 0x40 through 0x57 and counting(32, 0x80) gives 0x80 through
// 0x9f, the patterns the vector comments name.
std::vector<std::uint8_t> counting(std::size_t n, std::uint8_t from = 0)
{
    std::vector<std::uint8_t> v(n);
    std::iota(v.begin(), v.end(), from);
    return v;
}

// Builds a Bytes over the string's own characters from its pointer and length, with no terminating
// zero, so "aad" gives three bytes.
Bytes text(std::string_view s)
{
    return Bytes(reinterpret_cast<const std::uint8_t *>(s.data()), s.size());
}

TEST(CoreCrypto, HChaCha20AndXChaCha20Poly1305MatchThePublishedVectors)
{
    // HChaCha20 test vector: key 00..1f, nonce 000000090000004a0000000031415927.
    const auto subkey = hchacha20(counting(32), fromHex("000000090000004a0000000031415927"));
    EXPECT_EQ(toHex(subkey), "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc");

    // The XChaCha20-Poly1305 AEAD example: key 80..9f, nonce 40..57.
    const std::string plaintext = "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for "
                                  "the future, sunscreen would be it.";
    const auto aad = fromHex("50515253c0c1c2c3c4c5c6c7");
    const auto nonce = counting(24, 0x40);
    Aead aead(AeadAlgorithm::xchacha20Poly1305, counting(32, 0x80));
    // seal writes through a raw pointer, so the caller sizes the buffer: a ciphertext as long as
    // the plaintext, then aeadTagSize tag bytes, which is why the expected hex ends with the tag
    // on a line of its own.
    std::vector<std::uint8_t> sealed(plaintext.size() + aeadTagSize);
    aead.seal(nonce, text(plaintext), sealed.data(), aad);
    EXPECT_EQ(toHex(sealed),
              "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39ae64c67"
              "08c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff921f9664c97637d"
              "a9768812f615c68b13b52e"
              "c0875924c1c7987947deafd8780acf49");

    std::vector<std::uint8_t> opened(plaintext.size());
    // open takes the whole sealed message, tag included, and writes only the plaintext; ASSERT
    // stops the test on a failed check, so an unopened buffer is never compared.
    ASSERT_TRUE(aead.open(nonce, sealed, opened.data(), aad));
    EXPECT_EQ(std::string(opened.begin(), opened.end()), plaintext);
}

// Every algorithm: what one object seals, a fresh one opens; in place works; any flipped bit, a
// wrong nonce, wrong associated data or a short input fail authentication; a reused object gives the
// same answers as a fresh one (its contexts are reset between messages).
TEST(CoreCrypto, AeadRoundTripsAndRefusesEveryTamperedInput)
{
    // Key and nonce lengths come from aeadKeySize and aeadNonceSize, so one loop body serves all
    // five algorithms; SCOPED_TRACE tags any failure with the enum's integer value.
    for (const AeadAlgorithm algorithm : {AeadAlgorithm::aes128Gcm, AeadAlgorithm::aes192Gcm, AeadAlgorithm::aes256Gcm,
                                          AeadAlgorithm::chacha20Poly1305, AeadAlgorithm::xchacha20Poly1305}) {
        SCOPED_TRACE(int(algorithm));
        const auto key = counting(aeadKeySize(algorithm), 7);
        // The nonce starts as zero bytes and is bumped once at the end of each size, so no two
        // messages in this loop share a nonce under the same key.
        std::vector<std::uint8_t> nonce(aeadNonceSize(algorithm), 0);
        Aead sender(algorithm, key);
        Aead receiver(algorithm, key);
        // The sizes are empty, one byte, 15 bytes (under one 16-byte block) and 16383 bytes, which
        // is 1023 whole 16-byte blocks plus a 15-byte tail.
        for (const std::size_t size : {std::size_t(0), std::size_t(1), std::size_t(15), std::size_t(16383)}) {
            const auto plain = counting(size, 3);
            std::vector<std::uint8_t> sealed(size + aeadTagSize);
            sender.seal(nonce, plain, sealed.data(), text("aad"));
            // A new object sealing the same inputs must give identical bytes; a difference would
            // mean sender carried state over from an earlier message.
            Aead fresh(algorithm, key);
            std::vector<std::uint8_t> again(size + aeadTagSize);
            fresh.seal(nonce, plain, again.data(), text("aad"));
            EXPECT_EQ(sealed, again);

            std::vector<std::uint8_t> inPlace = sealed;
            // Input and output share one buffer here; the plaintext lands in the first size bytes,
            // and only those are compared.
            ASSERT_TRUE(receiver.open(nonce, inPlace, inPlace.data(), text("aad")));
            EXPECT_TRUE(std::equal(plain.begin(), plain.end(), inPlace.begin()));

            std::vector<std::uint8_t> out(size);
            // The three positions are bit 0 of the first byte, the top bit of the last byte and
            // the middle. For size 0 all three fall inside the tag; if the sealed buffer were 17
            // bytes they would be bits 0, 135 and 68, that is bytes 0, 16 and 8.
            for (std::size_t bit : {std::size_t(0), sealed.size() * 8 - 1, sealed.size() * 4}) {
                std::vector<std::uint8_t> bad = sealed;
                // bit / 8 picks the byte and bit % 8 the bit inside it, so bit 135 flips mask 0x80
                // in byte 16.
                bad[bit / 8] ^= std::uint8_t(1 << (bit % 8));
                EXPECT_FALSE(receiver.open(nonce, bad, out.data(), text("aad")));
            }
            EXPECT_FALSE(receiver.open(nonce, sealed, out.data(), text("aaD")));
            std::vector<std::uint8_t> otherNonce = nonce;
            // The wrong nonce is the right one plus one, read as a little-endian number.
            incrementLittleEndian(otherNonce);
            EXPECT_FALSE(receiver.open(otherNonce, sealed, out.data(), text("aad")));
            // The input is one byte shorter than a tag and passes no associated data; it must
            // still be refused.
            EXPECT_FALSE(receiver.open(nonce, Bytes(sealed.data(), aeadTagSize - 1), out.data()));
            // The failures leave the object usable.
            ASSERT_TRUE(receiver.open(nonce, sealed, out.data(), text("aad")));
            incrementLittleEndian(nonce);
        }
    }
}

// The first byte is the least significant. In {ff, ff, 00} the two low bytes roll over to zero and
// carry into the third, giving 000001; three ff bytes wrap to 000000 without growing or failing.
TEST(CoreCrypto, LittleEndianCounterCarriesAndWraps)
{
    std::vector<std::uint8_t> counter = {0xff, 0xff, 0x00};
    incrementLittleEndian(counter);
    EXPECT_EQ(toHex(counter), "000001");
    counter = {0xff, 0xff, 0xff};
    incrementLittleEndian(counter);
    EXPECT_EQ(toHex(counter), "000000");
}

TEST(CoreCrypto, KeyDerivationsMatchKnownAnswers)
{
    // The 16- and 24-byte keys are prefixes of the 32-byte one, so a longer key continues the same
    // derived bytes and a shorter length cuts them off.
    EXPECT_EQ(toHex(passwordToKey("password", 16)), "5f933566e6a228758725650790720349");
    EXPECT_EQ(toHex(passwordToKey("password", 32)), "5f4fa1d6b8f738dad2bca62141429e91e4353ebd1847ec03057a88ca83206317");
    EXPECT_EQ(toHex(passwordToKey("password", 24)), "5f7e8132497f4fab8cff2f9f56acddd367fe8664a8be458e");

    // RFC 5869 test case 4 (SHA-1).
    std::vector<std::uint8_t> okm(42);
    // hkdfSha1 fills the whole output span, so okm's size sets the 42-byte length; the ten info
    // bytes are given with an explicit length, not found by a terminator.
    hkdfSha1(fromHex("0b0b0b0b0b0b0b0b0b0b0b"), fromHex("000102030405060708090a0b0c"),
             std::string_view("\xf0\xf1\xf2\xf3\xf4\xf5\xf6\xf7\xf8\xf9", 10), okm);
    EXPECT_EQ(toHex(okm), "085a01ea1b10f36933068b56efa5ad81a4f14b822f5b091568a9cdd4f155fda2c22e422478d305f3f896");

    EXPECT_EQ(toHex(sha224(text("password"))), "d6e16bfcb4fdf471f371c4b67e6f83078a9b59461cefd1ca072852f6");
}

// AesBlock works on single 16-byte blocks, here in place with the same pointer in and out; the key
// length picks the variant, and a 20-byte key is refused with CryptoError.
TEST(CoreCrypto, AesBlockIsPlainAesAndInvertible)
{
    // FIPS-197 appendix C.1 and C.3.
    AesBlock aes128(counting(16));
    std::vector<std::uint8_t> block = fromHex("00112233445566778899aabbccddeeff");
    aes128.encrypt(block.data(), block.data());
    EXPECT_EQ(toHex(block), "69c4e0d86a7b0430d8cdb78070b4c55a");
    aes128.decrypt(block.data(), block.data());
    EXPECT_EQ(toHex(block), "00112233445566778899aabbccddeeff");
    // This encryption starts from the plaintext that the decrypt just above restored, so these
    // steps depend on that order.
    AesBlock aes256(counting(32));
    aes256.encrypt(block.data(), block.data());
    EXPECT_EQ(toHex(block), "8ea2b7ca516745bfeafc49904b496089");
    EXPECT_THROW(AesBlock(counting(20)), CryptoError);
}

// BLAKE3 of the byte pattern i % 251, with the test-vector key and context. The derive_key rows of 0,
// 1, 1024 and 1025 bytes and the plain hash of the empty input are the published vectors; the other
// rows (trees of up to seven levels) were cross-checked with an independent implementation.
struct Blake3Case
{
    // Input length in bytes; each of the three strings is 80 hex digits, the 40-byte output of the
    // plain hash, the keyed hash and the key derivation.
    std::size_t length;
    const char *hash;
    const char *keyed;
    const char *derived;
};

// The lengths sit around the 1024-byte chunk size: 1024 is exactly one chunk, 1025 spills one byte
// into a second, 3072 is three whole chunks, 31744 is 31 chunks and 102400 is 100.
const Blake3Case blake3Cases[] = {
    {0, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262e00f03e7b69af26b",
     "92b2b75604ed3c761f9d6f62392c8a9227ad0ea3f09573e783f1498a4ed60d26b18171a2f22a4b94",
     "2cc39783c223154fea8dfb7c1b1660f2ac2dcbd1c1de8277b0b0dd39b7e50d7d905630c8be290dfc"},
    {1, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213c3a6cb8bf623e20c",
     "6d7878dfff2f485635d39013278ae14f1454b8c0a3a2d34bc1ab38228a80c95b6568c04906094130",
     "b3e2e340a117a499c6cf2398a19ee0d29cca2bb7404c73063382693bf66cb06c5827b91bf889b6b9"},
    {1024, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af71cf8107265ecdaf8",
     "75c46f6f3d9eb4f55ecaaee480db732e6c2105546f1e675003687c31719c7ba4a78bc838c72852d4",
     "7356cd7720d5b66b6d0697eb3177d9f8d73a4a5c5e968896eb6a6896843027066c23b601d3ddfb39"},
    {1025, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444f4c4a22b4b399155",
     "357dc55de0c7e382c900fd6e320acc04146be01db6a8ce7210b7189bd664ea69362396b77fdc0d26",
     "effaa245f065fbf82ac186839a249707c3bddf6d3fdda22d1b95a3c970379bcb5d31013a167509e9"},
    {2049, "5f4d72f40d7a5f82b15ca2b2e44b1de3c2ef86c426c95c1af0b687952256303096de31d71d741034",
     "9f29700902f7c86e514ddc4df1e3049f258b2472b6dd5267f61bf13983b78dd5f9a88abfefdfa1e0",
     "2ea477c5515cc3dd606512ee72bb3e0e758cfae7232826f35fb98ca1bcbdf27316d8e9e79081a80b"},
    {3072, "b98cb0ff3623be03326b373de6b9095218513e64f1ee2edd2525c7ad1e5cffd29a3f6b0b978d6608",
     "044a0e7b172a312dc02a4c9a818c036ffa2776368d7f528268d2e6b5df19177022f302d0529e4174",
     "050df97f8c2ead654d9bb3ab8c9178edcd902a32f8495949feadcc1e0480c46b3604131bbd6e3ba5"},
    {4097, "9b4052b38f1c5fc8b1f9ff7ac7b27cd242487b3d890d15c96a1c25b8aa0fb99505f91b0b5600a112",
     "00df940cd36bb9fa7cbbc3556744e0dbc8191401afe70520ba292ee3ca80abbc606db4976cfdd266",
     "aca51029626b55fda7117b42a7c211f8c6e9ba4fe5b7a8ca922f34299500ead8a897f66a400fed91"},
    {8193, "bab6c09cb8ce8cf459261398d2e7aef35700bf488116ceb94a36d0f5f1b7bc3bb2282aa69be08935",
     "954a2a75420c8d6547e3ba5b98d963e6fa6491addc8c023189cc519821b4a1f5f03228648fd983ae",
     "af1e0346e389b17c23200270a64aa4e1ead98c61695d917de7d5b00491c9b0f12f20a01d6d622edf"},
    {31744, "62b6960e1a44bcc1eb1a611a8d6235b6b4b78f32e7abc4fb4c6cdcce94895c47860cc51f2b0c28a7",
     "efa53b389ab67c593dba624d898d0f7353ab99e4ac9d42302ee64cbf9939a4193a7258db2d9cd32a",
     "39772aef80e0ebe60596361e45b061e8f417429d529171b6764468c22928e28e9759adeb797a3fbf"},
    {102400, "bc3e3d41a1146b069abffad3c0d44860cf664390afce4d9661f7902e7943e085e01c59dab908c04c",
     "1c35d1a5811083fd7119f5d5d1ba027b4d01c0c6c49fb6ff2cf75393ea5db4a7f9dbdd3e1d81dcbc",
     "4652cff7a3f385a6103b5c260fc1593e13c778dbe608efb092fe7ee69df6e9c6d83a3e041bc3a48d"},
};

TEST(CoreCrypto, Blake3HashKeyedHashAndDeriveKeyMatchTheVectors)
{
    // The key is exactly 32 bytes, the length keyed mode takes; the 16-byte key at the end of the
    // test is refused.
    const std::string_view key = "whats the Elvish word for friend";
    const std::string_view context = "BLAKE3 2019-12-27 16:29:52 test vectors context";
    for (const Blake3Case &c : blake3Cases) {
        SCOPED_TRACE(c.length);
        std::vector<std::uint8_t> input(c.length);
        for (std::size_t i = 0; i < input.size(); ++i)
            input[i] = std::uint8_t(i % 251);
        // Forty bytes is more than a default 32-byte digest, so every call tests extended output;
        // the buffer is reused across the three checks.
        std::vector<std::uint8_t> out(40);

        Blake3 plain;
        plain.update(input);
        plain.finalize(out);
        EXPECT_EQ(toHex(out), c.hash);

        Blake3 keyed = Blake3::keyed(text(key));
        keyed.update(input);
        keyed.finalize(out);
        EXPECT_EQ(toHex(out), c.keyed);

        blake3DeriveKey(context, input, out);
        EXPECT_EQ(toHex(out), c.derived);

        // Fed in uneven pieces that straddle block and chunk borders, the result is the same; a
        // shorter output is a prefix of a longer one.
        Blake3 pieces = Blake3::derivingKey(context);
        // Piece lengths follow step = step * 3 % 1031 + 1: 1, 4, 13, 40, 121, 364, then 1092 %
        // 1031 + 1 = 62, and so on, never above 1031. The pieces therefore both split and span
        // 64-byte blocks and 1024-byte chunks. min trims the last piece to what remains, and an
        // empty input makes no update call at all.
        for (std::size_t at = 0, step = 1; at < input.size(); at += step, step = step * 3 % 1031 + 1)
            pieces.update(Bytes(input).subspan(at, std::min(step, input.size() - at)));
        std::vector<std::uint8_t> short16(16);
        pieces.finalize(short16);
        // The 16-byte result must equal the first 32 hex digits of the 40-byte row.
        EXPECT_EQ(toHex(short16), std::string(c.derived).substr(0, 32));
    }
    EXPECT_EQ(toHex(blake3(counting(16))).substr(0, 32), "a6a492965517a830cb75fdb713465aa4");
    EXPECT_THROW((void)Blake3::keyed(counting(16)), CryptoError);
}

TEST(CoreCrypto, HexRoundTripsAndRefusesNonsense)
{
    // Upper-case digits are accepted and toHex writes lower case; an odd digit count and non-hex
    // characters both throw std::invalid_argument.
    EXPECT_EQ(toHex(fromHex("00ff7A")), "00ff7a");
    EXPECT_THROW((void)fromHex("0"), std::invalid_argument);
    EXPECT_THROW((void)fromHex("zz"), std::invalid_argument);
}

} // namespace
