#pragma once

#include <string>
#include <string_view>

#include <QByteArray>
#include <QString>

#include "domain/enums.h"
#include "domain/singboxconfig.h"

// Overlays the app's own core settings on a profile before the core runs it: the local listening
// inbounds the app controls (mixed port, TUN), the log level, the Clash API with the outbound mode,
// and the DNS strategy. Everything else in the profile passes through untouched, in its key order.
namespace norvane {

// Pure: profile text in, compact merged JSON out. Keys added to a profile that lacks them go to the
// end in the order inbounds, log, experimental, dns. Throws TypeError when the text is not a JSON
// object or a member the merge touches has the wrong type.
[[nodiscard]] std::string mergeProfileConfig(std::string_view profileText, const SingboxConfig &settings,
                                             TunStack tunStack);

} // namespace norvane
