/*
 * Implements BLAKE3 over a streaming hasher whose mode comes from the key words and flags given to
 * its constructor. update() gathers input into 64-byte blocks inside 1024-byte chunks. It
 * compresses a block only once more input follows, and it folds each completed chunk into a stack
 * of subtree chaining values, merging one level per trailing zero bit of the chunk count.
 * finalize() works on copies: it folds the stack over the open chunk's output node, then squeezes
 * the root node with an increasing output counter. derivingKey() chains two hashers, one over the
 * context string and one over the material.
 */
#include "core-service/crypto/blake3.h"

#include <algorithm>
#include <cstring>

namespace norvane::coreservice::crypto {

namespace {

// Distinct flag bits, ORed together into the last state word of a compression.
constexpr std::uint32_t chunkStart = 1;
constexpr std::uint32_t chunkEnd = 2;
constexpr std::uint32_t parentFlag = 4;
constexpr std::uint32_t root = 8;
constexpr std::uint32_t keyedHash = 16;
constexpr std::uint32_t deriveKeyContext = 32;
constexpr std::uint32_t deriveKeyMaterial = 64;

// 16 blocks of 64 bytes.
constexpr std::size_t chunkLen = 1024;

constexpr std::array<std::uint32_t, 8> iv = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                             0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
// Between rounds, word i of the new message schedule is old word permutation[i].
constexpr std::array<std::size_t, 16> permutation = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};

constexpr std::uint32_t rotr(std::uint32_t x, int n)
{
    // The shifts used are 16, 12, 8 and 7, so n is never 0 and the shift by 32 - n never reaches
    // 32.
    return (x >> n) | (x << (32 - n));
}

void g(std::array<std::uint32_t, 16> &s, int a, int b, int c, int d, std::uint32_t x, std::uint32_t y)
{
    s[a] = s[a] + s[b] + x;
    s[d] = rotr(s[d] ^ s[a], 16);
    s[c] = s[c] + s[d];
    s[b] = rotr(s[b] ^ s[c], 12);
    s[a] = s[a] + s[b] + y;
    s[d] = rotr(s[d] ^ s[a], 8);
    s[c] = s[c] + s[d];
    s[b] = rotr(s[b] ^ s[c], 7);
}

// Four column mixes, then four diagonal mixes, consuming the 16 message words in pairs.
void round(std::array<std::uint32_t, 16> &s, const std::array<std::uint32_t, 16> &m)
{
    g(s, 0, 4, 8, 12, m[0], m[1]);
    g(s, 1, 5, 9, 13, m[2], m[3]);
    g(s, 2, 6, 10, 14, m[4], m[5]);
    g(s, 3, 7, 11, 15, m[6], m[7]);
    g(s, 0, 5, 10, 15, m[8], m[9]);
    g(s, 1, 6, 11, 12, m[10], m[11]);
    g(s, 2, 7, 8, 13, m[12], m[13]);
    g(s, 3, 4, 9, 14, m[14], m[15]);
}

std::array<std::uint32_t, 16> compress(const std::array<std::uint32_t, 8> &cv,
                                       const std::array<std::uint32_t, 16> &blockWords, std::uint64_t counter,
                                       std::uint32_t blockLen, std::uint32_t flags)
{
    // Words 0..7 hold the chaining value, 8..11 the first four IV words, 12..13 the counter's low
    // and high halves, then the block length and the flags.
    std::array<std::uint32_t, 16> s = {cv[0],
                                       cv[1],
                                       cv[2],
                                       cv[3],
                                       cv[4],
                                       cv[5],
                                       cv[6],
                                       cv[7],
                                       iv[0],
                                       iv[1],
                                       iv[2],
                                       iv[3],
                                       std::uint32_t(counter),
                                       std::uint32_t(counter >> 32),
                                       blockLen,
                                       flags};
    std::array<std::uint32_t, 16> m = blockWords;
    // Seven rounds, with the schedule permuted between rounds but not after the last.
    for (int r = 0; r < 7; ++r) {
        round(s, m);
        if (r < 6) {
            std::array<std::uint32_t, 16> permuted;
            for (std::size_t i = 0; i < 16; ++i)
                permuted[i] = m[permutation[i]];
            m = permuted;
        }
    }
    // Words 0..7 become the next chaining value. Words 8..15 are also XORed with the input
    // chaining value, which lets the root compression yield 64 output bytes.
    for (std::size_t i = 0; i < 8; ++i) {
        s[i] ^= s[i + 8];
        s[i + 8] ^= cv[i];
    }
    return s;
}

std::uint32_t load32(const std::uint8_t *p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

std::array<std::uint32_t, 16> wordsOf(const std::array<std::uint8_t, 64> &block)
{
    std::array<std::uint32_t, 16> words;
    for (std::size_t i = 0; i < 16; ++i)
        words[i] = load32(block.data() + 4 * i);
    return words;
}

} // namespace

Blake3::Words Blake3::Output::chainingValue() const
{
    const auto s = compress(inputCv, block, counter, blockLen, flags);
    Words cv;
    std::copy_n(s.begin(), 8, cv.begin());
    return cv;
}

// Hash mode: the IV serves as key words and no mode flag is set.
Blake3::Blake3()
    : Blake3(iv, 0)
{
}

Blake3::Blake3(const Words &key, std::uint32_t flags)
    : m_key(key)
    , m_flags(flags)
{
    startChunk(0);
}

Blake3 Blake3::keyed(Bytes key)
{
    if (key.size() != 32)
        throw CryptoError("BLAKE3 keys are 32 bytes");
    Words words;
    for (std::size_t i = 0; i < 8; ++i)
        words[i] = load32(key.data() + 4 * i);
    return Blake3(words, keyedHash);
}

Blake3 Blake3::derivingKey(std::string_view context)
{
    // The context string is hashed under its own flag to 32 bytes, which become the key words of a
    // second hasher that takes the material.
    Blake3 contextHasher(iv, deriveKeyContext);
    contextHasher.update(Bytes(reinterpret_cast<const std::uint8_t *>(context.data()), context.size()));
    std::array<std::uint8_t, 32> contextKey;
    contextHasher.finalize(contextKey);
    Words words;
    for (std::size_t i = 0; i < 8; ++i)
        words[i] = load32(contextKey.data() + 4 * i);
    return Blake3(words, deriveKeyMaterial);
}

void Blake3::startChunk(std::uint64_t counter)
{
    // Every chunk starts its chaining from the key words, not from the previous chunk.
    m_cv = m_key;
    m_chunkCounter = counter;
    m_block.fill(0);
    m_blockLen = 0;
    m_blocksCompressed = 0;
}

Blake3::Output Blake3::chunkOutput() const
{
    // A chunk whose only block is still open gets start and end flags together; for example, a
    // 40-byte input compresses once with both.
    const std::uint32_t start = m_blocksCompressed == 0 ? chunkStart : 0;
    return Output{m_cv, wordsOf(m_block), m_chunkCounter, m_blockLen, m_flags | start | chunkEnd};
}

Blake3::Output Blake3::parent(const Words &left, const Words &right) const
{
    // A parent node compresses left || right as one 64-byte block, from the key words, with
    // counter 0.
    Output out{m_key, {}, 0, 64, m_flags | parentFlag};
    std::copy(left.begin(), left.end(), out.block.begin());
    std::copy(right.begin(), right.end(), out.block.begin() + 8);
    return out;
}

void Blake3::update(Bytes data)
{
    while (!data.empty()) {
        // Because this test waits for more data, a final chunk of exactly 1024 bytes stays open
        // for finalize(), which must give it the root flag.
        if (chunkLength() == chunkLen) {
            // The chunk is full and more input follows: it is final, fold it into the stack. One merge
            // for every trailing zero bit of the number of chunks completed so far.
            Words cv = chunkOutput().chainingValue();
            // For example, after the chunk with counter 3, total is 4, with two trailing zeros.
            // The stack holds [p01, c2]; c2 merges with c3, then p01 with p23, leaving [p0123].
            std::uint64_t total = m_chunkCounter + 1;
            while ((total & 1) == 0) {
                cv = parent(m_stack[--m_stackSize], cv).chainingValue();
                total >>= 1;
            }
            m_stack[m_stackSize++] = cv;
            startChunk(m_chunkCounter + 1);
        }
        // Within the chunk: a full block is compressed only once more input arrives, since the last
        // block of a chunk carries different flags.
        if (m_blockLen == 64) {
            const std::uint32_t start = m_blocksCompressed == 0 ? chunkStart : 0;
            const auto s = compress(m_cv, wordsOf(m_block), m_chunkCounter, 64, m_flags | start);
            std::copy_n(s.begin(), 8, m_cv.begin());
            ++m_blocksCompressed;
            m_block.fill(0);
            m_blockLen = 0;
        }
        // Partial fills carry over: with 60 bytes buffered and 10 arriving, 4 fill this block, and
        // the next pass compresses it and takes the other 6.
        const std::size_t take = std::min<std::size_t>(64 - m_blockLen, data.size());
        std::memcpy(m_block.data() + m_blockLen, data.data(), take);
        m_blockLen += std::uint32_t(take);
        data = data.subspan(take);
    }
}

void Blake3::finalize(std::span<std::uint8_t> out) const
{
    // Only copies are changed here, so more update() calls may follow a finalize().
    Output node = chunkOutput();
    // The stack folds from the most recent subtree downward. node stays an uncompressed Output so
    // that the root flag can go into its final compression.
    for (std::size_t i = m_stackSize; i > 0; --i)
        node = parent(m_stack[i - 1], node.chainingValue());
    std::uint64_t counter = 0;
    std::size_t done = 0;
    while (done < out.size()) {
        // Each 64-byte piece is the root node compressed again with counters 0, 1, 2 and so on;
        // 100 output bytes take two compressions, the second giving 36 bytes.
        const auto words = compress(node.inputCv, node.block, counter++, node.blockLen, node.flags | root);
        std::uint8_t bytes[64];
        for (std::size_t i = 0; i < 16; ++i) {
            bytes[4 * i] = std::uint8_t(words[i]);
            bytes[4 * i + 1] = std::uint8_t(words[i] >> 8);
            bytes[4 * i + 2] = std::uint8_t(words[i] >> 16);
            bytes[4 * i + 3] = std::uint8_t(words[i] >> 24);
        }
        const std::size_t take = std::min<std::size_t>(64, out.size() - done);
        std::memcpy(out.data() + done, bytes, take);
        done += take;
    }
}

void blake3DeriveKey(std::string_view context, Bytes material, std::span<std::uint8_t> out)
{
    Blake3 hasher = Blake3::derivingKey(context);
    hasher.update(material);
    hasher.finalize(out);
}

std::array<std::uint8_t, 32> blake3(Bytes data)
{
    Blake3 hasher;
    hasher.update(data);
    std::array<std::uint8_t, 32> out;
    hasher.finalize(out);
    return out;
}

} // namespace norvane::coreservice::crypto
