// The JSON library against Node's JSON on the same realistic configurations: parse, a few edits of
// the kind the profile merge makes, and a compact write. Node (on PATH) is the baseline.
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

#include <QProcess>
#include <QTemporaryDir>

#include "benchutil.h"
#include "util/json.h"

using namespace norvane;

namespace {

// A sing-box configuration of roughly `bytes` bytes: many outbounds with TLS and transport blocks,
// Chinese and emoji tags, a selector and a urltest over all of them, and route rules.
std::string makeConfig(std::size_t bytes)
{
    // A fixed seed keeps the generated text identical from run to run; only the ports draw on it.
    std::mt19937 rng(42);
    const char *regions[] = {"🇭🇰 香港", "🇯🇵 日本", "🇺🇸 美国", "🇸🇬 新加坡", "🇹🇼 台湾", "🇰🇷 韩国"};
    json::array outbounds;
    json::array tags;
    std::size_t approx = 0;
    // The loop stops once the estimate reaches `bytes`, so the last outbound may overshoot. The
    // fixed sections and rules added afterwards make the real text larger still.
    for (int i = 0; approx < bytes; ++i) {
        json::object o;
        // Regions cycle with i % 6 and the number is i itself, so every tag is distinct. For
        // example, i = 7 gives the second region with 7.
        const std::string tag = std::string(regions[i % 6]) + " " + std::to_string(i) + " 专线";
        // The type rotates vmess, trojan, shadowsocks by i % 3.
        o["type"] = (i % 3 == 0) ? "vmess" : (i % 3 == 1 ? "trojan" : "shadowsocks");
        o["tag"] = tag;
        o["server"] = "node" + std::to_string(i) + ".example-provider.net";
        // Ports fall in 443..1442.
        o["server_port"] = 443 + int(rng() % 1000);
        o["uuid"] = "3f1c5e2a-9b7d-4c1e-8a2f-" + std::to_string(100000000000 + i);
        json::object tls;
        tls["enabled"] = true;
        tls["server_name"] = "cdn" + std::to_string(i % 50) + ".example.com";
        tls["insecure"] = false;
        json::object utls;
        utls["enabled"] = true;
        utls["fingerprint"] = "chrome";
        tls["utls"] = std::move(utls);
        o["tls"] = std::move(tls);
        json::object transport;
        transport["type"] = "ws";
        transport["path"] = "/ray" + std::to_string(i);
        json::object headers;
        headers["Host"] = "cdn" + std::to_string(i % 50) + ".example.com";
        transport["headers"] = std::move(headers);
        o["transport"] = std::move(transport);
        // The extra 60 bytes are a rough allowance for the tag's copies in the two group lists and
        // the separators.
        approx += json::toCompact(o).size() + 60;
        tags.push_back(json::value(tag));
        outbounds.push_back(std::move(o));
    }
    json::object selector;
    selector["type"] = "selector";
    selector["tag"] = "节点选择";
    // The selector and urltest each get a full copy of the tag list, so every tag appears three
    // times in the output.
    selector["outbounds"] = tags;
    json::object urltest;
    urltest["type"] = "urltest";
    urltest["tag"] = "自动选择";
    urltest["outbounds"] = tags;
    outbounds.insert(outbounds.begin(), json::value(std::move(urltest)));
    // Inserting urltest and then selector at the front gives the order selector, urltest, members,
    // with direct appended last.
    outbounds.insert(outbounds.begin(), json::value(std::move(selector)));
    json::object direct;
    direct["type"] = "direct";
    direct["tag"] = "direct";
    outbounds.push_back(std::move(direct));

    json::object root;
    root["log"] = json::object{{"level", "info"}, {"timestamp", true}};
    root["dns"] = json::object{{"servers", json::array{json::object{{"tag", "remote"}, {"address", "tls://8.8.8.8"}}}}};
    root["inbounds"] = json::array{
        json::object{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", 2080}}};
    root["outbounds"] = std::move(outbounds);
    json::array rules;
    for (int i = 0; i < 200; ++i)
        rules.push_back(
            json::object{{"domain_suffix", json::array{"site" + std::to_string(i) + ".cn"}}, {"outbound", "direct"}});
    root["route"] = json::object{{"rules", std::move(rules)}, {"final", "节点选择"}};
    return json::toCompact(root);
}

// Parse, the merge's kind of edits, compact write.
std::size_t parseEditWrite(const std::string &text)
{
    json::value v = json::parse(text);
    json::object &root = v.as_object();
    json::array kept;
    // Inbounds whose type is "mixed" are dropped and the others are copied, mirroring the filter
    // in the Node script.
    for (const auto &in : root["inbounds"].as_array())
        if (in.as_object().at("type") != "mixed")
            kept.push_back(in);
    kept.push_back(
        json::object{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", 7890}});
    root["inbounds"] = std::move(kept);
    // makeConfig always writes "log" and "dns" as objects, so these as_object calls find objects
    // on its output.
    root["log"].as_object()["level"] = "warn";
    // emplace_object replaces the value under "experimental" with an empty object and returns a
    // reference to it. operator[] creates the key when it is absent.
    json::object &experimental = root["experimental"].emplace_object();
    experimental["clash_api"] = json::object{{"external_controller", "127.0.0.1:9090"}, {"default_mode", "Rule"}};
    root["dns"].as_object()["strategy"] = "ipv4_only";
    // The size is returned so the write has a result the caller can observe.
    return json::toCompact(v).size();
}

// This script does the same edits as parseEditWrite on the file in argv[2], argv[3] times. It
// prints the median time in seconds: after sorting, index floor(n/2) is the third of 5 runs or the
// second of 3.
const char *kNodeScript = R"JS(
const fs = require('fs');
const text = fs.readFileSync(process.argv[2], 'utf8');
const runs = +process.argv[3];
const times = [];
let size = 0;
for (let i = 0; i < runs; i++) {
  const t0 = process.hrtime.bigint();
  const v = JSON.parse(text);
  v.inbounds = v.inbounds.filter(x => x.type !== 'mixed');
  v.inbounds.push({type: 'mixed', tag: 'mixed-in', listen: '127.0.0.1', listen_port: 7890});
  v.log.level = 'warn';
  v.experimental = {clash_api: {external_controller: '127.0.0.1:9090', default_mode: 'Rule'}};
  v.dns.strategy = 'ipv4_only';
  size = JSON.stringify(v).length;
  times.push(Number(process.hrtime.bigint() - t0) / 1e9);
}
times.sort((a, b) => a - b);
console.log(times[Math.floor(times.length / 2)]);
)JS";

} // namespace

int main()
{
    QTemporaryDir dir;
    const QString script = dir.filePath(QStringLiteral("bench.js"));
    // The script is written once and reused for both sizes. The directory and its files are
    // removed when `dir` goes out of scope.
    std::ofstream(script.toStdString()) << kNodeScript;
    std::vector<bench::Row> rows;
    for (const std::size_t mb : {5, 20}) {
        const std::string text = makeConfig(mb * 1000 * 1000);
        const QString file = dir.filePath(QStringLiteral("config-%1.json").arg(mb));
        // Binary mode writes the bytes unchanged, so Node reads exactly the text being parsed
        // here.
        std::ofstream(file.toStdString(), std::ios::binary) << text;
        // Node runs its share in a process of its own, so the two sides are taken in turns by rounds: in
        // each round the median of `runs` of ours and of `runs` in one Node process, the ratio per round.
        const int runs = mb == 5 ? 5 : 3;
        // Any failed Node round clears this flag. The row then shows "node missing" and a ratio of
        // 0, even if other rounds succeeded.
        bool nodeOk = true;
        // Five rounds; the first lambda is measured as the figure and the second as the baseline.
        const bench::Paired paired = bench::pairedRuns(
            5, [&] { return bench::medianSeconds(runs, [&] { (void)parseEditWrite(text); }); },
            [&] {
                QProcess node;
                node.start(QStringLiteral("node"), {script, file, QString::number(runs)});
                // A timeout after 300 s or a nonzero exit counts as a failure.
                if (node.waitForFinished(300000) && node.exitCode() == 0)
                    return node.readAllStandardOutput().trimmed().toDouble();
                nodeOk = false;
                return 0.0;
            });
        const double ours = paired.figure;
        const double nodeSeconds = nodeOk ? paired.baseline : 0;
        char value[64], base[64];
        std::snprintf(value, sizeof value, "%.1f ms", ours * 1000);
        // When Node is missing, the format has no conversion, so the extra argument goes unused.
        std::snprintf(base, sizeof base, nodeSeconds > 0 ? "%.1f ms (Node)" : "node missing", nodeSeconds * 1000);
        // The label uses whole megabytes of the actual text, so a target of 5 MB that produced
        // about 5.2 million bytes reads "5 MB".
        rows.push_back({"parse+edit+write " + std::to_string(text.size() / 1000000) + " MB config", value, base,
                        nodeSeconds > 0 ? paired.ratio : 0.0, "< 1 (lower)"});
    }
    bench::printTable("JSON library (Boost.JSON) against Node's JSON on the same files", rows);
    return 0;
}
