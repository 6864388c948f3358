#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

// Authenticated encryption for the proxy protocols' framing, over OpenSSL's EVP interface:
// AES-GCM with 128, 192 or 256-bit keys, ChaCha20-Poly1305 (RFC 8439) and XChaCha20-Poly1305, which OpenSSL 3.0
// lacks and which is built here from its ChaCha20 and ChaCha20-Poly1305 (HChaCha20 derives a subkey
// from the first 16 nonce bytes; the remaining 8 form the inner nonce).
//
// Setting a key is the expensive part of an EVP context; a seal or open under a new nonce is cheap. An
// Aead therefore keeps its contexts for its whole life: one object serves one direction of a stream,
// and setKey() re-keys it for the next UDP packet without allocating. Not thread-safe: one object per
// user.
namespace norvane::coreservice::crypto {

using Bytes = std::span<const std::uint8_t>;

// A failure inside OpenSSL itself (out of memory, a missing algorithm), never a failed authentication.
class CryptoError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

enum class AeadAlgorithm { aes128Gcm, aes192Gcm, aes256Gcm, chacha20Poly1305, xchacha20Poly1305 };

inline constexpr std::size_t aeadTagSize = 16;
[[nodiscard]] std::size_t aeadKeySize(AeadAlgorithm algorithm);
// 12 bytes, 24 for XChaCha20-Poly1305.
[[nodiscard]] std::size_t aeadNonceSize(AeadAlgorithm algorithm);

class Aead
{
public:
    // key must be aeadKeySize(algorithm) bytes.
    Aead(AeadAlgorithm algorithm, Bytes key);
    ~Aead();
    Aead(const Aead &) = delete;
    Aead &operator=(const Aead &) = delete;
    Aead(Aead &&other) noexcept;
    Aead &operator=(Aead &&other) noexcept;

    void setKey(Bytes key);
    [[nodiscard]] AeadAlgorithm algorithm() const { return m_algorithm; }

    // Encrypts plaintext into out, which must hold plaintext.size() + aeadTagSize bytes: the
    // ciphertext, then the tag. out may be plaintext's own storage (in place). nonce must be
    // aeadNonceSize() bytes.
    void seal(Bytes nonce, Bytes plaintext, std::uint8_t *out, Bytes aad = {});
    // Decrypts sealed (ciphertext, then tag) into out, which must hold sealed.size() - aeadTagSize
    // bytes and may be sealed's own storage. False when sealed is shorter than a tag or fails
    // authentication; out then holds nothing meaningful.
    [[nodiscard]] bool open(Bytes nonce, Bytes sealed, std::uint8_t *out, Bytes aad = {});

private:
    struct Context;
    Context &context(bool encrypt);
    void prepare(Context &context, bool encrypt, Bytes nonce);

    AeadAlgorithm m_algorithm;
    std::array<std::uint8_t, 32> m_key{};
    Context *m_seal = nullptr;
    Context *m_open = nullptr;
    void *m_hchacha = nullptr; // EVP_CIPHER_CTX for the XChaCha subkeys
};

// HChaCha20(key, nonce16): the 32-byte subkey of XChaCha20.
[[nodiscard]] std::array<std::uint8_t, 32> hchacha20(Bytes key, Bytes nonce16);

// Adds one to a little-endian counter of any width (the nonce schedule of Shadowsocks and VMess).
void incrementLittleEndian(std::span<std::uint8_t> counter);

} // namespace norvane::coreservice::crypto
