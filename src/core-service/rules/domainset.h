#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core-service/rules/bytes.h"

// A set of domain names and domain suffixes, kept as the succinct trie that binary rule sets carry,
// so a set of 100,000 names loads without being unpacked and a lookup walks the host's characters
// instead of the entries.
//
// Each entry becomes a key: the pattern reversed (by character, so multi-byte characters keep their
// byte order) with a marker. An exact name "a.com" is "moc.a"; a suffix "a.com" (the name itself and
// its subdomains) is "moc.a" + ROOT; a suffix ".a.com" (subdomains only) is "moc.a." + PREFIX. The
// keys form a trie stored level by level: for each node, one 0 bit per child edge then a 1 bit in
// the label bitmap, the edge labels in the same order, and a bit per node telling whether a key ends
// there. An edge at bitmap position p of node k's block leads to node p + 1 - k; where a node's block
// starts is kept for every fourth node at load and found from there in the bitmap, so moving to a
// child touches a few words.
namespace norvane::coreservice::rules {

class DomainSet
{
public:
    // What the set holds, in the rule-set source form: exact names, and suffixes ("x" matches x and
    // its subdomains, ".x" its subdomains only).
    struct Entries
    {
        std::vector<std::string> domains;
        std::vector<std::string> suffixes;
        bool operator==(const Entries &) const = default;
    };

    DomainSet();

    // legacySuffixes writes a suffix without a leading dot as the exact name plus ".x", the form of
    // version 1 binaries; the matching is the same.
    static DomainSet build(const std::vector<std::string> &domains, const std::vector<std::string> &suffixes,
                           bool legacySuffixes = false);
    // Reads the serialized form of a binary rule set's domain item. Throws RuleSetError.
    static DomainSet read(ByteReader &reader);
    void write(std::string &out) const;

    // host must be lower-case without a trailing dot.
    [[nodiscard]] bool contains(std::string_view host) const;

    // Sorted entries, with version 1's pairs folded back into plain suffixes.
    [[nodiscard]] Entries entries() const;
    [[nodiscard]] bool empty() const;
    [[nodiscard]] std::size_t memoryBytes() const;

    bool operator==(const DomainSet &other) const { return entries() == other.entries(); }

    static constexpr char prefixLabel = '\r';
    static constexpr char rootLabel = '\n';

private:
    struct Data;
    explicit DomainSet(std::shared_ptr<const Data> data);
    std::shared_ptr<const Data> m_data;
};

// Reverses text by UTF-8 character; a byte that does not start a valid character counts as one.
[[nodiscard]] std::string reverseByCharacter(std::string_view text);

} // namespace norvane::coreservice::rules
