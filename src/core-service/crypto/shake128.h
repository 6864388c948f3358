#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

// SHAKE128 over a seed, read as an endless stream of two-byte big-endian words: VMess masks its chunk
// lengths and draws its padding from it. OpenSSL 3.0 gives an XOF's output only in one piece, so the
// stream comes from libgcrypt, which squeezes it as it goes.
namespace norvane::coreservice::crypto {

class Shake128Stream
{
public:
    explicit Shake128Stream(std::span<const std::uint8_t> seed);
    ~Shake128Stream();
    Shake128Stream(const Shake128Stream &) = delete;
    Shake128Stream &operator=(const Shake128Stream &) = delete;

    [[nodiscard]] std::uint16_t nextWord();

private:
    void refill();

    void *m_handle = nullptr;
    // One rate-sized block of output at a time.
    std::array<std::uint8_t, 168> m_block{};
    std::size_t m_used = 168;
};

} // namespace norvane::coreservice::crypto
