#include "core-service/crypto/shake128.h"

#include <mutex>

#include <gcrypt.h>

#include "core-service/crypto/aead.h"

namespace norvane::coreservice::crypto {

namespace {

void initGcrypt()
{
    static std::once_flag once;
    std::call_once(once, []() {
        if (!gcry_check_version(GCRYPT_VERSION))
            throw CryptoError("libgcrypt version mismatch");
        // Only hashing is done with it: no secure memory for keys is needed.
        gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    });
}

} // namespace

Shake128Stream::Shake128Stream(std::span<const std::uint8_t> seed)
{
    initGcrypt();
    gcry_md_hd_t handle = nullptr;
    if (gcry_md_open(&handle, GCRY_MD_SHAKE128, 0) != 0)
        throw CryptoError("SHAKE128 is not available");
    gcry_md_write(handle, seed.data(), seed.size());
    m_handle = handle;
}

Shake128Stream::~Shake128Stream()
{
    gcry_md_close(static_cast<gcry_md_hd_t>(m_handle));
}

void Shake128Stream::refill()
{
    if (gcry_md_extract(static_cast<gcry_md_hd_t>(m_handle), GCRY_MD_SHAKE128, m_block.data(), m_block.size()) != 0)
        throw CryptoError("SHAKE128 output failed");
    m_used = 0;
}

std::uint16_t Shake128Stream::nextWord()
{
    // The block size is even, so a word never straddles two blocks.
    if (m_used == m_block.size())
        refill();
    const auto word = std::uint16_t((m_block[m_used] << 8) | m_block[m_used + 1]);
    m_used += 2;
    return word;
}

} // namespace norvane::coreservice::crypto
