// Rule sets in norvane-core: decoding and indexing a 100,000-domain binary set (time and heap)
// against the same names as a plain sorted vector read from a text list, a lookup in each, and the
// route decision per connection with 50 rule sets loaded against 50 hash-set lookups of the same
// names.
#include <malloc.h>

#include <cstdio>
#include <random>
#include <set>
#include <unordered_set>

#include "benchutil.h"
#include "core-service/coreconfig.h"
#include "core-service/router.h"
#include "core-service/rules/binaryformat.h"
#include "core-service/rules/matcher.h"

using namespace norvane::coreservice;

namespace {

// Gives the bytes malloc has handed out and not yet freed (glibc's mallinfo2 uordblks). main
// subtracts one reading from another around a single allocation to get that structure's heap.
std::size_t heapInUse()
{
    return mallinfo2().uordblks;
}

// Names that look like the ones rule sets carry: two or three labels of syllables under common
// top-level domains.
class NameMaker
{
public:
    // The seed fixes the whole sequence. The same seed gives the same sets, probes and connections
    // on every run.
    explicit NameMaker(unsigned seed)
        : m_rng(seed)
    {
    }
    std::string label()
    {
        static const char *syllables[] = {"ba", "co", "de", "fi", "go", "hu", "ka", "li", "mo", "nu", "pa", "qi",
                                          "ra", "so", "tu", "vi", "wa", "xi", "ya", "zo", "an", "en", "in", "on"};
        std::string out;
        // Each label has 2 to 5 syllables, 2 plus a draw of 0 to 3, taken from the 24 two-letter
        // syllables. That makes 4 to 10 letters, as in "kali".
        const int n = 2 + int(m_rng() % 4);
        for (int i = 0; i < n; ++i)
            out += syllables[m_rng() % 24];
        // One label in five gets a number from 0 to 99 appended, so "kali" can become "kali37".
        if (m_rng() % 5 == 0)
            out += std::to_string(m_rng() % 100);
        return out;
    }
    std::string name()
    {
        static const char *tlds[] = {"com", "net", "org", "cn", "io", "co.uk", "com.cn", "de", "jp", "xyz"};
        // A name is a label under one of ten top-level domains. One name in three gets a second
        // label in front, as in "wa.kali37.co.uk".
        std::string out = label() + "." + tlds[m_rng() % 10];
        if (m_rng() % 3 == 0)
            out = label() + "." + out;
        return out;
    }
    // makeSet and hostsFor draw from this same generator, so every draw moves it on. The order of
    // calls in main therefore decides every later name.
    std::mt19937 &rng() { return m_rng; }

private:
    std::mt19937 m_rng;
};

struct NameSet
{
    std::vector<std::string> domains;
    std::vector<std::string> suffixes; // without a leading dot: the name and its subdomains
};

// Draws names until count distinct ones exist. Repeats are dropped and not counted, so the two
// lists add up to exactly count. About 7 names in 10 become suffixes and the rest become exact
// domains.
NameSet makeSet(NameMaker &maker, std::size_t count)
{
    std::set<std::string> seen;
    NameSet set;
    while (seen.size() < count) {
        std::string n = maker.name();
        if (!seen.insert(n).second)
            continue;
        if (maker.rng()() % 10 < 7)
            set.suffixes.push_back(std::move(n));
        else
            set.domains.push_back(std::move(n));
    }
    return set;
}

// Wraps both lists as the domain set of a single rule in a version-2 rule set and encodes it. main
// decodes this string again in the benchmark.
std::string srsOf(const NameSet &set)
{
    rules::RuleSetContent content;
    content.version = 2;
    rules::RuleSpec rule;
    rule.domains = rules::DomainSet::build(set.domains, set.suffixes);
    content.rules.push_back(std::move(rule));
    return rules::encodeBinaryRuleSet(content);
}

// The baseline form: every name in one sorted vector, suffixes marked by a leading '+'.
struct SortedNames
{
    std::vector<std::string> names;

    // Each line becomes one entry. The text main builds ends every line with '\n'. The names are
    // sorted afterwards so that has() can binary-search them.
    static SortedNames fromText(const std::string &text)
    {
        SortedNames s;
        std::size_t start = 0;
        while (start < text.size()) {
            const std::size_t end = text.find('\n', start);
            s.names.emplace_back(text.substr(start, end - start));
            start = end + 1;
        }
        std::sort(s.names.begin(), s.names.end());
        return s;
    }
    [[nodiscard]] bool has(const std::string &key) const { return std::binary_search(names.begin(), names.end(), key); }
    [[nodiscard]] bool contains(const std::string &host) const
    {
        if (has(host))
            return true;
        for (std::size_t dot = 0;; ++dot) {
            if (has("+" + host.substr(dot)))
                return true;
            dot = host.find('.', dot);
            if (dot == std::string::npos)
                return false;
        }
    }
};

struct HashNames
{
    std::unordered_set<std::string> domains;
    std::unordered_set<std::string> suffixes;
    // Walks the host like SortedNames::contains, but it looks up the two hash sets. Each probe
    // builds a std::string key for the lookup.
    [[nodiscard]] bool contains(std::string_view host) const
    {
        if (domains.contains(std::string(host)))
            return true;
        for (std::size_t at = 0;;) {
            if (suffixes.contains(std::string(host.substr(at))))
                return true;
            at = host.find('.', at);
            if (at == std::string_view::npos)
                return false;
            ++at;
        }
    }
};

std::vector<std::string> hostsFor(NameMaker &maker, const std::vector<NameSet> &sets, std::size_t count)
{
    std::vector<std::string> hosts;
    for (std::size_t i = 0; i < count; ++i) {
        const NameSet &set = sets[maker.rng()() % sets.size()];
        switch (maker.rng()() % 4) {
        case 0: hosts.push_back(set.domains[maker.rng()() % set.domains.size()]); break;
        case 1: hosts.push_back("www." + set.suffixes[maker.rng()() % set.suffixes.size()]); break;
        default: hosts.push_back(maker.name()); break; // mostly in no set
        }
    }
    return hosts;
}

} // namespace

int main()
{
    std::vector<bench::Row> rows;
    NameMaker maker(20261217);

    // One set of 100,000 names.
    const NameSet big = makeSet(maker, 100000);
    // Both forms hold the same names. Domains are written bare and suffixes with a leading '+',
    // which is the convention SortedNames::contains expects.
    const std::string file = srsOf(big);
    std::string text;
    for (const std::string &d : big.domains)
        text += d + "\n";
    for (const std::string &s : big.suffixes)
        text += "+" + s + "\n";
    std::fprintf(stderr, "100,000 names: %zu bytes as .srs, %zu bytes as text\n", file.size(), text.size());

    const bench::Paired decode = bench::pairedSeconds(
        9, [&]() { (void)rules::compileRuleSet("big", rules::decodeBinaryRuleSet(file)); },
        [&]() { (void)SortedNames::fromText(text); });
    rows.push_back({"decode and index a 100,000-domain .srs set", bench::fmt(decode.figure * 1000, "ms"),
                    bench::fmt(decode.baseline * 1000, "ms") + " vector", decode.ratio, "—"});

    // Heap is read as the growth in bytes in use across each build. The temporary content from
    // decodeBinaryRuleSet is freed by the time of the second reading, so only what the compiled
    // set keeps is charged to it. The set is also kept alive until that reading.
    malloc_trim(0);
    std::size_t before = heapInUse();
    auto compiled = rules::compileRuleSet("big", rules::decodeBinaryRuleSet(file));
    const std::size_t trieBytes = heapInUse() - before;
    before = heapInUse();
    // The text already existed before the first reading, so only the vector and its strings are
    // counted.
    auto sorted = std::make_unique<SortedNames>(SortedNames::fromText(text));
    const std::size_t vectorBytes = heapInUse() - before;
    rows.push_back({"heap of a 100,000-domain set", bench::fmt(double(trieBytes) / (1 << 20), "MiB", 2),
                    bench::fmt(double(vectorBytes) / (1 << 20), "MiB", 2) + " vector",
                    double(trieBytes) / double(vectorBytes), "—"});

    // One lookup, through the compiled rule (what a connection pays) and in the vector.
    const std::vector<NameSet> one = {big};
    const std::vector<std::string> probes = hostsFor(maker, one, 200000);
    // Passes over all probes, the trie's and the vector's in turns; a lookup's time is a pass's over
    // the number of probes.
    rules::MatchInput input;
    std::size_t hits = 0;
    std::size_t vectorHits = 0;
    const bench::Paired lookup = bench::pairedRuns(
        5,
        [&] {
            hits = 0;
            const auto start = bench::Clock::now();
            for (const std::string &host : probes) {
                input.host = host;
                // A fresh MatchState for each host keeps one probe's match state from carrying
                // into the next. Only input.host changes between probes.
                rules::MatchState state;
                hits += compiled->rules[0].match(input, state);
            }
            return bench::secondsSince(start) / double(probes.size());
        },
        [&] {
            vectorHits = 0;
            const auto start = bench::Clock::now();
            for (const std::string &host : probes)
                vectorHits += sorted->contains(host);
            return bench::secondsSince(start) / double(probes.size());
        });
    const double trieLookup = lookup.figure;
    const double vectorLookup = lookup.baseline;
    // Both structures must match the same number of probes. If they don't, the program exits with
    // 1 before printing the table.
    if (hits != vectorHits) {
        std::fprintf(stderr, "the trie and the vector disagree: %zu and %zu matches\n", hits, vectorHits);
        return 1;
    }
    rows.push_back({"lookup in a 100,000-domain set", bench::fmt(trieLookup * 1e9, "ns"),
                    bench::fmt(vectorLookup * 1e9, "ns") + " vector", lookup.ratio, "—"});
    // Both structures are freed before the 50-set part, so their memory does not stay alongside
    // it.
    compiled.reset();
    sorted.reset();

    // 50 sets of 2,000 names and 40 address blocks each, one route rule per set.
    std::vector<NameSet> sets;
    std::string ruleSets;
    std::string routeRules;
    auto table = std::make_shared<rules::RuleSetTable>();
    std::vector<HashNames> hashed(50);
    for (int i = 0; i < 50; ++i) {
        sets.push_back(makeSet(maker, 2000));
        rules::RuleSetContent content;
        content.version = 2;
        rules::RuleSpec rule;
        rule.domains = rules::DomainSet::build(sets.back().domains, sets.back().suffixes);
        // Set i gets 10.i.0.0/22, 10.i.4.0/22 and so on up to 10.i.156.0/22. Together these cover
        // 10.i.0.0 to 10.i.159.255.
        for (int b = 0; b < 40; ++b)
            rule.ipCidr.add(*Cidr::parse("10." + std::to_string(i) + "." + std::to_string(b * 4) + ".0/22"));
        rule.ipCidr.normalize();
        content.rules.push_back(std::move(rule));
        // The compiled sets go in the same order and under the same tags "set0".."set49" that the
        // config's rule_set entries name.
        table->sets.push_back(rules::compileRuleSet("set" + std::to_string(i), content));
        hashed[std::size_t(i)].domains.insert(sets.back().domains.begin(), sets.back().domains.end());
        hashed[std::size_t(i)].suffixes.insert(sets.back().suffixes.begin(), sets.back().suffixes.end());
        const std::string tag = "set" + std::to_string(i);
        ruleSets += std::string(i ? "," : "") + R"({"tag":")" + tag + R"(","type":"remote","url":"http://rules.test/)"
            + tag + R"(.srs"})";
        // Route rule i sends to outbound out(i % 5). The config declares outbounds out0 to out4.
        routeRules += std::string(i ? "," : "") + R"({"rule_set":")" + tag + R"(","outbound":"out)"
            + std::to_string(i % 5) + R"("})";
    }
    std::string outbounds;
    for (int i = 0; i < 5; ++i)
        outbounds += R"({"type":"direct","tag":"out)" + std::to_string(i) + R"("},)";
    // The loop leaves a trailing comma after each outbound, and the "final" outbound closes the
    // list. "final" is also the route's fallback.
    const CoreConfig config = parseCoreConfig(R"({"outbounds":[)" + outbounds + R"({"type":"direct","tag":"final"}],
        "route":{"rule_set":[)" + ruleSets + R"(],"rules":[)"
                                              + routeRules + R"(],"final":"final"}})");
    auto holder = std::make_shared<rules::RuleSetTableHolder>();
    holder->store(table);
    // The router gets the rule-set table through the holder. The other two services are null.
    const Router router(config, Router::Services{holder, nullptr, nullptr});

    std::vector<ConnectionMetadata> connections;
    for (const std::string &host : hostsFor(maker, sets, 100000)) {
        ConnectionMetadata m;
        m.destination = Destination::fromHost(host, 443);
        m.inboundTag = "mixed-in";
        connections.push_back(std::move(m));
    }
    // 2,000 random connections become IP destinations 10.x.1.1 with x from 0 to 59. When x is
    // below 50 the address falls in set x's first /22, and from 50 to 59 it is in no set. The same
    // index can be drawn twice.
    for (int i = 0; i < 2000; ++i) {
        ConnectionMetadata m;
        m.destination = Destination::fromHost("10." + std::to_string(maker.rng()() % 60) + ".1.1", 443);
        connections[maker.rng()() % connections.size()] = std::move(m);
    }
    // Passes over all connections, the router's and the baseline's in turns; each pass gives the median
    // time of one decision.
    std::size_t routed = 0;
    std::size_t baselineRouted = 0;
    const bench::Paired decision = bench::pairedRuns(
        3,
        [&] {
            // Each decision is timed on its own, and the pass reports the median.
            std::vector<double> decisions;
            decisions.reserve(connections.size());
            routed = 0;
            for (const ConnectionMetadata &c : connections) {
                const auto start = bench::Clock::now();
                const RouteDecision d = router.decide(c, "Rule");
                decisions.push_back(bench::secondsSince(start));
                // A decision counts as matched when it chose any outbound other than "final".
                routed += d.outbound != "final";
            }
            return bench::median(std::move(decisions));
        },
        [&] {
            std::vector<double> baseline;
            baseline.reserve(connections.size());
            baselineRouted = 0;
            for (const ConnectionMetadata &c : connections) {
                const auto start = bench::Clock::now();
                // IP destinations give an empty host, so the baseline never matches them. This
                // makes its count differ from the router's by design.
                std::string host = c.destination.ip ? std::string() : c.destination.host;
                bool found = false;
                // The search stops at the first set that holds the host.
                for (const HashNames &h : hashed) {
                    if (!host.empty() && h.contains(host)) {
                        found = true;
                        break;
                    }
                }
                baseline.push_back(bench::secondsSince(start));
                baselineRouted += found;
            }
            return bench::median(std::move(baseline));
        });
    std::fprintf(stderr, "50 sets: %zu of %zu connections matched a set (%zu by names in the baseline)\n", routed,
                 connections.size(), baselineRouted);
    // The target beside the figure is under 10 µs per decision.
    rows.push_back({"route decision, 50 rule sets loaded (median)", bench::fmt(decision.figure * 1e6, "µs", 2),
                    bench::fmt(decision.baseline * 1e6, "µs", 2) + " hash sets", decision.ratio, "< 10 µs"});
    bench::printTable("Rule sets", rows);
    return 0;
}
