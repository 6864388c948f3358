#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core-service/crypto/aead.h"

// BLAKE3 in its three modes (hash, keyed hash, key derivation), with output of any length. Shadowsocks
// 2022 derives its session and identity subkeys with derive_key; OpenSSL 3.0 has no BLAKE3. A plain,
// portable implementation: the keys it derives are short, so speed does not matter here.
namespace norvane::coreservice::crypto {

class Blake3
{
public:
    // Hash mode.
    Blake3();
    // Keyed-hash mode; key is 32 bytes.
    [[nodiscard]] static Blake3 keyed(Bytes key);
    // Key-derivation mode for the given context string; update() then takes the key material.
    [[nodiscard]] static Blake3 derivingKey(std::string_view context);

    void update(Bytes data);
    // The first out.size() bytes of the output; finishing does not change the hasher.
    void finalize(std::span<std::uint8_t> out) const;

private:
    using Words = std::array<std::uint32_t, 8>;
    struct Output
    {
        Words inputCv;
        std::array<std::uint32_t, 16> block;
        std::uint64_t counter;
        std::uint32_t blockLen;
        std::uint32_t flags;
        [[nodiscard]] Words chainingValue() const;
    };

    Blake3(const Words &key, std::uint32_t flags);
    void startChunk(std::uint64_t counter);
    [[nodiscard]] Output chunkOutput() const;
    [[nodiscard]] std::size_t chunkLength() const { return 64 * std::size_t(m_blocksCompressed) + m_blockLen; }
    [[nodiscard]] Output parent(const Words &left, const Words &right) const;

    Words m_key;
    std::uint32_t m_flags;
    // The chunk being filled.
    Words m_cv;
    std::uint64_t m_chunkCounter = 0;
    std::array<std::uint8_t, 64> m_block{};
    std::uint32_t m_blockLen = 0;
    std::uint32_t m_blocksCompressed = 0;
    // Chaining values of completed subtrees: 54 levels cover 2^64 bytes.
    std::array<Words, 54> m_stack{};
    std::size_t m_stackSize = 0;
};

// derive_key(context, material) with an output of out.size() bytes.
void blake3DeriveKey(std::string_view context, Bytes material, std::span<std::uint8_t> out);
// The 32-byte hash.
[[nodiscard]] std::array<std::uint8_t, 32> blake3(Bytes data);

} // namespace norvane::coreservice::crypto
