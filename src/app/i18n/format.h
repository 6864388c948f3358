#pragma once

#include <QString>
#include <QtGlobal>

// Short texts shared by the screens and the tray menu: byte counts, running times, mode names.
namespace norvane {

// "1.5 KB": one decimal, binary steps of 1024 from B up to PB (larger values stay in PB);
// a negative count gives "0 B".
[[nodiscard]] QString formatBytes(qint64 bytes);

// The time since `startMs` (milliseconds since the epoch) as "MM:SS", or "HH:MM:SS" from one hour
// on (hours may grow past two digits). No start (0 or less) or a start in the future gives "00:00".
[[nodiscard]] QString formatDuration(qint64 startMs, qint64 nowMs);
[[nodiscard]] QString formatDuration(qint64 startMs);

// The translated name of an outbound mode ("rule" gives "Rule" / "规则"); any other text, including
// other spellings such as "Rule", is returned as it is.
[[nodiscard]] QString modeLabel(const QString &mode);

} // namespace norvane
