/*
 * Reads and writes the binary rule-set format: "SRS", one version byte, then a zlib-compressed
 * body holding a uvarint rule count and the rules. A plain rule is type byte 0, tagged items
 * closed by finalItem, then an invert byte; a logical rule is type 1, a mode byte, a count of
 * nested rules and an invert byte. Decoding checks the header and version, inflates under a size
 * cap, reads rules recursively up to maxNesting deep and rejects leftover bytes. Encoding writes
 * items in a fixed order, omits empty ones, refuses items the chosen version cannot carry, then
 * compresses.
 */
#include "core-service/rules/binaryformat.h"

#include <zlib.h>

#include <array>

#include "core-service/rules/sourceformat.h"

namespace norvane::coreservice::rules {

namespace ip = boost::asio::ip;

namespace {

constexpr std::string_view magic = "SRS";

// The values are the tags stored in files; changing one makes existing files read differently.
enum Item : std::uint8_t {
    queryTypeItem = 0,
    networkItem = 1,
    domainItem = 2,
    domainKeywordItem = 3,
    domainRegexItem = 4,
    sourceIpCidrItem = 5,
    ipCidrItem = 6,
    sourcePortItem = 7,
    sourcePortRangeItem = 8,
    portItem = 9,
    portRangeItem = 10,
    processNameItem = 11,
    processPathItem = 12,
    packageNameItem = 13,
    wifiSsidItem = 14,
    wifiBssidItem = 15,
    adguardDomainItem = 16,
    processPathRegexItem = 17,
    networkTypeItem = 18,
    networkIsExpensiveItem = 19,
    networkIsConstrainedItem = 20,
    networkInterfaceAddressItem = 21,
    defaultInterfaceAddressItem = 22,
    finalItem = 0xFF,
};

constexpr int maxNesting = 32;

// The first version whose files may carry an item; items not listed date from version 1.
std::uint8_t minimumVersion(std::uint8_t item)
{
    switch (item) {
    case adguardDomainItem: return 2;
    case networkTypeItem:
    case networkIsExpensiveItem:
    case networkIsConstrainedItem: return 3;
    case networkInterfaceAddressItem:
    case defaultInterfaceAddressItem: return 4;
    default: return 1;
    }
}

std::vector<std::string> readStrings(ByteReader &r)
{
    const std::size_t n = r.count(r.uvarint(), 1);
    std::vector<std::string> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        out.push_back(r.string());
    return out;
}

std::vector<std::uint16_t> readUint16s(ByteReader &r)
{
    const std::size_t n = r.count(r.uvarint(), 2);
    std::vector<std::uint16_t> out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = r.u16be();
    return out;
}

// Ranges travel as text and are parsed with parsePortRange; the writer produces "from:to", e.g.
// "1000:2000". Text that does not parse fails the whole rule set.
std::vector<PortRange> readPortRanges(ByteReader &r)
{
    std::vector<PortRange> out;
    for (const std::string &text : readStrings(r)) {
        const auto range = parsePortRange(text);
        if (!range)
            throw RuleSetError("port range \"" + text + "\" is not a port range");
        out.push_back(*range);
    }
    return out;
}

// The length tag picks the family: 4 for IPv4, 16 for IPv6, anything else is an error. The bit
// count is checked against the family, so a 4-byte address with 33 bits is refused.
Cidr readPrefix(ByteReader &r)
{
    const std::uint64_t length = r.uvarint();
    ip::address address;
    if (length == 4) {
        ip::address_v4::bytes_type b{};
        const auto bytes = r.bytes(4);
        std::copy(bytes.begin(), bytes.end(), b.begin());
        address = ip::address_v4(b);
    } else if (length == 16) {
        ip::address_v6::bytes_type b{};
        const auto bytes = r.bytes(16);
        std::copy(bytes.begin(), bytes.end(), b.begin());
        address = ip::address_v6(b);
    } else {
        throw RuleSetError("prefix address of " + std::to_string(length) + " bytes");
    }
    const unsigned bits = r.u8();
    if (bits > (length == 4 ? 32u : 128u))
        throw RuleSetError("prefix length " + std::to_string(bits) + " is too long");
    return Cidr{address, bits};
}

std::vector<Cidr> readPrefixes(ByteReader &r)
{
    const std::size_t n = r.count(r.uvarint(), 6);
    std::vector<Cidr> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        out.push_back(readPrefix(r));
    return out;
}

RuleSpec readRule(ByteReader &r, std::uint8_t version, int depth);

// Items are read until finalItem, in any order; a tag seen twice replaces the earlier value. Tags
// past defaultInterfaceAddressItem are refused, as are tags newer than the file's version.
RuleSpec readDefaultRule(ByteReader &r, std::uint8_t version)
{
    RuleSpec rule;
    for (;;) {
        const std::uint8_t item = r.u8();
        if (item == finalItem)
            break;
        if (item > defaultInterfaceAddressItem)
            throw RuleSetError("unknown rule item " + std::to_string(item));
        if (version < minimumVersion(item))
            throw RuleSetError("rule item " + std::to_string(item) + " is not allowed in a version "
                               + std::to_string(version) + " rule set");
        switch (item) {
        case queryTypeItem: rule.queryType = readUint16s(r); break;
        case networkItem: rule.network = readStrings(r); break;
        case domainItem: rule.domains = DomainSet::read(r); break;
        case domainKeywordItem: rule.domainKeyword = readStrings(r); break;
        case domainRegexItem: rule.domainRegex = readStrings(r); break;
        case sourceIpCidrItem: rule.sourceIpCidr = IpSet::read(r); break;
        case ipCidrItem: rule.ipCidr = IpSet::read(r); break;
        case sourcePortItem: rule.sourcePort = readUint16s(r); break;
        case sourcePortRangeItem: rule.sourcePortRange = readPortRanges(r); break;
        case portItem: rule.port = readUint16s(r); break;
        case portRangeItem: rule.portRange = readPortRanges(r); break;
        case processNameItem: rule.processName = readStrings(r); break;
        case processPathItem: rule.processPath = readStrings(r); break;
        case packageNameItem: rule.packageName = readStrings(r); break;
        case wifiSsidItem: rule.wifiSsid = readStrings(r); break;
        case wifiBssidItem: rule.wifiBssid = readStrings(r); break;
        case adguardDomainItem: rule.adguardDomains = DomainSet::read(r); break;
        case processPathRegexItem: rule.processPathRegex = readStrings(r); break;
        case networkTypeItem: {
            const std::size_t n = r.count(r.uvarint(), 1);
            rule.networkType.resize(n);
            for (std::size_t i = 0; i < n; ++i)
                rule.networkType[i] = r.u8();
            break;
        }
        // These two items carry no payload; their presence alone sets the flag.
        case networkIsExpensiveItem: rule.networkIsExpensive = true; break;
        case networkIsConstrainedItem: rule.networkIsConstrained = true; break;
        // Each entry is one type byte followed by a prefix list; the earlier list is cleared so a
        // repeated item replaces it.
        case networkInterfaceAddressItem: {
            const std::size_t n = r.count(r.uvarint(), 2);
            rule.networkInterfaceAddress.clear();
            for (std::size_t i = 0; i < n; ++i) {
                const std::uint8_t type = r.u8();
                rule.networkInterfaceAddress.emplace_back(type, readPrefixes(r));
            }
            break;
        }
        case defaultInterfaceAddressItem: rule.defaultInterfaceAddress = readPrefixes(r); break;
        default: break;
        }
    }
    // The invert byte follows finalItem; any non-zero value inverts.
    rule.invert = r.u8() != 0;
    return rule;
}

// depth starts at 0 for a top-level rule and grows by one per nesting level, so a rule whose
// nesting reaches 33 is refused before its type byte is read.
RuleSpec readRule(ByteReader &r, std::uint8_t version, int depth)
{
    if (depth > maxNesting)
        throw RuleSetError("rules are nested too deeply");
    const std::uint8_t type = r.u8();
    if (type == 0)
        return readDefaultRule(r, version);
    if (type != 1)
        throw RuleSetError("unknown rule type " + std::to_string(type));
    RuleSpec rule;
    rule.logical = true;
    const std::uint8_t mode = r.u8();
    if (mode > 1)
        throw RuleSetError("unknown logical mode " + std::to_string(mode));
    // Mode 0 means all nested rules must match, 1 means any one of them.
    rule.mode = mode == 0 ? LogicalMode::allOf : LogicalMode::anyOf;
    const std::size_t n = r.count(r.uvarint(), 2);
    for (std::size_t i = 0; i < n; ++i)
        rule.rules.push_back(readRule(r, version, depth + 1));
    rule.invert = r.u8() != 0;
    return rule;
}

// An empty list writes nothing, not even the tag, so the reader leaves the field at its default.
void writeStrings(std::string &out, std::uint8_t item, const std::vector<std::string> &values)
{
    if (values.empty())
        return;
    out.push_back(static_cast<char>(item));
    putUvarint(out, values.size());
    for (const std::string &v : values)
        putString(out, v);
}

void writeUint16s(std::string &out, std::uint8_t item, const std::vector<std::uint16_t> &values)
{
    if (values.empty())
        return;
    out.push_back(static_cast<char>(item));
    putUvarint(out, values.size());
    for (const auto v : values)
        putU16be(out, v);
}

// Example: {from 1000, to 2000} becomes "1000:2000", the form readPortRanges parses back.
void writePortRanges(std::string &out, std::uint8_t item, const std::vector<PortRange> &values)
{
    std::vector<std::string> texts;
    for (const PortRange &r : values)
        texts.push_back(std::to_string(r.from) + ":" + std::to_string(r.to));
    writeStrings(out, item, texts);
}

// Mirrors readPrefix: a count, then for each prefix its length tag (4 or 16), the address bytes
// and one byte of prefix bits.
void writePrefixes(std::string &out, const std::vector<Cidr> &prefixes)
{
    putUvarint(out, prefixes.size());
    for (const Cidr &c : prefixes) {
        if (c.network.is_v4()) {
            putUvarint(out, 4);
            const auto b = c.network.to_v4().to_bytes();
            out.append(reinterpret_cast<const char *>(b.data()), b.size());
        } else {
            putUvarint(out, 16);
            const auto b = c.network.to_v6().to_bytes();
            out.append(reinterpret_cast<const char *>(b.data()), b.size());
        }
        out.push_back(static_cast<char>(c.prefix));
    }
}

// Throws before the item is written, so encoding never yields a file that decoding would refuse
// under the same version.
void requireVersion(std::uint8_t version, std::uint8_t item)
{
    if (version < minimumVersion(item))
        throw RuleSetError("rule item " + std::to_string(item) + " needs a version "
                           + std::to_string(minimumVersion(item)) + " rule set");
}

// The order written differs from tag order (processPathRegex before packageName, Wi-Fi items
// last), which the reader accepts since it takes items in any order.
void writeRule(std::string &out, const RuleSpec &rule, std::uint8_t version)
{
    if (rule.logical) {
        out.push_back('\x01');
        out.push_back(rule.mode == LogicalMode::allOf ? '\x00' : '\x01');
        putUvarint(out, rule.rules.size());
        for (const RuleSpec &r : rule.rules)
            writeRule(out, r, version);
        out.push_back(rule.invert ? '\x01' : '\x00');
        return;
    }
    // Conditions that only route rules understand have no item here, so a rule holding one is
    // refused rather than silently narrowed.
    if (!rule.inbound.empty() || rule.clashMode || !rule.ruleSet.empty() || rule.ipIsPrivate || rule.sourceIpIsPrivate
        || !rule.unevaluated.empty())
        throw RuleSetError("a rule set cannot hold route-only conditions");
    out.push_back('\x00');
    writeUint16s(out, queryTypeItem, rule.queryType);
    writeStrings(out, networkItem, rule.network);
    if (!rule.domains.empty()) {
        out.push_back(static_cast<char>(domainItem));
        const DomainSet::Entries entries = rule.domains.entries();
        // The domain matcher is rebuilt from its entries with a build flag chosen by the target
        // version, not copied as stored.
        DomainSet::build(entries.domains, entries.suffixes, version == 1).write(out);
    }
    writeStrings(out, domainKeywordItem, rule.domainKeyword);
    writeStrings(out, domainRegexItem, rule.domainRegex);
    if (!rule.sourceIpCidr.empty()) {
        out.push_back(static_cast<char>(sourceIpCidrItem));
        rule.sourceIpCidr.write(out);
    }
    if (!rule.ipCidr.empty()) {
        out.push_back(static_cast<char>(ipCidrItem));
        rule.ipCidr.write(out);
    }
    writeUint16s(out, sourcePortItem, rule.sourcePort);
    writePortRanges(out, sourcePortRangeItem, rule.sourcePortRange);
    writeUint16s(out, portItem, rule.port);
    writePortRanges(out, portRangeItem, rule.portRange);
    writeStrings(out, processNameItem, rule.processName);
    writeStrings(out, processPathItem, rule.processPath);
    writeStrings(out, processPathRegexItem, rule.processPathRegex);
    writeStrings(out, packageNameItem, rule.packageName);
    if (!rule.networkType.empty()) {
        requireVersion(version, networkTypeItem);
        out.push_back(static_cast<char>(networkTypeItem));
        putUvarint(out, rule.networkType.size());
        for (const auto t : rule.networkType)
            out.push_back(static_cast<char>(t));
    }
    if (rule.networkIsExpensive) {
        requireVersion(version, networkIsExpensiveItem);
        out.push_back(static_cast<char>(networkIsExpensiveItem));
    }
    if (rule.networkIsConstrained) {
        requireVersion(version, networkIsConstrainedItem);
        out.push_back(static_cast<char>(networkIsConstrainedItem));
    }
    if (!rule.networkInterfaceAddress.empty()) {
        requireVersion(version, networkInterfaceAddressItem);
        out.push_back(static_cast<char>(networkInterfaceAddressItem));
        putUvarint(out, rule.networkInterfaceAddress.size());
        for (const auto &[type, prefixes] : rule.networkInterfaceAddress) {
            out.push_back(static_cast<char>(type));
            writePrefixes(out, prefixes);
        }
    }
    if (!rule.defaultInterfaceAddress.empty()) {
        requireVersion(version, defaultInterfaceAddressItem);
        out.push_back(static_cast<char>(defaultInterfaceAddressItem));
        writePrefixes(out, rule.defaultInterfaceAddress);
    }
    writeStrings(out, wifiSsidItem, rule.wifiSsid);
    writeStrings(out, wifiBssidItem, rule.wifiBssid);
    if (rule.adguardDomains) {
        requireVersion(version, adguardDomainItem);
        out.push_back(static_cast<char>(adguardDomainItem));
        rule.adguardDomains->write(out);
    }
    out.push_back(static_cast<char>(finalItem));
    out.push_back(rule.invert ? '\x01' : '\x00');
}

} // namespace

// Inflates in 64 KiB chunks and checks the limit after each chunk, so output above limit is
// refused without holding more than one extra chunk. Z_BUF_ERROR means input ran out before the
// stream ended. Every exit after inflateInit calls inflateEnd. The message rounds the limit down
// to whole MiB.
std::string inflateZlib(std::string_view data, std::size_t limit)
{
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK)
        throw RuleSetError("cannot start decompression");
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    std::string out;
    std::array<char, 64 * 1024> chunk{};
    int status = Z_OK;
    while (status != Z_STREAM_END) {
        stream.next_out = reinterpret_cast<Bytef *>(chunk.data());
        stream.avail_out = static_cast<uInt>(chunk.size());
        status = inflate(&stream, Z_NO_FLUSH);
        if (status != Z_OK && status != Z_STREAM_END) {
            const std::string reason = stream.msg ? stream.msg : "corrupt data";
            inflateEnd(&stream);
            throw RuleSetError(status == Z_BUF_ERROR ? std::string("compressed data is cut short")
                                                     : "compressed data is invalid: " + reason);
        }
        out.append(chunk.data(), chunk.size() - stream.avail_out);
        if (out.size() > limit) {
            inflateEnd(&stream);
            throw RuleSetError("decompressed data is larger than " + std::to_string(limit / (1024 * 1024)) + " MiB");
        }
    }
    // Bytes left after the end of the zlib stream are an error, not ignored.
    const bool trailing = stream.avail_in != 0;
    inflateEnd(&stream);
    if (trailing)
        throw RuleSetError("data after the compressed stream");
    return out;
}

// The buffer is sized by compressBound, filled at level 9, then shrunk to the size compress2
// reports.
std::string deflateZlib(std::string_view data)
{
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    std::string out(size, '\0');
    if (compress2(reinterpret_cast<Bytef *>(out.data()), &size, reinterpret_cast<const Bytef *>(data.data()),
                  static_cast<uLong>(data.size()), 9)
        != Z_OK)
        throw RuleSetError("cannot compress");
    out.resize(size);
    return out;
}

RuleSetContent decodeBinaryRuleSet(std::string_view file)
{
    // At least four bytes: the three-byte magic and the version byte.
    if (file.size() < 4 || file.substr(0, 3) != magic)
        throw RuleSetError("not a binary rule set (no SRS header)");
    RuleSetContent content;
    content.version = static_cast<std::uint8_t>(file[3]);
    if (content.version < 1 || content.version > maxRuleSetVersion)
        throw RuleSetError("unsupported binary rule-set version " + std::to_string(content.version));
    const std::string body = inflateZlib(file.substr(4), maxInflatedRuleSetSize);
    ByteReader r(body);
    const std::size_t count = r.count(r.uvarint(), 2);
    content.rules.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Errors are prefixed with the top-level rule's position, e.g. "rule 2: unknown rule type
        // 7".
        try {
            content.rules.push_back(readRule(r, content.version, 0));
        } catch (const RuleSetError &e) {
            throw RuleSetError("rule " + std::to_string(i) + ": " + e.what());
        }
    }
    if (!r.atEnd())
        throw RuleSetError("data after the last rule");
    return content;
}

std::string encodeBinaryRuleSet(const RuleSetContent &content)
{
    // The same version range as decoding accepts, so whatever is encoded here can be read back.
    if (content.version < 1 || content.version > maxRuleSetVersion)
        throw RuleSetError("unsupported binary rule-set version " + std::to_string(content.version));
    std::string body;
    putUvarint(body, content.rules.size());
    for (const RuleSpec &rule : content.rules)
        writeRule(body, rule, content.version);
    // The header stays uncompressed; only the body after the version byte is deflated.
    std::string out(magic);
    out.push_back(static_cast<char>(content.version));
    out += deflateZlib(body);
    return out;
}

} // namespace norvane::coreservice::rules
