#pragma once

#include <utility>

#include <QHash>
#include <QList>
#include <QString>

#include "domain/corestats.h"
#include "domain/proxygroup.h"
#include "util/json.h"

// Decoders of what the core answers. Wrong shapes throw TypeError.
namespace norvane {

using DelayMap = QHash<QString, qint64>;

// A text holding a JSON object with a text "version" gives that version; any other text is returned
// as it is. An object gives its text "version" or its own JSON text; null gives "".
[[nodiscard]] QString parseVersionJson(const json::value &value);
// An object gives its statistics; anything else all zeros.
[[nodiscard]] CoreStats parseStatsJson(const json::value &value);
// An array of groups, and the members' delays (a later group wins for the same tag).
[[nodiscard]] std::pair<QList<ProxyGroup>, DelayMap> parseProxiesJson(const json::value &value);
// An object of member tag -> delay number; anything else gives an empty map.
[[nodiscard]] DelayMap parseGroupDelayJson(const json::value &value);

} // namespace norvane
