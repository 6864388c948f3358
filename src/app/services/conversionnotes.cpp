/*
 * Turns the warnings a profile conversion produced into sentences in the user's language, or into
 * log lines. describe picks a translation key from the warning's kind (and, for rule providers,
 * its reason) and fills in the name and the count. The list and the joined "Imported" text are
 * built on it, while logging uses the core's own message instead.
 */
#include "services/conversionnotes.h"

#include "i18n/tr.h"
#include "util/logfilewriter.h"

namespace norvane {

namespace {

QString describe(const ConversionWarning &w)
{
    const QString count = QString::number(w.count);
    // Both placeholders go to every key, whichever of them its text uses.
    const auto say = [&](const char *key) { return norvane::tr(key, {{"name", w.name}, {"count", count}}); };
    // Example: count 1 picks the singular key, while a count of 3, or of 0, picks the plural one.
    if (w.kind == QLatin1String("rules"))
        return say(w.count == 1 ? "profiles.leftOut.rule" : "profiles.leftOut.rules");
    // Only the reasons "mrs" and "file" have keys of their own; any other reason, empty included,
    // gets the general sentence.
    if (w.kind == QLatin1String("rule-provider")) {
        if (w.reason == QLatin1String("mrs"))
            return say("profiles.leftOut.ruleProviderMrs");
        if (w.reason == QLatin1String("file"))
            return say("profiles.leftOut.ruleProviderFile");
        return say("profiles.leftOut.ruleProvider");
    }
    if (w.kind == QLatin1String("rule-provider-option"))
        return say("profiles.leftOut.ruleProviderOption");
    if (w.kind == QLatin1String("proxy-option"))
        return say("profiles.leftOut.proxyOption");
    if (w.kind == QLatin1String("proxy-type"))
        return say("profiles.leftOut.proxyType");
    if (w.kind == QLatin1String("proxy-provider"))
        return say("profiles.leftOut.proxyProvider");
    if (w.kind == QLatin1String("group-option"))
        return say("profiles.leftOut.groupOption");
    if (w.kind == QLatin1String("group-type"))
        return say("profiles.leftOut.groupType");
    if (w.kind == QLatin1String("setting"))
        return say("profiles.leftOut.setting");
    if (w.kind == QLatin1String("mode"))
        return say("profiles.leftOut.mode");
    return w.message; // a kind newer than this app: the core's own words
}

} // namespace

QStringList describeConversionWarnings(const QList<ConversionWarning> &warnings)
{
    QStringList out;
    for (const ConversionWarning &w : warnings)
        out.append(describe(w));
    return out;
}

QString importedWithWarningsText(const QList<ConversionWarning> &warnings)
{
    // An empty list gives an empty string, not an "Imported" sentence with nothing to list; two
    // warnings are joined as "first; second".
    if (warnings.isEmpty())
        return {};
    return norvane::tr("profiles.importedWithWarnings",
                       {{"warnings", describeConversionWarnings(warnings).join(QStringLiteral("; "))}});
}

void logConversionWarnings(const QString &category, const QString &profile, const QList<ConversionWarning> &warnings)
{
    // The log gets the core's untranslated message, so its lines read the same whatever the app's
    // language.
    for (const ConversionWarning &w : warnings)
        appLog(category, QStringLiteral("conversion of %1 left out: %2").arg(profile, w.message), LogLevel::warning);
}

} // namespace norvane
