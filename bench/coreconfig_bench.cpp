// Where norvane-core's time goes with a 10 MB, 38,000-outbound profile, step by step and in process
// (no socket, no app): reading the request line, reading the configuration, building the running
// configuration, and the "core.queryProxies" answer. The baseline is Boost.JSON parsing the same
// request line into a plain value in the same run, the least any reader of that line has to do.
// bench_coreconfig [runs] [check | save FILE]: with "check", only the configuration is read, runs
// times, for a profiler to look at; "save" writes the profile to FILE for other tools.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include "benchutil.h"
#include "core-service/coreconfig.h"
#include "core-service/coreruntime.h"
#include "core-service/jsonrpc.h"
#include "merge_profile.h"
#include "services/profilemerge.h"

namespace cs = norvane::coreservice;
namespace bjson = boost::json;

int main(int argc, char **argv)
{
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const std::string merged = norvane::mergeProfileConfig(
        bench::makeProfile(10 * 1000 * 1000), norvane::SingboxConfig::defaults(), norvane::TunStack::mixed);
    const std::string line = bjson::serialize(bjson::object{
        {"jsonrpc", "2.0"}, {"id", 1}, {"method", "core.checkConfig"}, {"params", bjson::object{{"content", merged}}}});

    if (argc > 3 && std::string(argv[2]) == "save") {
        std::FILE *f = std::fopen(argv[3], "wb");
        const bool ok = f && std::fwrite(merged.data(), 1, merged.size(), f) == merged.size();
        return f && std::fclose(f) == 0 && ok ? 0 : 1;
    }
    if (argc > 2 && std::string(argv[2]) == "check") {
        for (int i = 0; i < runs; ++i)
            (void)cs::parseCoreConfig(merged);
        return 0;
    }
    const double plainParse = bench::medianSeconds(runs, [&] {
        bjson::monotonic_resource arena;
        (void)bjson::parse(line, &arena);
    });
    const double requestLine = bench::medianSeconds(runs, [&] { (void)cs::parseRequestLine(line); });
    const double check = bench::medianSeconds(runs, [&] { (void)cs::parseCoreConfig(merged); });

    boost::asio::io_context io(1);
    std::size_t outbounds = 0;
    const double build = bench::medianSeconds(runs, [&] {
        cs::CoreConfig config = cs::parseCoreConfig(merged);
        outbounds = config.outbounds.size();
        auto runtime = std::make_shared<cs::CoreRuntime>(io.get_executor(), std::move(config), cs::RuntimeHooks{});
    });
    auto runtime = std::make_shared<cs::CoreRuntime>(io.get_executor(), cs::parseCoreConfig(merged),
                                                     cs::RuntimeHooks{});
    std::size_t answerBytes = 0;
    const double proxies = bench::medianSeconds(
        runs, [&] { answerBytes = cs::answerLine(1, cs::RpcResult::fromJsonText(runtime->proxiesJsonText())).size(); });

    char title[200];
    std::snprintf(title, sizeof title,
                  "norvane-core in process with a %.1f MB profile (%zu outbounds), median of %d; "
                  "core.queryProxies answer %.2f MB",
                  merged.size() / 1e6, outbounds, runs, answerBytes / 1e6);
    auto ms = [](double s) { return bench::fmt(s * 1000, "ms"); };
    const std::string base = ms(plainParse) + " (parse)";
    bench::printTable(title,
                      {{"request line read", ms(requestLine), base, requestLine / plainParse, "report"},
                       {"configuration read and checked", ms(check), base, check / plainParse, "report"},
                       {"check + build of the running configuration", ms(build), base, build / plainParse, "report"},
                       {"core.queryProxies answer, serialised", ms(proxies), base, proxies / plainParse, "report"}});
    return 0;
}
