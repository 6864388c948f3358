#pragma once

#include <QString>
#include <QtGlobal>

#include "i18n/localesettings.h"

// How long ago something happened, in words ("5 minutes ago", "5 分钟前"), for the age of a profile's
// last update. The phrase is picked from rough thresholds (under 45 s is "a moment", under 90 s
// "a minute", and so on up to years); moments in the future count as "a moment".
namespace norvane {

// The age of `moment` at `now` (both milliseconds since the epoch) in the given language.
[[nodiscard]] QString relativeTime(qint64 momentMs, qint64 nowMs, AppLocale locale);
// The same in the current language, measured against the clock.
[[nodiscard]] QString relativeTime(qint64 momentMs);

} // namespace norvane
