/*
 * Builds, serializes, loads and queries the level-order bitmap trie of domain keys, and turns it
 * back into source entries. build reverses and marks each entry, sorts the keys and emits nodes
 * breadth first, so a node's number is its place in that order. read loads the same three arrays
 * and, like build, calls Data::index before anything walks the bitmap, then validate so every edge
 * leads forward. All copies of a DomainSet share one immutable Data through the shared_ptr.
 */
#include "core-service/rules/domainset.h"

#include <algorithm>
#include <array>
#include <bit>
#include <set>
#include <unordered_set>

namespace norvane::coreservice::rules {

namespace {

// Every how many nodes the start of a node's block is kept; the rest are found by skipping that
// many blocks forward in the bitmap, which stays within a word or two.
constexpr std::size_t nodesPerStart = 4;

// Byte length of the UTF-8 character at i, from the lead byte's high bits; a lone byte, a sequence
// cut off by the end of text, or a missing 10xxxxxx continuation all count as 1, so reversal never
// splits or drops bytes.
std::size_t utf8Length(std::string_view text, std::size_t i)
{
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 1;
    if ((lead & 0xE0) == 0xC0)
        length = 2;
    else if ((lead & 0xF0) == 0xE0)
        length = 3;
    else if ((lead & 0xF8) == 0xF0)
        length = 4;
    if (length == 1 || i + length > text.size())
        return 1;
    for (std::size_t k = 1; k < length; ++k) {
        if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
            return 1;
    }
    return length;
}

// Appends bits least-significant first, so bit i lands in word i / 64 at position i % 64, the
// layout Data::bit reads.
class BitWriter
{
public:
    void push(bool bit)
    {
        if (m_size % 64 == 0)
            m_words.push_back(0);
        if (bit)
            m_words.back() |= std::uint64_t(1) << (m_size % 64);
        ++m_size;
    }
    std::vector<std::uint64_t> take() { return std::move(m_words); }

private:
    std::vector<std::uint64_t> m_words;
    std::size_t m_size = 0;
};

// Sets bit i, adding zero words as needed, since build does not know the highest leaf number in
// advance.
void setBit(std::vector<std::uint64_t> &words, std::size_t i)
{
    if (words.size() <= i / 64)
        words.resize(i / 64 + 1, 0);
    words[i / 64] |= std::uint64_t(1) << (i % 64);
}

} // namespace

// Fills out from the back: each character met going forward is copied, bytes in order, just before
// end; 'a' then a two-byte character gives the two bytes at 0 and 1 and 'a' at 2.
std::string reverseByCharacter(std::string_view text)
{
    std::string out(text.size(), '\0');
    std::size_t end = text.size();
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = utf8Length(text, i);
        end -= n;
        std::copy(text.begin() + std::ptrdiff_t(i), text.begin() + std::ptrdiff_t(i + n),
                  out.begin() + std::ptrdiff_t(end));
        i += n;
    }
    return out;
}

struct DomainSet::Data
{
    std::vector<std::uint64_t> leaves;
    std::vector<std::uint64_t> bitmap;
    std::string labels;
    std::size_t bits = 0;              // one past the last 1 of the bitmap
    std::size_t nodes = 0;             // 1 bits: one per node
    std::vector<std::uint32_t> starts; // where the block of every nodesPerStart-th node starts

    // Derives bits, nodes and starts from bitmap; it must run after every build or read. A last
    // nonzero word 3 holding 0x5 gives bits = 192 + 64 - 61 = 195, and trailing zero words are
    // dropped.
    void index()
    {
        bits = 0;
        for (std::size_t w = bitmap.size(); w > 0; --w) {
            if (bitmap[w - 1] != 0) {
                bits = (w - 1) * 64 + 64 - static_cast<std::size_t>(std::countl_zero(bitmap[w - 1]));
                break;
            }
        }
        bitmap.resize((bits + 63) / 64);
        nodes = 0;
        starts.clear();
        starts.push_back(0);
        // Clears the lowest 1 bit each turn; after the 4th, 8th, ... 1 bit, the next position is
        // where node 4, 8, ... begins, so starts[k] is the block start of node k * nodesPerStart.
        for (std::size_t w = 0; w < bitmap.size(); ++w) {
            for (std::uint64_t word = bitmap[w]; word != 0; word &= word - 1) {
                // The 1 bit that ends a node's block: the next node's block starts after it.
                ++nodes;
                if (nodes % nodesPerStart == 0)
                    starts.push_back(static_cast<std::uint32_t>(w * 64 + std::countr_zero(word) + 1));
            }
        }
        starts.shrink_to_fit();
    }

    [[nodiscard]] bool bit(std::size_t i) const { return (bitmap[i / 64] >> (i % 64)) & 1; }

    // node must be below nodes, as the scan has no bound of its own. Node 6 starts from node 4's
    // kept start, passes the 1 bits ending nodes 4 and 5, and returns the position after the
    // second.
    [[nodiscard]] std::size_t blockStart(std::size_t node) const
    {
        std::size_t skip = node % nodesPerStart;
        const std::size_t from = starts[node / nodesPerStart];
        if (skip == 0)
            return from;
        std::size_t word = from / 64;
        std::uint64_t w = bitmap[word] & (~std::uint64_t(0) << (from % 64));
        for (;;) {
            while (w == 0)
                w = bitmap[++word];
            if (--skip == 0)
                return word * 64 + static_cast<std::size_t>(std::countr_zero(w)) + 1;
            w &= w - 1;
        }
    }

    // The 1 bit that ends the block starting at start.
    [[nodiscard]] std::size_t blockEnd(std::size_t start) const
    {
        // Masks off bits below start; each block ends in a 1 bit, so the scan stops within the
        // bitmap.
        std::size_t word = start / 64;
        std::uint64_t w = bitmap[word] & (~std::uint64_t(0) << (start % 64));
        while (w == 0)
            w = bitmap[++word];
        return word * 64 + static_cast<std::size_t>(std::countr_zero(w));
    }

    // Nodes past the end of leaves are not leaves, since write and a file may leave out trailing
    // zero words.
    [[nodiscard]] bool leaf(std::size_t node) const
    {
        return node / 64 < leaves.size() && ((leaves[node / 64] >> (node % 64)) & 1);
    }

    // The node the edge at bitmap position p of node's block leads to: the count of 0 bits up to
    // and including p, which is p + 1 less the node's number (the 1 bits before its block).
    [[nodiscard]] static std::size_t child(std::size_t node, std::size_t p) { return p + 1 - node; }

    // Checks that the bitmap describes a tree: as many labels as edges, one more node than edges,
    // and every edge leading to a node after its parent, so walks always end.
    void validate() const
    {
        if (bits == 0) {
            if (!labels.empty())
                throw RuleSetError("domain set has labels but no nodes");
            return;
        }
        if (bits - nodes != labels.size())
            throw RuleSetError("domain set labels do not match its bitmap");
        if (nodes != labels.size() + 1)
            throw RuleSetError("domain set bitmap is not a tree");
        // node counts the 1 bits seen, the number of the block being read; edge number edges leads
        // to node edges, so it must be greater. A bitmap starting 1 0 has node 1 owning edge 1, a
        // loop onto itself.
        std::size_t node = 0;
        std::size_t edges = 0;
        for (std::size_t i = 0; i < bits; ++i) {
            if (bit(i)) {
                ++node;
            } else {
                ++edges;
                if (edges <= node)
                    throw RuleSetError("domain set bitmap is not a tree");
            }
        }
    }
};

DomainSet::DomainSet()
    : m_data(std::make_shared<Data>())
{
}

DomainSet::DomainSet(std::shared_ptr<const Data> data)
    : m_data(std::move(data))
{
}

// Keys are made once per distinct source string, suffixes first, so a domain spelled like a suffix
// adds nothing: the suffix already matches that name.
DomainSet DomainSet::build(const std::vector<std::string> &domains, const std::vector<std::string> &suffixes,
                           bool legacySuffixes)
{
    std::vector<std::string> keys;
    std::unordered_set<std::string_view> seen;
    keys.reserve(domains.size() + suffixes.size() * (legacySuffixes ? 2 : 1));
    for (const std::string &s : suffixes) {
        if (!seen.insert(s).second)
            continue;
        // ".a.com" becomes "moc.a." + prefixLabel; a plain suffix "a.com" becomes "moc.a" +
        // rootLabel, or with legacySuffixes the exact "moc.a" plus "moc.a." + prefixLabel.
        if (!s.empty() && s.front() == '.') {
            keys.push_back(reverseByCharacter(prefixLabel + s));
        } else if (legacySuffixes) {
            keys.push_back(reverseByCharacter(s));
            keys.push_back(reverseByCharacter(std::string(1, prefixLabel) + "." + s));
        } else {
            keys.push_back(reverseByCharacter(rootLabel + s));
        }
    }
    for (const std::string &d : domains) {
        if (seen.insert(d).second)
            keys.push_back(reverseByCharacter(d));
    }
    // Sorting groups keys by shared prefix and puts markers before name characters, as the label
    // scan in contains expects; unique drops keys two forms produce alike, e.g. ".a.com" and a
    // legacy "a.com".
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());

    auto data = std::make_shared<Data>();
    BitWriter bitmap;
    struct Range
    {
        std::size_t lo, hi, depth;
    };
    // Queue entry number node holds keys [lo, hi) sharing their first depth bytes; children are
    // appended in label order, so their numbers match child().
    std::vector<Range> queue{{0, keys.size(), 0}};
    for (std::size_t node = 0; node < queue.size(); ++node) {
        auto [lo, hi, depth] = queue[node];
        // Keys are unique and sorted, so only the first key in a range can end at this depth.
        if (lo < hi && keys[lo].size() == depth) {
            setBit(data->leaves, node);
            ++lo;
        }
        // Each run of keys with the same byte at depth becomes one edge (label, 0 bit, child
        // range). Keys "ab" and "ac" give bitmap 0 1, 0 0 1, 1 1: root edge 'a', node 1 with 'b'
        // and 'c', then two leaves.
        for (std::size_t j = lo; j < hi;) {
            const char c = keys[j][depth];
            std::size_t k = j;
            while (k < hi && keys[k][depth] == c)
                ++k;
            data->labels.push_back(c);
            bitmap.push(false);
            queue.push_back({j, k, depth + 1});
            j = k;
        }
        bitmap.push(true);
    }
    data->bitmap = bitmap.take();
    data->index();
    return DomainSet(std::move(data));
}

// Word counts are checked against 8 bytes each of remaining input before any resize; validate must
// follow index because walks trust the bitmap's shape.
DomainSet DomainSet::read(ByteReader &reader)
{
    (void)reader.u8(); // reserved
    auto data = std::make_shared<Data>();
    auto words = [&reader](std::vector<std::uint64_t> &out) {
        const std::size_t n = reader.count(reader.uvarint(), 8);
        out.resize(n);
        for (std::size_t i = 0; i < n; ++i)
            out[i] = reader.u64be();
    };
    words(data->leaves);
    words(data->bitmap);
    const std::size_t labelCount = reader.count(reader.uvarint(), 1);
    data->labels = std::string(reader.bytes(labelCount));
    data->index();
    data->validate();
    return DomainSet(std::move(data));
}

// Trailing zero words are left out; leaf and index already treat them as absent.
void DomainSet::write(std::string &out) const
{
    out.push_back('\0'); // reserved
    auto words = [&out](const std::vector<std::uint64_t> &in) {
        std::size_t n = in.size();
        while (n > 0 && in[n - 1] == 0)
            --n;
        putUvarint(out, n);
        for (std::size_t i = 0; i < n; ++i)
            putU64be(out, in[i]);
    };
    words(m_data->leaves);
    words(m_data->bitmap);
    putString(out, m_data->labels);
}

// Empty means a lone root with no key ending there; a set holding only the empty name has a leaf
// root and is not empty.
bool DomainSet::empty() const
{
    return m_data->nodes <= 1 && !m_data->leaf(0);
}

std::size_t DomainSet::memoryBytes() const
{
    const Data &d = *m_data;
    return sizeof(Data) + d.leaves.capacity() * 8 + d.bitmap.capacity() * 8 + d.labels.capacity()
        + d.starts.capacity() * 4;
}

// Walks the reversed host from the root. A prefixLabel edge means a subdomain-only suffix ends
// here with the host going on; a rootLabel edge counts only when the next character is '.', a
// label boundary. With suffix "a.com" and host "b.a.com", after "moc.a" the next character is '.',
// so the leaf rootLabel child matches.
bool DomainSet::contains(std::string_view host) const
{
    const Data &d = *m_data;
    if (d.bits == 0)
        return false;
    std::string reversedStorage;
    std::string_view key;
    // An ASCII host is read backwards in place; byte and character order agree there.
    bool ascii = true;
    for (const char c : host) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
            break;
        }
    }
    if (!ascii) {
        reversedStorage = reverseByCharacter(host);
        key = reversedStorage;
    }
    const std::size_t length = host.size();
    std::size_t node = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < length; ++i) {
        const char c = ascii ? host[length - 1 - i] : key[i];
        const std::size_t end = d.blockEnd(start);
        // A block's labels begin at start - node, the number of 0 bits before it.
        const char *labels = d.labels.data() + (start - node);
        const std::size_t count = end - start;
        // Labels of a block are sorted, and the two markers sort below every character of a name.
        // A crafted file may break that order; the walk then gives a wrong answer but stays in bounds.
        std::size_t found = count;
        // Small blocks are scanned in order, meeting both markers before any name character;
        // larger ones use lower_bound over unsigned bytes, the order std::sort gave the keys.
        if (count <= 16) {
            for (std::size_t j = 0; j < count; ++j) {
                const char label = labels[j];
                if (label == prefixLabel)
                    return true;
                if (label == rootLabel && c == '.' && d.leaf(Data::child(node, start + j)))
                    return true;
                if (label == c) {
                    found = j;
                    break;
                }
            }
        } else {
            const auto *first = reinterpret_cast<const unsigned char *>(labels);
            const auto *last = first + count;
            auto locate = [&](unsigned char wanted) -> std::size_t {
                const auto *at = std::lower_bound(first, last, wanted);
                return at != last && *at == wanted ? std::size_t(at - first) : count;
            };
            if (locate(static_cast<unsigned char>(prefixLabel)) != count)
                return true;
            if (c == '.') {
                const std::size_t root = locate(static_cast<unsigned char>(rootLabel));
                if (root != count && d.leaf(Data::child(node, start + root)))
                    return true;
            }
            found = locate(static_cast<unsigned char>(c));
        }
        if (found == count)
            return false;
        node = Data::child(node, start + found);
        start = d.blockStart(node);
    }
    // The host is used up: an exact key matches, and a marker edge means a suffix whose pattern is
    // the host itself.
    if (d.leaf(node))
        return true;
    const std::size_t end = d.blockEnd(start);
    for (std::size_t p = start; p < end; ++p) {
        const char label = d.labels[p - node];
        if (label == prefixLabel || label == rootLabel)
            return true;
    }
    return false;
}

// Walks the trie depth first, reverses each leaf's path so the marker comes first, then sorts keys
// into exact names and suffixes.
DomainSet::Entries DomainSet::entries() const
{
    const Data &d = *m_data;
    Entries out;
    if (d.bits == 0)
        return out;
    std::vector<std::string> keys;
    // Depth first without recursion: a set read from a file may be very deep.
    struct Frame
    {
        std::size_t node, next, end, depth;
    };
    std::string path;
    std::vector<Frame> stack;
    auto enter = [&](std::size_t node, std::size_t depth) {
        if (d.leaf(node))
            keys.push_back(reverseByCharacter(path));
        const std::size_t start = d.blockStart(node);
        stack.push_back({node, start, d.blockEnd(start), depth});
    };
    enter(0, 0);
    while (!stack.empty()) {
        // f points into stack, so all it gives is read before enter pushes and may move the
        // frames.
        Frame &f = stack.back();
        if (f.next == f.end) {
            stack.pop_back();
            continue;
        }
        const std::size_t p = f.next++;
        path.resize(f.depth);
        path.push_back(d.labels[p - f.node]);
        const std::size_t depth = f.depth + 1;
        enter(Data::child(f.node, p), depth);
    }
    std::set<std::string> domains;
    std::vector<std::string> dotted;
    std::vector<std::string> suffixes;
    // substr(1) strips the marker: key "moc.a." + prefixLabel reverses to prefixLabel + ".a.com"
    // and yields ".a.com".
    for (std::string &k : keys) {
        if (!k.empty() && k.front() == prefixLabel)
            dotted.push_back(k.substr(1));
        else if (!k.empty() && k.front() == rootLabel)
            suffixes.push_back(k.substr(1));
        else
            domains.insert(std::move(k));
    }
    for (std::string &s : dotted) {
        // ".x" beside an exact "x" is how version 1 wrote the suffix "x".
        if (s.size() > 1 && s.front() == '.') {
            if (const auto it = domains.find(s.substr(1)); it != domains.end()) {
                suffixes.push_back(*it);
                domains.erase(it);
                continue;
            }
        }
        suffixes.push_back(std::move(s));
    }
    out.domains.assign(domains.begin(), domains.end());
    // A version 1 pair and a plain suffix for one name both give "a.com", so duplicates are
    // dropped.
    std::sort(suffixes.begin(), suffixes.end());
    suffixes.erase(std::unique(suffixes.begin(), suffixes.end()), suffixes.end());
    out.suffixes = std::move(suffixes);
    return out;
}

} // namespace norvane::coreservice::rules
