/*
 * Wraps OpenSSL's EVP ciphers as reusable AEAD objects. Each algorithm's cipher is fetched on
 * first use into a function-local static and kept. An Aead creates its seal and open contexts
 * lazily and keeps them. setKey only clears their keyed flags, so the next prepare() reloads the
 * key into the existing context. Every seal() and open() runs in the same order: context(),
 * prepare() with the nonce, then AAD, then data, then the tag. For XChaCha20-Poly1305, prepare()
 * first derives a per-nonce subkey through a third context and then fully re-initialises the inner
 * ChaCha20-Poly1305 context.
 */
#include "core-service/crypto/aead.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <openssl/evp.h>

namespace norvane::coreservice::crypto {

namespace {

// Fetched once: an implicit fetch on every initialisation is a measurable share of a small seal.
const EVP_CIPHER *fetched(const char *name)
{
    // The returned cipher is never freed; cipherOf and chacha20 keep it in function-local statics,
    // so each name is fetched once, or again on the next call if the fetch threw.
    EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    if (!cipher)
        throw CryptoError(std::string("OpenSSL offers no ") + name);
    return cipher; // lives as long as the process
}

const EVP_CIPHER *cipherOf(AeadAlgorithm algorithm)
{
    // Each case has its own static, initialised only when that algorithm is first used, so
    // algorithms never used are never fetched.
    switch (algorithm) {
    case AeadAlgorithm::aes128Gcm: {
        static const EVP_CIPHER *const c = fetched("AES-128-GCM");
        return c;
    }
    case AeadAlgorithm::aes192Gcm: {
        static const EVP_CIPHER *const c = fetched("AES-192-GCM");
        return c;
    }
    case AeadAlgorithm::aes256Gcm: {
        static const EVP_CIPHER *const c = fetched("AES-256-GCM");
        return c;
    }
    case AeadAlgorithm::chacha20Poly1305:
    // XChaCha20-Poly1305 runs on the same inner cipher; prepare() gives it a derived subkey and a
    // 12-byte inner nonce.
    case AeadAlgorithm::xchacha20Poly1305: {
        static const EVP_CIPHER *const c = fetched("ChaCha20-Poly1305");
        return c;
    }
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer.
    throw CryptoError("unknown AEAD algorithm");
}

const EVP_CIPHER *chacha20()
{
    static const EVP_CIPHER *const c = fetched("ChaCha20");
    return c;
}

EVP_CIPHER_CTX *newContext()
{
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (!ctx)
        throw CryptoError("out of memory for a cipher context");
    return ctx;
}

// Little-endian word, ChaCha's byte order: bytes 01 02 03 04 give 0x04030201.
std::uint32_t load32(const std::uint8_t *p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

void store32(std::uint8_t *p, std::uint32_t v)
{
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
    p[2] = std::uint8_t(v >> 16);
    p[3] = std::uint8_t(v >> 24);
}

// HChaCha20 from OpenSSL's ChaCha20. OpenSSL's 16-byte ChaCha20 IV fills state words 12..15 (block
// counter and nonce), so with IV = nonce16 the initial state is exactly HChaCha20's: constants, key,
// nonce16. Its first keystream block is rounds(state) + state; HChaCha20 is words 0..3 and 12..15 of
// rounds(state), so the known state words are subtracted again.
void hchacha20Into(EVP_CIPHER_CTX *ctx, const std::uint8_t *key, const std::uint8_t *nonce16, std::uint8_t *out)
{
    // The state's four constant words; subtracting them from keystream words 0..3 undoes the final
    // addition of the initial state.
    static constexpr std::uint32_t sigma[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
    // All-zero input, so the encryption output is the raw first keystream block.
    std::uint8_t block[64] = {};
    int len = 0;
    if (EVP_EncryptInit_ex2(ctx, chacha20(), key, nonce16, nullptr) != 1
        || EVP_EncryptUpdate(ctx, block, &len, block, sizeof block) != 1 || len != 64)
        throw CryptoError("ChaCha20 failed");
    // Subkey words 0..3; the unsigned subtraction wraps modulo 2^32 as the addition did.
    for (int i = 0; i < 4; ++i)
        store32(out + 4 * i, load32(block + 4 * i) - sigma[i]);
    // Subkey words 4..7: keystream words 12..15 minus their initial values, which are the nonce
    // words because the IV filled words 12..15.
    for (int i = 0; i < 4; ++i)
        store32(out + 16 + 4 * i, load32(block + 48 + 4 * i) - load32(nonce16 + 4 * i));
    // The block holds the subkey, so it is wiped.
    OPENSSL_cleanse(block, sizeof block);
}

} // namespace

// An EVP context plus whether the current key is loaded in it; setKey() clears keyed so prepare()
// reloads the key without reallocating.
struct Aead::Context
{
    EVP_CIPHER_CTX *ctx = newContext();
    bool keyed = false;
    ~Context() { EVP_CIPHER_CTX_free(ctx); }
};

std::size_t aeadKeySize(AeadAlgorithm algorithm)
{
    // 16 bytes for AES-128, 24 for AES-192, and 32 for every other algorithm, both ChaCha variants
    // included.
    return algorithm == AeadAlgorithm::aes128Gcm ? 16 : algorithm == AeadAlgorithm::aes192Gcm ? 24 : 32;
}

std::size_t aeadNonceSize(AeadAlgorithm algorithm)
{
    // 24 = 16 bytes for HChaCha20 plus 8 for the inner nonce.
    return algorithm == AeadAlgorithm::xchacha20Poly1305 ? 24 : 12;
}

Aead::Aead(AeadAlgorithm algorithm, Bytes key)
    : m_algorithm(algorithm)
{
    // m_algorithm is already set by the initialiser list, so setKey() checks the size against it;
    // a wrong size throws before any context exists.
    setKey(key);
}

Aead::~Aead()
{
    // Any of the three may still be null; delete and EVP_CIPHER_CTX_free do nothing with null.
    delete m_seal;
    delete m_open;
    EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX *>(m_hchacha));
    OPENSSL_cleanse(m_key.data(), m_key.size());
}

// Taking the pointers leaves other with nulls, so its destructor frees nothing this object now
// owns.
Aead::Aead(Aead &&other) noexcept
    : m_algorithm(other.m_algorithm)
    , m_key(other.m_key)
    , m_seal(std::exchange(other.m_seal, nullptr))
    , m_open(std::exchange(other.m_open, nullptr))
    , m_hchacha(std::exchange(other.m_hchacha, nullptr))
{
}

Aead &Aead::operator=(Aead &&other) noexcept
{
    // Without this guard, a self-move would free the contexts and then take back the dangling
    // pointers.
    if (this != &other) {
        delete m_seal;
        delete m_open;
        EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX *>(m_hchacha));
        m_algorithm = other.m_algorithm;
        m_key = other.m_key;
        m_seal = std::exchange(other.m_seal, nullptr);
        m_open = std::exchange(other.m_open, nullptr);
        m_hchacha = std::exchange(other.m_hchacha, nullptr);
    }
    return *this;
}

void Aead::setKey(Bytes key)
{
    if (key.size() != aeadKeySize(m_algorithm))
        throw CryptoError("AEAD key of the wrong size");
    // A 16- or 24-byte AES key fills only the front of m_key, and the AES cipher reads only that
    // many bytes.
    std::copy(key.begin(), key.end(), m_key.begin());
    // The contexts are kept. Clearing keyed makes the next prepare() load the new key into them.
    if (m_seal)
        m_seal->keyed = false;
    if (m_open)
        m_open->keyed = false;
}

Aead::Context &Aead::context(bool encrypt)
{
    // A reference to the member pointer, so the new Context is stored in place. Seal and open use
    // separate contexts because the direction is fixed when the key is loaded.
    Context *&slot = encrypt ? m_seal : m_open;
    if (!slot)
        slot = new Context;
    return *slot;
}

void Aead::prepare(Context &c, bool encrypt, Bytes nonce)
{
    if (nonce.size() != aeadNonceSize(m_algorithm))
        throw CryptoError("AEAD nonce of the wrong size");
    const int enc = encrypt ? 1 : 0;
    // The subkey depends on the nonce, so this path re-initialises cipher and key on every call
    // and ignores keyed.
    if (m_algorithm == AeadAlgorithm::xchacha20Poly1305) {
        if (!m_hchacha)
            m_hchacha = newContext();
        std::uint8_t subkey[32];
        hchacha20Into(static_cast<EVP_CIPHER_CTX *>(m_hchacha), m_key.data(), nonce.data(), subkey);
        std::uint8_t inner[12] = {};
        // inner[0..3] stay zero and nonce bytes 16..23 fill inner[4..11].
        std::memcpy(inner + 4, nonce.data() + 16, 8);
        const int ok = EVP_CipherInit_ex2(c.ctx, cipherOf(m_algorithm), subkey, inner, enc, nullptr);
        // The subkey is wiped before the possible throw, so it is cleared whether initialisation
        // succeeded or not.
        OPENSSL_cleanse(subkey, sizeof subkey);
        if (ok != 1)
            throw CryptoError("ChaCha20-Poly1305 initialisation failed");
        return;
    }
    // This runs on first use after construction or setKey(). It loads the cipher and key without
    // an IV, and later calls skip it.
    if (!c.keyed) {
        if (EVP_CipherInit_ex2(c.ctx, cipherOf(m_algorithm), m_key.data(), nullptr, enc, nullptr) != 1)
            throw CryptoError("AEAD initialisation failed");
        c.keyed = true;
    }
    // A null cipher and key keep the loaded key schedule; only the nonce is installed for this
    // message.
    if (EVP_CipherInit_ex2(c.ctx, nullptr, nullptr, nonce.data(), enc, nullptr) != 1)
        throw CryptoError("AEAD nonce setting failed");
}

void Aead::seal(Bytes nonce, Bytes plaintext, std::uint8_t *out, Bytes aad)
{
    Context &c = context(true);
    prepare(c, true, nonce);
    int len = 0;
    // A null output buffer makes this an AAD-only update; empty AAD skips the call.
    if (!aad.empty() && EVP_EncryptUpdate(c.ctx, nullptr, &len, aad.data(), int(aad.size())) != 1)
        throw CryptoError("AEAD seal failed");
    int written = 0;
    if (!plaintext.empty()) {
        if (EVP_EncryptUpdate(c.ctx, out, &written, plaintext.data(), int(plaintext.size())) != 1)
            throw CryptoError("AEAD seal failed");
    }
    // The tag is read only after Final and placed right after the ciphertext: with 100 plaintext
    // bytes it fills out[100..115].
    if (EVP_EncryptFinal_ex(c.ctx, out + written, &len) != 1
        || EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_AEAD_GET_TAG, int(aeadTagSize), out + plaintext.size()) != 1)
        throw CryptoError("AEAD seal failed");
}

bool Aead::open(Bytes nonce, Bytes sealed, std::uint8_t *out, Bytes aad)
{
    // A too-short input reports false like a failed authentication rather than throwing.
    if (sealed.size() < aeadTagSize)
        return false;
    // For example, 116 sealed bytes give 100 bytes of ciphertext.
    const std::size_t size = sealed.size() - aeadTagSize;
    // The tag is copied first: out may overwrite sealed.
    std::uint8_t tag[aeadTagSize];
    std::memcpy(tag, sealed.data() + size, aeadTagSize);
    Context &c = context(false);
    // A wrong nonce size or an OpenSSL initialisation failure still throws CryptoError here; only
    // the later steps turn failure into false.
    prepare(c, false, nonce);
    int len = 0;
    if (!aad.empty() && EVP_DecryptUpdate(c.ctx, nullptr, &len, aad.data(), int(aad.size())) != 1)
        return false;
    int written = 0;
    if (size > 0 && EVP_DecryptUpdate(c.ctx, out, &written, sealed.data(), int(size)) != 1)
        return false;
    // The expected tag must be set before Final, which compares it and returns 1 only on a match.
    if (EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_AEAD_SET_TAG, int(aeadTagSize), tag) != 1)
        return false;
    return EVP_DecryptFinal_ex(c.ctx, out + written, &len) == 1;
}

std::array<std::uint8_t, 32> hchacha20(Bytes key, Bytes nonce16)
{
    if (key.size() != 32 || nonce16.size() != 16)
        throw CryptoError("HChaCha20 needs a 32-byte key and a 16-byte nonce");
    // This uses its own context, freed on both the throwing and the normal path, so it does not
    // touch any Aead's state.
    EVP_CIPHER_CTX *ctx = newContext();
    std::array<std::uint8_t, 32> out{};
    try {
        hchacha20Into(ctx, key.data(), nonce16.data(), out.data());
    } catch (...) {
        EVP_CIPHER_CTX_free(ctx);
        throw;
    }
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

void incrementLittleEndian(std::span<std::uint8_t> counter)
{
    // The carry runs from byte 0 upward and stops at the first byte that does not wrap: {ff, 01}
    // becomes {00, 02}, all-ff wraps to all zeros, and an empty span is left unchanged.
    for (std::uint8_t &byte : counter) {
        if (++byte != 0)
            return;
    }
}

} // namespace norvane::coreservice::crypto
