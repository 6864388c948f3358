/*
 * Each enumeration's names sit in an array indexed by the enumerator's value, so name() is a plain
 * index and each FromName function is a linear search whose position becomes the enumerator; each
 * array's order must match its enum's declaration order.
 */
#include "domain/enums.h"

#include <array>

namespace norvane {

namespace {
// Returns the enumerator at the first exact, case-sensitive match: "global" is found at index 1 in
// kModes and gives Mode::global, while "Global" gives nullopt.
template <typename E, std::size_t N> std::optional<E> lookUp(const std::array<const char *, N> &names, const QString &n)
{
    for (std::size_t i = 0; i < N; ++i) {
        if (n == QLatin1String(names[i]))
            return E(i);
    }
    return std::nullopt;
}

constexpr std::array<const char *, 3> kModes{"rule", "global", "direct"};
constexpr std::array<const char *, 4> kLogLevels{"debug", "info", "warning", "error"};
constexpr std::array<const char *, 3> kTunStacks{"gvisor", "mixed", "system"};
constexpr std::array<const char *, 2> kProfileTypes{"url", "file"};
constexpr std::array<const char *, 3> kSortTypes{"defaults", "name", "delay"};
} // namespace

QString name(Mode m)
{
    return QLatin1String(kModes[std::size_t(m)]);
}
QString name(LogLevel l)
{
    return QLatin1String(kLogLevels[std::size_t(l)]);
}
QString name(TunStack s)
{
    return QLatin1String(kTunStacks[std::size_t(s)]);
}
QString name(ProfileType t)
{
    return QLatin1String(kProfileTypes[std::size_t(t)]);
}
QString name(SortType t)
{
    return QLatin1String(kSortTypes[std::size_t(t)]);
}

// Only the first character is upper-cased: Mode::direct gives "direct", then "Direct".
QString singboxName(Mode m)
{
    QString n = name(m);
    n[0] = n[0].toUpper();
    return n;
}

// Warning is the only level whose core name differs from its identifier.
QString singboxName(LogLevel l)
{
    return l == LogLevel::warning ? QStringLiteral("warn") : name(l);
}

std::optional<Mode> modeFromName(const QString &n)
{
    return lookUp<Mode>(kModes, n);
}
std::optional<LogLevel> logLevelFromName(const QString &n)
{
    return lookUp<LogLevel>(kLogLevels, n);
}
std::optional<TunStack> tunStackFromName(const QString &n)
{
    return lookUp<TunStack>(kTunStacks, n);
}
std::optional<ProfileType> profileTypeFromName(const QString &n)
{
    return lookUp<ProfileType>(kProfileTypes, n);
}

const QStringList &modeNames()
{
    // Repeats the strings of kModes in the same order, built once on first call; both lists have
    // to change together.
    static const QStringList names{QStringLiteral("rule"), QStringLiteral("global"), QStringLiteral("direct")};
    return names;
}

} // namespace norvane
