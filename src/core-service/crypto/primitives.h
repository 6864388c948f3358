#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core-service/crypto/aead.h"

// The small cryptographic building blocks the proxy protocols derive their keys and headers from, all
// over OpenSSL: digests, HKDF, OpenSSL's password-to-key derivation, single AES blocks and random
// bytes. Failures inside OpenSSL throw CryptoError.
namespace norvane::coreservice::crypto {

[[nodiscard]] std::array<std::uint8_t, 16> md5(Bytes data);
[[nodiscard]] std::array<std::uint8_t, 20> sha1(Bytes data);
[[nodiscard]] std::array<std::uint8_t, 28> sha224(Bytes data);
[[nodiscard]] std::array<std::uint8_t, 32> sha256(Bytes data);

// HKDF (RFC 5869) with SHA-1, extract and expand: out.size() bytes of key material.
void hkdfSha1(Bytes key, Bytes salt, std::string_view info, std::span<std::uint8_t> out);

// OpenSSL's EVP_BytesToKey with MD5, no salt and one round: MD5(password), then MD5(previous ||
// password), concatenated and cut to keySize bytes. The key of password-based ciphers.
[[nodiscard]] std::vector<std::uint8_t> passwordToKey(std::string_view password, std::size_t keySize);

// Fills out with bytes from OpenSSL's random generator.
void randomBytes(std::span<std::uint8_t> out);

// AES (128 or 256 by key size) on one 16-byte block, without a mode: the block encryption of packet
// headers and identity headers. Keeps its key schedule between calls.
class AesBlock
{
public:
    explicit AesBlock(Bytes key);
    ~AesBlock();
    AesBlock(const AesBlock &) = delete;
    AesBlock &operator=(const AesBlock &) = delete;

    // in and out are 16 bytes and may be the same.
    void encrypt(const std::uint8_t *in, std::uint8_t *out);
    void decrypt(const std::uint8_t *in, std::uint8_t *out);

private:
    void *m_encrypt = nullptr;
    void *m_decrypt = nullptr;
};

// Bytes as lower-case hexadecimal, and back (throws std::invalid_argument on text that is not hex);
// for tests, logs of non-secret values and protocol fields written in hex.
[[nodiscard]] std::string toHex(Bytes data);
[[nodiscard]] std::vector<std::uint8_t> fromHex(std::string_view hex);

} // namespace norvane::coreservice::crypto
