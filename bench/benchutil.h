#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

// A small harness for benchmarks that report a figure against a baseline measured in the same run.
namespace bench {

using Clock = std::chrono::steady_clock;

inline double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The middle value (the upper one of an even count); 0 for none.
inline double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Median of `runs` timings of fn, in seconds.
inline double medianSeconds(int runs, const std::function<void()> &fn)
{
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        fn();
        times.push_back(secondsSince(start));
    }
    return median(std::move(times));
}

// A figure and its baseline measured in turns: `runs` runs of each, the order swapped from one run to
// the next so that neither side always comes second on a warmer cache. The ratio is the median of the
// runs' own figure/baseline ratios, so that a busier moment on the machine counts against both sides
// alike; `figure` and `baseline` are the medians of each side, to show beside it.
struct Paired
{
    double figure = 0;
    double baseline = 0;
    double ratio = 0;
};

inline Paired pairedRuns(int runs, const std::function<double()> &figure, const std::function<double()> &baseline)
{
    std::vector<double> ours, theirs, ratios;
    for (int i = 0; i < runs; ++i) {
        double a = 0;
        double b = 0;
        if (i % 2 == 0) {
            a = figure();
            b = baseline();
        } else {
            b = baseline();
            a = figure();
        }
        ours.push_back(a);
        theirs.push_back(b);
        ratios.push_back(b > 0 ? a / b : 0);
    }
    return {median(ours), median(theirs), median(std::move(ratios))};
}

// pairedRuns for two pieces of work whose figure is the time they take, in seconds.
inline Paired pairedSeconds(int runs, const std::function<void()> &figure, const std::function<void()> &baseline)
{
    const auto timed = [](const std::function<void()> &fn) {
        const auto start = Clock::now();
        fn();
        return secondsSince(start);
    };
    return pairedRuns(
        runs, [&] { return timed(figure); }, [&] { return timed(baseline); });
}

// A value with its unit for the table ("12.4 MiB").
inline std::string fmt(double value, const char *unit, int decimals = 1)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f %s", decimals, value, unit);
    return text;
}

struct Row
{
    std::string figure;
    std::string value;
    std::string baseline;
    double ratio;
    std::string target;
    int ratioDecimals = 2; // more for small shares (a CPU load as a share of one core)
};

inline void printTable(const std::string &title, const std::vector<Row> &rows)
{
    std::printf("\n%s\n", title.c_str());
    std::printf("| %-44s | %-20s | %-20s | %-7s | %-10s |\n", "figure", "value", "baseline", "ratio", "target");
    std::printf("|%s|%s|%s|%s|%s|\n", std::string(46, '-').c_str(), std::string(22, '-').c_str(),
                std::string(22, '-').c_str(), std::string(9, '-').c_str(), std::string(12, '-').c_str());
    for (const Row &r : rows)
        std::printf("| %-44s | %-20s | %-20s | %7.*f | %-10s |\n", r.figure.c_str(), r.value.c_str(),
                    r.baseline.c_str(), r.ratioDecimals, r.ratio, r.target.c_str());
    std::fflush(stdout);
}

} // namespace bench
