/*
 * Converts the settings object to and from AppStoredConfig. toJson writes every field on each
 * call, null for an absent optional; fromJson reads each key, gives missing or null keys their
 * defaults and rejects a profiles entry that is not an object. copyWith returns a copy that
 * changes only the fields it is given.
 */
#include "storage/appstoredconfig.h"

#include "util/errors.h"

namespace norvane {

namespace {

json::value orNull(const std::optional<QString> &s)
{
    // An absent value still writes the key, with null.
    return s ? json::valueOf(*s) : json::value(nullptr);
}

} // namespace

AppStoredConfig AppStoredConfig::copyWith(std::optional<QList<Profile>> newProfiles,
                                          std::optional<std::optional<QString>> newIgnoredVersion) const
{
    AppStoredConfig c = *this;
    if (newProfiles)
        c.profiles = std::move(*newProfiles);
    // The outer optional chooses whether to touch the field: passing an empty inner optional
    // clears a remembered release.
    if (newIgnoredVersion)
        c.ignoredVersion = *newIgnoredVersion;
    return c;
}

json::object AppStoredConfig::toJson() const
{
    json::object o;
    o["selected-file"] = orNull(selectedFile);
    json::array list;
    list.reserve(std::size_t(profiles.size()));
    for (const Profile &p : profiles)
        list.emplace_back(p.toJson());
    o["profiles"] = std::move(list);
    o["delay-test-url"] = json::valueOf(delayTestUrl);
    // Null when no proxy method has been chosen; fromJson reads it back as nullopt.
    o["tun-if"] = tunIf ? json::value(*tunIf) : json::value(nullptr);
    o["sub-ua"] = json::valueOf(subUA);
    o["theme-mode"] = orNull(themeMode);
    o["ignored-version"] = orNull(ignoredVersion);
    o["auto-check-update"] = autoCheckUpdate;
    o["locale"] = orNull(locale);
    o["auto-start"] = autoStart;
    o["tun-stack"] = json::valueOf(name(tunStack));
    o["rule-set-proxy"] = json::valueOf(ruleSetProxy);
    return o;
}

AppStoredConfig AppStoredConfig::fromJson(const json::object &o)
{
    AppStoredConfig c;
    c.selectedFile = json::optString(o, "selected-file");
    if (const json::array *list = json::optArray(o, "profiles")) {
        c.profiles.reserve(qsizetype(list->size()));
        for (std::size_t i = 0; i < list->size(); ++i) {
            const json::value &e = (*list)[i];
            // The message names the index and the kind found, so a damaged list points to its
            // entry.
            if (!e.is_object())
                throw TypeError(QStringLiteral("\"profiles\"[%1] must be an object, not %2")
                                    .arg(i)
                                    .arg(QLatin1String(json::kindName(e.kind()))));
            c.profiles.append(Profile::fromJson(e.get_object()));
        }
    }
    // These defaults match the member initialisers, so a missing key and a new object agree.
    c.delayTestUrl = json::optString(o, "delay-test-url").value_or(defaultDelayTestUrl);
    c.tunIf = json::optBool(o, "tun-if");
    c.subUA = json::optString(o, "sub-ua").value_or(QString());
    c.themeMode = json::optString(o, "theme-mode");
    c.ignoredVersion = json::optString(o, "ignored-version");
    c.autoCheckUpdate = json::optBool(o, "auto-check-update").value_or(true);
    c.locale = json::optString(o, "locale");
    c.autoStart = json::optBool(o, "auto-start").value_or(false);
    // An unknown stack name gives mixed instead of failing the whole load.
    c.tunStack = parseTunStack(json::optString(o, "tun-stack"));
    c.ruleSetProxy = json::optString(o, "rule-set-proxy").value_or(defaultRuleSetProxy);
    return c;
}

TunStack AppStoredConfig::parseTunStack(const std::optional<QString> &stackName)
{
    if (!stackName)
        return TunStack::mixed;
    return tunStackFromName(*stackName).value_or(TunStack::mixed);
}

} // namespace norvane
