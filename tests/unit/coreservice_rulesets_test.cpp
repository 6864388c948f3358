// Rule-set formats of norvane-core: the binary form against public files as known answers and
// hand-built vectors for every item, the source form with its errors, round trips between the two,
// and the domain trie against a plain reading of the matching rules.

#include <random>
#include <set>

#include <gtest/gtest.h>

#include "core-service/rules/binaryformat.h"
#include "core-service/rules/domainset.h"
#include "core-service/rules/matcher.h"
#include "core-service/rules/sourceformat.h"

namespace {

using namespace norvane::coreservice;
using namespace norvane::coreservice::rules;

// Turns a string of hex digit pairs into raw bytes, so the test vectors can put spaces between
// their fields for readability.
std::string hex(std::string_view text)
{
    std::string out;
    // The loop runs only while at least two characters remain, so a lone trailing digit is dropped
    // and never read.
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        if (text[i] == ' ') {
            // Stepping back one cancels half of the loop's += 2, so a space advances by one: for
            // "0a ff", i reads "0a" at 0, meets the space at 2, drops to 1, then reads "ff" at 3.
            --i;
            continue;
        }
        // std::stoi in base 16 reads the two digits, and the result is narrowed to one byte.
        out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

// Wraps a decompressed body as a whole file: the three magic letters, one version byte, then the
// body deflated with zlib, which is the layout the decoder checks first.
std::string srsFile(std::uint8_t version, const std::string &body)
{
    return std::string("SRS") + char(version) + deflateZlib(body);
}

// Gives the decoder's error message, or an empty string when the file decodes; exceptions other
// than RuleSetError are not caught and so fail the test.
std::string decodeError(const std::string &file)
{
    try {
        (void)decodeBinaryRuleSet(file);
        return {};
    } catch (const RuleSetError &e) {
        return e.what();
    }
}

// Works like decodeError, but for the JSON source parser.
std::string sourceError(const std::string &text)
{
    try {
        (void)parseRuleSetSource(text);
        return {};
    } catch (const RuleSetError &e) {
        return e.what();
    }
}

// Public files, decompressed bodies: geosite "x.ai" (v1, with the reserved byte of old writers)
// and geoip "kp".
const std::string xaiBody = hex("01 00 02 01 01 0000000000000050 01 0000000000001aaa 06 69612e782e0d ff 00");
const std::string kpBody = hex("01 00 06 01 0000000000000001 04 af2db000 04 af2db3ff ff 00");

TEST(CoreServiceRuleSetBinary, PublicFilesDecodeToTheirKnownContentAndEncodeBackToTheSameBytes)
{
    // Both header versions wrap the same domain body, so each must decode to the same single rule,
    // with the version taken from the header.
    for (const std::uint8_t version : {1, 2}) {
        const RuleSetContent xai = decodeBinaryRuleSet(srsFile(version, xaiBody));
        EXPECT_EQ(xai.version, version);
        ASSERT_EQ(xai.rules.size(), 1u);
        // Entries list exact domains first and suffixes second; this file holds no exact domain
        // and one suffix.
        EXPECT_EQ(xai.rules[0].domains.entries(), (DomainSet::Entries{{}, {"x.ai"}}));
        EXPECT_TRUE(xai.rules[0].domains.contains("x.ai"));
        // The suffix matches the name itself and names below it at a dot, but not a longer label
        // ending in the same letters, and not the parent "ai" on its own.
        EXPECT_TRUE(xai.rules[0].domains.contains("api.x.ai"));
        EXPECT_FALSE(xai.rules[0].domains.contains("xx.ai"));
        EXPECT_FALSE(xai.rules[0].domains.contains("ai"));
    }
    // Our writer puts 0 in the reserved byte; otherwise the version 1 body is the public one.
    const std::string written = inflateZlib(encodeBinaryRuleSet(decodeBinaryRuleSet(srsFile(1, xaiBody))).substr(4),
                                            1 << 20);
    // Index 3 of the body is the reserved byte; after clearing it, the expected body is what the
    // writer emits for version 1.
    std::string expected = xaiBody;
    expected[3] = '\0';
    EXPECT_EQ(written, expected);

    const RuleSetContent kp = decodeBinaryRuleSet(srsFile(1, kpBody));
    ASSERT_EQ(kp.rules.size(), 1u);
    // blocks() gives rule 0's address set as CIDR blocks; the stored range comes back as exactly
    // one /22.
    const auto blocks = kp.rules[0].ipCidr.blocks();
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].network.to_string() + "/" + std::to_string(blocks[0].prefix), "175.45.176.0/22");
    // substr(4) drops the magic and the version byte before inflating, so the decoded content must
    // write back to the exact public body.
    EXPECT_EQ(inflateZlib(encodeBinaryRuleSet(kp).substr(4), 1 << 20), kpBody);
    const std::string file = encodeBinaryRuleSet(kp);
    EXPECT_EQ(file.substr(0, 6), std::string("SRS\x01\x78\xDA", 6)); // zlib at level 9
}

TEST(CoreServiceRuleSetBinary, DomainSetMatchesTheFormatVectorsInBothSuffixEncodings)
{
    const std::vector<std::string> domains = {"example.com", "example.org"};
    const std::vector<std::string> suffixes = {".com.cn", ".org.cn", "sagernet.org"};
    // Both suffix layouts are built from the same lists and must give the same answers and the
    // same entries.
    for (const bool legacy : {true, false}) {
        SCOPED_TRACE(legacy ? "version 1 suffixes" : "root suffixes");
        const DomainSet set = DomainSet::build(domains, suffixes, legacy);
        for (const char *host : {"example.com", "example.org", "example.com.cn", "example.org.cn", "sagernet.org",
                                 "sing-box.sagernet.org"})
            EXPECT_TRUE(set.contains(host)) << host;
        // "a.example.com" fails because example.com is an exact domain rather than a suffix,
        // "com.cn" fails because a leading dot matches only names below it, "xsagernet.org" fails
        // because a dotless suffix must start at a label boundary, and the empty name matches
        // nothing.
        for (const char *host :
             {"example.cn", "com.cn", "org.cn", "xsagernet.org", "a.example.com", "", "org", "sagernet.com"})
            EXPECT_FALSE(set.contains(host)) << host;
        const auto entries = set.entries();
        // Exact domains come back in input order; suffixes are compared as sets because entries()
        // need not return them in the order they were given.
        EXPECT_EQ(entries.domains, domains);
        EXPECT_EQ(std::set<std::string>(entries.suffixes.begin(), entries.suffixes.end()),
                  std::set<std::string>(suffixes.begin(), suffixes.end()));
        // Through the binary form and back.
        std::string bytes;
        // write appends the set's binary form to bytes, which read then parses back.
        set.write(bytes);
        ByteReader reader(bytes);
        const DomainSet read = DomainSet::read(reader);
        // atEnd shows that read consumed exactly what write produced, neither stopping short nor
        // running over.
        EXPECT_TRUE(reader.atEnd());
        EXPECT_EQ(read.entries(), entries);
    }
}

// The rules of a domain set, read plainly: what the trie must agree with.
bool plainMatch(const std::vector<std::string> &domains, const std::vector<std::string> &suffixes,
                const std::string &host)
{
    // An exact domain matches only the whole host.
    if (std::find(domains.begin(), domains.end(), host) != domains.end())
        return true;
    for (const std::string &s : suffixes) {
        // A suffix with a leading dot matches only strictly longer hosts ending in it, so ".cn"
        // takes "a.cn" but not "cn"; a dotless suffix is handled in the branch below.
        if (s.front() == '.') {
            if (host.size() > s.size() && host.ends_with(s))
                return true;
        } else if (host == s
                   || (host.size() > s.size() && host.ends_with(s) && host[host.size() - s.size() - 1] == '.')) {
            // A dotless suffix matches the host itself, or a host whose character just before the
            // suffix is a dot: "sagernet.org" takes "a.sagernet.org" but not "xsagernet.org".
            return true;
        }
    }
    return false;
}

TEST(CoreServiceRuleSetBinary, DomainSetAgreesWithThePlainRulesOnManyRandomNames)
{
    // Enough names for wide nodes (binary search), several rank blocks and select samples, and
    // labels outside ASCII.
    std::mt19937 rng(20261217);
    // The last two labels are non-ASCII and take more than one byte each in UTF-8, so the trie
    // sees bytes above 0x7F.
    const std::vector<std::string> labels = {"a", "b", "cn", "com", "org", "x", "mail", "cdn", "ex-1", "z9", "é", "ü"};
    auto randomName = [&](int maxLabels) {
        std::string name;
        // Each name has between 1 and maxLabels labels, so it is never empty.
        const int n = 1 + int(rng() % unsigned(maxLabels));
        for (int i = 0; i < n; ++i) {
            if (!name.empty())
                name += '.';
            name += labels[rng() % labels.size()];
            // About one label in three gets a random lowercase letter appended, which multiplies
            // the distinct labels beyond the twelve in the list.
            if (rng() % 3 == 0)
                name += char('a' + rng() % 26);
        }
        return name;
    };
    std::vector<std::string> domains;
    std::vector<std::string> suffixes;
    // Each of the 3000 names becomes an exact domain, a dotless suffix or a dot-led suffix, with
    // equal odds.
    for (int i = 0; i < 3000; ++i) {
        const std::string name = randomName(3);
        switch (rng() % 3) {
        case 0: domains.push_back(name); break;
        case 1: suffixes.push_back(name); break;
        default: suffixes.push_back("." + name); break;
        }
    }
    // Only the first occurrence of a string counts, suffixes before domains, as the writer does.
    std::set<std::string> seen(suffixes.begin(), suffixes.end());
    // Domains that repeat a suffix string or an earlier domain are dropped; this filtered list is
    // what plainMatch reads, while the suffixes are passed to it whole.
    std::vector<std::string> effectiveDomains;
    for (const std::string &d : domains) {
        if (seen.insert(d).second)
            effectiveDomains.push_back(d);
    }
    for (const bool legacy : {false, true}) {
        // The set is built from the unfiltered lists, so its own handling of repeated strings is
        // what gets compared with the plain reading.
        const DomainSet set = DomainSet::build(domains, suffixes, legacy);
        std::string bytes;
        set.write(bytes);
        ByteReader reader(bytes);
        const DomainSet read = DomainSet::read(reader);
        int matches = 0;
        for (int i = 0; i < 5000; ++i) {
            // Hosts may have up to five labels, more than any pattern has, so matches below a
            // suffix are common.
            const std::string host = randomName(5);
            const bool expected = plainMatch(effectiveDomains, suffixes, host);
            matches += expected;
            // Both the built set and its copy read back from bytes must agree with the plain rules
            // for every host; ASSERT stops at the first disagreement and prints the host.
            ASSERT_EQ(set.contains(host), expected) << host << (legacy ? " (legacy)" : "");
            ASSERT_EQ(read.contains(host), expected) << host;
        }
        EXPECT_GT(matches, 250); // the sample exercises both answers
    }
}

// Builds a rule set holding every item, in its source form.
std::string everyItemSource(int version)
{
    // The first rule sets every plain item, mixing scalars and lists, an upper-case domain,
    // open-ended port ranges and invert; the second is a logical or that holds a nested, inverted
    // and.
    std::string rules = R"([
      {"query_type":["A","HTTPS",28],"network":"tcp","domain":["Example.com","a.test"],
       "domain_suffix":[".cn","sagernet.org"],"domain_keyword":"ads","domain_regex":["^x[0-9]+\\.y$"],
       "source_ip_cidr":["10.0.0.0/8","192.168.1.7"],"ip_cidr":["2001:db8::/32","1.2.3.0/24","1.2.4.0/24"],
       "source_port":[1,2],"source_port_range":["1000:2000",":99"],"port":443,"port_range":["8000:"],
       "process_name":"curl","process_path":["/usr/bin/curl"],"process_path_regex":"^/opt/",
       "package_name":"com.x","wifi_ssid":"home","wifi_bssid":"00:11:22:33:44:55","invert":true},
      {"type":"logical","mode":"or","rules":[{"domain":"x.test"},
        {"type":"logical","mode":"and","rules":[{"port":[80]},{"network":["udp"]}],"invert":true}]})";
    // Later items are appended only at versions that allow them, so each version yields content
    // that its own writer can carry.
    if (version >= 3)
        rules += R"(,{"network_type":["wifi","other"],"network_is_expensive":true,"network_is_constrained":true})";
    if (version >= 4)
        rules += R"(,{"network_interface_address":{"wifi":["192.168.0.0/16"],"ethernet":["fd00::/8"]},
                     "default_interface_address":["10.1.0.0/16"]})";
    // The rules text is left without its closing bracket until the final concatenation here.
    return R"({"version":)" + std::to_string(version) + R"(,"rules":)" + rules + "]}";
}

TEST(CoreServiceRuleSetBinary, EveryItemRoundTripsThroughBothFormatsAtEachVersion)
{
    for (int version = 1; version <= 4; ++version) {
        SCOPED_TRACE("version " + std::to_string(version));
        const RuleSetContent source = parseRuleSetSource(everyItemSource(version));
        ASSERT_EQ(source.version, version);
        // Encoding and then decoding must give content equal to the parsed source, by
        // RuleSetContent's own equality.
        const RuleSetContent binary = decodeBinaryRuleSet(encodeBinaryRuleSet(source));
        EXPECT_EQ(binary, source);
        // Source JSON produced from the decoded content must parse back to the same content, which
        // closes the loop through both formats.
        const RuleSetContent again = parseRuleSetSource(boost::json::serialize(ruleSetSourceJson(binary)));
        EXPECT_EQ(again, source);
        // Scalars and lists mean the same.
        EXPECT_EQ(source.rules[0].network, std::vector<std::string>{"tcp"});
        EXPECT_EQ(source.rules[0].port, std::vector<std::uint16_t>{443});
        // Record type names become their numbers: "A" is 1 and "HTTPS" 65, while the number 28
        // passes through unchanged.
        EXPECT_EQ(source.rules[0].queryType, (std::vector<std::uint16_t>{1, 65, 28}));
        // ":99" has no start, which reads as 0, giving the range 0 to 99.
        EXPECT_EQ(source.rules[0].sourcePortRange, (std::vector<PortRange>{{1000, 2000}, {0, 99}}));
        EXPECT_TRUE(source.rules[0].domains.contains("example.com")); // patterns are lower-cased
        EXPECT_TRUE(source.rules[0].ipCidr.contains(boost::asio::ip::make_address("1.2.4.200")));
    }
}

TEST(CoreServiceRuleSetBinary, RefusesWhatItCannotReadNamingTheProblem)
{
    const std::string okRule = hex("01 00 01 01 03 746370 ff 00"); // network ["tcp"]
    // Each case pairs a file with a substring that the error message must contain.
    struct Case
    {
        const char *name;
        std::string file;
        const char *expected;
    };
    // Each body is built to break exactly one check, from the header and the compressed stream
    // down to single items, counts and nesting.
    const std::vector<Case> cases = {
        {"no magic", "XYZ\x01", "no SRS header"},
        {"too short", "SR", "no SRS header"},
        {"version 0", srsFile(0, okRule), "version 0"},
        {"version 5", srsFile(5, okRule), "version 5"},
        {"not zlib", std::string("SRS\x01") + "garbage", "compressed data is invalid"},
        {"cut short zlib", srsFile(1, okRule).substr(0, 10), "cut short"},
        {"unknown item", srsFile(1, hex("01 00 17 ff 00")), "unknown rule item 23"},
        {"unknown rule type", srsFile(1, hex("01 02 00")), "unknown rule type 2"},
        {"unknown logical mode", srsFile(1, hex("01 01 02 00 00")), "unknown logical mode 2"},
        {"AdGuard item in version 1", srsFile(1, hex("01 00 10 00 00 01 0000000000000001 00 ff 00")),
         "not allowed in a version 1"},
        {"network type in version 2", srsFile(2, hex("01 00 12 01 00 ff 00")), "not allowed in a version 2"},
        {"interface address in version 3", srsFile(3, hex("01 00 16 00 ff 00")), "not allowed in a version 3"},
        {"rule count beyond the data", srsFile(1, hex("ff ff 03")), "larger than the data"},
        {"string beyond the data", srsFile(1, hex("01 00 01 01 09 746370")), "larger than the data"},
        {"missing end of rule", srsFile(1, hex("01 00 01 01 03 746370")), "unexpected end"},
        {"data after the last rule", srsFile(1, okRule + "x"), "data after the last rule"},
        {"address set version", srsFile(1, hex("01 00 06 02 0000000000000000 ff 00")), "address set version 2"},
        {"address of 5 bytes", srsFile(1, hex("01 00 06 01 0000000000000001 05 0102030405 04 01020304 ff 00")),
         "5 bytes"},
        {"range mixing families",
         srsFile(1, hex("01 00 06 01 0000000000000001 04 01020304 10 00000000000000000000000000000001 ff 00")),
         "mixes IPv4 and IPv6"},
        {"range ending before its start", srsFile(1, hex("01 00 06 01 0000000000000001 04 01020305 04 01020304 ff 00")),
         "ends before it starts"},
        {"domain labels not matching the bitmap", srsFile(1, hex("01 00 02 00 00 01 0000000000000002 02 6961 ff 00")),
         "labels do not match"},
        {"domain bitmap that is not a tree", srsFile(1, hex("01 00 02 00 00 01 0000000000000005 01 61 ff 00")),
         "not a tree"},
        {"port range text", srsFile(1, hex("01 00 0a 01 03 313a78 ff 00")), "is not a port range"},
        {"nesting too deep", srsFile(1, "\x01" + std::string(200, '\x01')), "nested too deeply"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string error = decodeError(c.file);
        // A substring check leaves the rest of the message free to change.
        EXPECT_NE(error.find(c.expected), std::string::npos) << error;
    }
    // The same valid rule inside a proper file is accepted, so each failure above comes from its
    // one broken part.
    EXPECT_EQ(decodeError(srsFile(1, okRule)), "");

    // A body far larger than any rule set is refused while it is inflated.
    const std::string bomb = std::string("SRS\x01") + deflateZlib(std::string(maxInflatedRuleSetSize + 1, '\0'));
    EXPECT_NE(decodeError(bomb).find("larger than"), std::string::npos);

    // The writer refuses items its version cannot carry.
    RuleSetContent v2 = parseRuleSetSource(everyItemSource(3));
    // Content parsed at version 3 holds network type items; labelled version 2, it asks the
    // encoder to write items that version cannot hold, and the encoder must throw.
    v2.version = 2;
    EXPECT_THROW((void)encodeBinaryRuleSet(v2), RuleSetError);
}

TEST(CoreServiceRuleSetSource, RefusesWhatIsNotTheFormatNamingTheRuleAndKey)
{
    struct Case
    {
        const char *name;
        std::string text;
        const char *expected; // empty: accepted
    };
    // An empty expected text marks input that must be accepted: empty rules, a missing rules key
    // and a leading UTF-8 byte-order mark; version 0 is reported as missing.
    const std::vector<Case> cases = {
        {"minimal", R"({"version":1,"rules":[]})", ""},
        {"no rules key", R"({"version":2})", ""},
        {"byte-order mark", "\xEF\xBB\xBF{\"version\":3,\"rules\":[{\"domain\":\"a\"}]}", ""},
        {"not JSON", "{", "invalid JSON"},
        {"not an object", "[]", "must be a JSON object"},
        {"missing version", R"({"rules":[]})", "missing rule-set version"},
        {"version 0", R"({"version":0,"rules":[]})", "missing rule-set version"},
        {"version 5", R"({"version":5,"rules":[]})", "unknown rule-set version 5"},
        {"unknown top key", R"({"version":1,"rule":[]})", "unknown key \"rule\""},
        {"unknown rule key", R"({"version":1,"rules":[{"domian":"a"}]})", "rules[0]: unknown key \"domian\""},
        {"route-only key", R"({"version":1,"rules":[{"outbound":"x"}]})", "unknown key \"outbound\""},
        {"rule not an object", R"({"version":1,"rules":[1]})", "rules[0] must be an object"},
        {"empty domain", R"({"version":1,"rules":[{"domain":[""]}]})", "domain holds an empty name"},
        {"port out of range", R"({"version":1,"rules":[{"port":70000}]})", "port 70000 is out of range"},
        {"port of wrong type", R"({"version":1,"rules":[{"port":"80"}]})", "port must hold only integers"},
        {"bad port range", R"({"version":1,"rules":[{"port_range":"80"}]})", "\"80\" is not a port range"},
        {"bad CIDR", R"({"version":1,"rules":[{"ip_cidr":"1.2.3.0/40"}]})", "is not an address block"},
        {"bad regex", R"({"version":1,"rules":[{"domain_regex":"(a"}]})", "\"(a\" is not a valid expression"},
        {"bad query type", R"({"version":1,"rules":[{"query_type":"BOGUS"}]})", "not a DNS record type"},
        {"bad network", R"({"version":1,"rules":[{"network":"icmp"}]})", "neither \"tcp\" nor \"udp\""},
        {"bad network type", R"({"version":3,"rules":[{"network_type":"satellite"}]})", "is not one of"},
        {"unknown rule type", R"({"version":1,"rules":[{"type":"fancy"}]})", "unknown rule type \"fancy\""},
        {"logical without mode", R"({"version":1,"rules":[{"type":"logical","rules":[{"port":1}]}]})", "needs mode"},
        {"logical without rules", R"({"version":1,"rules":[{"type":"logical","mode":"and","rules":[]}]})",
         "needs a list of rules"},
        {"error inside a logical rule",
         R"({"version":1,"rules":[{"type":"logical","mode":"or","rules":[{"port":1},{"port":-1}]}]})",
         "rules[0].rules[1]: port -1 is out of range"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string error = sourceError(c.text);
        // Accepted cases must give no error at all; refused ones must contain the expected text,
        // which for nested rules includes the path such as rules[0].rules[1].
        if (std::string_view(c.expected).empty())
            EXPECT_EQ(error, "");
        else
            EXPECT_NE(error.find(c.expected), std::string::npos) << error;
    }
}

TEST(CoreServiceRuleSetSource, ReportsTheFieldsThatNeverMatchHereOncePerKey)
{
    const RuleSetContent content = parseRuleSetSource(everyItemSource(4));
    // Keys are collected once each across all rules by a linear search, then sorted, so the
    // comparison ignores both the rule order and the order unavailableKeys gives.
    std::vector<std::string> keys;
    for (const RuleSpec &rule : content.rules) {
        for (const std::string &k : unavailableKeys(rule)) {
            if (std::find(keys.begin(), keys.end(), k) == keys.end())
                keys.push_back(k);
        }
    }
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"default_interface_address", "network_interface_address",
                                        "network_is_constrained", "network_is_expensive", "network_type",
                                        "package_name", "query_type", "wifi_bssid", "wifi_ssid"}));
}

} // namespace
