/*
 * Wraps OpenSSL for the one-shot building blocks: digests via EVP_Q_digest, HKDF via a KDF context
 * fetched and freed per call, and an MD5-chained password-to-key loop on top of md5(). It also
 * provides random bytes and hex conversion. AesBlock holds one encrypt and one decrypt ECB context
 * with padding off, created in its constructor and freed in its destructor, so each call processes
 * exactly one 16-byte block with the key schedule already loaded.
 */
#include "core-service/crypto/primitives.h"

#include <cstring>
#include <stdexcept>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

namespace norvane::coreservice::crypto {

namespace {

template <std::size_t N> std::array<std::uint8_t, N> digest(const char *name, Bytes data)
{
    std::array<std::uint8_t, N> out{};
    std::size_t size = 0;
    // Checking the reported size against N makes a mismatch between the name and the template size
    // throw instead of returning a partly filled array.
    if (EVP_Q_digest(nullptr, name, nullptr, data.data(), data.size(), out.data(), &size) != 1 || size != N)
        throw CryptoError(std::string(name) + " failed");
    return out;
}

EVP_CIPHER_CTX *blockContext(Bytes key, bool encrypt)
{
    // Only 16- and 32-byte keys are accepted; a 24-byte key throws.
    const char *name = key.size() == 16 ? "AES-128-ECB" : key.size() == 32 ? "AES-256-ECB" : nullptr;
    if (!name)
        throw CryptoError("AES key of the wrong size");
    // The fetched cipher is freed on every path once initialisation has been tried, including when
    // it or the context is null.
    EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    const bool ok = cipher && ctx && EVP_CipherInit_ex2(ctx, cipher, key.data(), nullptr, encrypt ? 1 : 0, nullptr) == 1
        && EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
    EVP_CIPHER_free(cipher);
    if (!ok) {
        EVP_CIPHER_CTX_free(ctx);
        throw CryptoError(std::string(name) + " initialisation failed");
    }
    return ctx;
}

void block(void *ctx, const std::uint8_t *in, std::uint8_t *out)
{
    int len = 0;
    // Writing to a local buffer first lets in and out be the same 16 bytes.
    std::uint8_t result[16];
    if (EVP_CipherUpdate(static_cast<EVP_CIPHER_CTX *>(ctx), result, &len, in, 16) != 1 || len != 16)
        throw CryptoError("AES block operation failed");
    std::memcpy(out, result, 16);
}

} // namespace

std::array<std::uint8_t, 16> md5(Bytes data)
{
    return digest<16>("MD5", data);
}

std::array<std::uint8_t, 20> sha1(Bytes data)
{
    return digest<20>("SHA1", data);
}

std::array<std::uint8_t, 28> sha224(Bytes data)
{
    return digest<28>("SHA224", data);
}

std::array<std::uint8_t, 32> sha256(Bytes data)
{
    return digest<32>("SHA256", data);
}

void hkdfSha1(Bytes key, Bytes salt, std::string_view info, std::span<std::uint8_t> out)
{
    EVP_KDF *kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX *ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
    EVP_KDF_free(kdf);
    if (!ctx)
        throw CryptoError("OpenSSL offers no HKDF");
    // A writable array, since the parameter constructor takes a non-const char pointer; size 0
    // lets OpenSSL take the string's length.
    char digestName[] = "SHA1";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digestName, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t *>(key.data()), key.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t *>(salt.data()), salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char *>(info.data()), info.size()),
        OSSL_PARAM_construct_end()};
    const int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
    EVP_KDF_CTX_free(ctx);
    if (ok != 1)
        throw CryptoError("HKDF failed");
}

std::vector<std::uint8_t> passwordToKey(std::string_view password, std::size_t keySize)
{
    std::vector<std::uint8_t> key;
    std::vector<std::uint8_t> input;
    std::array<std::uint8_t, 16> previous{};
    // For keySize 32: MD5(password), then MD5(first || password), 32 bytes. keySize 24 also takes
    // two rounds and is cut to 24. keySize 0 returns an empty key.
    while (key.size() < keySize) {
        input.clear();
        if (!key.empty())
            input.assign(previous.begin(), previous.end());
        input.insert(input.end(), password.begin(), password.end());
        previous = md5(input);
        key.insert(key.end(), previous.begin(), previous.end());
    }
    key.resize(keySize);
    return key;
}

void randomBytes(std::span<std::uint8_t> out)
{
    // An empty span skips the call entirely.
    if (!out.empty() && RAND_bytes(out.data(), int(out.size())) != 1)
        throw CryptoError("no random bytes available");
}

AesBlock::AesBlock(Bytes key)
    : m_encrypt(blockContext(key, true))
{
    // A constructor that throws runs no destructor, so the encrypt context is freed here before
    // rethrowing.
    try {
        m_decrypt = blockContext(key, false);
    } catch (...) {
        EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX *>(m_encrypt));
        throw;
    }
}

AesBlock::~AesBlock()
{
    EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX *>(m_encrypt));
    EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX *>(m_decrypt));
}

void AesBlock::encrypt(const std::uint8_t *in, std::uint8_t *out)
{
    block(m_encrypt, in, out);
}

void AesBlock::decrypt(const std::uint8_t *in, std::uint8_t *out)
{
    block(m_decrypt, in, out);
}

std::string toHex(Bytes data)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(data.size() * 2);
    for (std::uint8_t b : data) {
        // High nibble first: 0xa5 becomes "a5".
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

std::vector<std::uint8_t> fromHex(std::string_view hex)
{
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        throw std::invalid_argument("not hexadecimal");
    };
    // An odd length is rejected before any parsing; both letter cases are accepted, so "0aFF"
    // gives {0x0a, 0xff}.
    if (hex.size() % 2 != 0)
        throw std::invalid_argument("odd number of hexadecimal digits");
    std::vector<std::uint8_t> out(hex.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = std::uint8_t(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
    return out;
}

} // namespace norvane::coreservice::crypto
