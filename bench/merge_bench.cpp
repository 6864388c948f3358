// The profile merge on a subscription of about 10 MB against Node doing the same: JSON.parse, the
// merge's edits and JSON.stringify, on the same file in the same run.
#include <cstdio>
#include <fstream>

#include <QProcess>
#include <QTemporaryDir>

#include "benchutil.h"
#include "merge_profile.h"
#include "services/profilemerge.h"

using namespace norvane;

namespace {

// The settings of a typical desktop user: port on, TUN on, Clash API with a mode, a log level and
// an IPv4-only DNS strategy, so every step of the merge does work.
SingboxConfig busySettings()
{
    SingboxConfig s = SingboxConfig::defaults();
    s.portEnabled = true;
    s.tun = TunConfig{true};
    s.externalController = true;
    s.mode = Mode::rule;
    s.logLevel = LogLevel::warning;
    s.ipv6 = false;
    return s;
}

// The same edits in Node, as close to the merge as JavaScript allows.
const char *kNodeScript = R"JS(
const fs = require('fs');
const text = fs.readFileSync(process.argv[2], 'utf8');
const runs = +process.argv[3];
const appTypes = new Set(['mixed', 'http', 'socks', 'tun', 'redirect', 'tproxy']);
const times = [];
let size = 0;
for (let i = 0; i < runs; i++) {
  const t0 = process.hrtime.bigint();
  const v = JSON.parse(text);
  const inbounds = (v.inbounds || []).filter(x => x && typeof x === 'object' && !appTypes.has(x.type));
  inbounds.push({type: 'mixed', tag: 'mixed-in', listen: '127.0.0.1', listen_port: 7890});
  inbounds.push({type: 'tun', tag: 'tun-in', auto_route: true, strict_route: true, stack: 'mixed',
                 route_exclude_address: ['10.0.0.0/8', '172.16.0.0/12', '192.168.0.0/16'], address: ['172.18.0.1/30']});
  v.inbounds = inbounds;
  v.log = v.log || {}; v.log.level = 'warn';
  v.experimental = v.experimental || {};
  const api = v.experimental.clash_api || {};
  api.external_controller = '127.0.0.1:9090'; api.default_mode = 'Rule';
  v.experimental.clash_api = api;
  v.dns = v.dns || {}; v.dns.strategy = 'ipv4_only';
  size = JSON.stringify(v).length;
  times.push(Number(process.hrtime.bigint() - t0) / 1e9);
}
times.sort((a, b) => a - b);
console.log(times[Math.floor(times.length / 2)]);
)JS";

} // namespace

int main()
{
    const std::string profile = bench::makeProfile(10 * 1000 * 1000);
    const auto parsed = json::parse(profile);
    const std::size_t outbounds = parsed.as_object().at("outbounds").as_array().size();

    QTemporaryDir dir;
    const QString script = dir.filePath(QStringLiteral("merge.js"));
    const QString file = dir.filePath(QStringLiteral("profile.json"));
    std::ofstream(script.toStdString()) << kNodeScript;
    std::ofstream(file.toStdString(), std::ios::binary) << profile;

    const SingboxConfig settings = busySettings();
    // Node runs its share in a process of its own, so the two sides are taken in turns by rounds: in
    // each round the median of `runs` merges and of `runs` in one Node process, the ratio per round.
    const int runs = 5;
    std::size_t mergedSize = 0;
    bool nodeOk = true;
    const bench::Paired paired = bench::pairedRuns(
        5,
        [&] {
            return bench::medianSeconds(
                runs, [&] { mergedSize = mergeProfileConfig(profile, settings, TunStack::mixed).size(); });
        },
        [&] {
            QProcess node;
            node.start(QStringLiteral("node"), {script, file, QString::number(runs)});
            if (node.waitForFinished(300000) && node.exitCode() == 0)
                return node.readAllStandardOutput().trimmed().toDouble();
            nodeOk = false;
            return 0.0;
        });
    const double ours = paired.figure;
    const double nodeSeconds = nodeOk ? paired.baseline : 0;

    char value[64], base[64], figure[96];
    std::snprintf(figure, sizeof figure, "merge %.1f MB, %zu outbounds", profile.size() / 1e6, outbounds);
    std::snprintf(value, sizeof value, "%.1f ms", ours * 1000);
    std::snprintf(base, sizeof base, nodeSeconds > 0 ? "%.1f ms (Node)" : "node missing", nodeSeconds * 1000);
    bench::printTable("Profile merge against Node's JSON.parse + the same edits + JSON.stringify",
                      {{figure, value, base, nodeSeconds > 0 ? paired.ratio : 0.0, "<= 0.5"}});
    std::printf("merged size %zu bytes\n", mergedSize);
    return 0;
}
