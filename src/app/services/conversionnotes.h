#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include "domain/convertedprofile.h"

// What a conversion left out, said to the user in their language ("Imported; 3 rules of kind SCRIPT
// were left out") and written to the log, one line per warning.
namespace norvane {

// A message listing what was left out stays on screen longer than a plain one, to be read.
inline constexpr int leftOutMessageMs = 10000;

// One sentence per warning, in the current language.
[[nodiscard]] QStringList describeConversionWarnings(const QList<ConversionWarning> &warnings);
// "Imported; ..." with every warning; "" when there is none.
[[nodiscard]] QString importedWithWarningsText(const QList<ConversionWarning> &warnings);
// Logs each warning (level warning) in the category, naming the profile.
void logConversionWarnings(const QString &category, const QString &profile, const QList<ConversionWarning> &warnings);

} // namespace norvane
