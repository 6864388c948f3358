#pragma once

#include <optional>

#include <QList>
#include <QString>

#include "domain/enums.h"
#include "domain/profile.h"
#include "util/json.h"

// The content of settings.json: the app's own preferences and the profile list. Every field is
// written on every save, absent values as null, in a fixed key order.
namespace norvane {

class AppStoredConfig
{
public:
    // The URL latency tests fetch: it must answer 204 quickly from anywhere.
    static inline const QString defaultDelayTestUrl = QStringLiteral("http://cp.cloudflare.com/generate_204");
    // The proxy the core downloads rule sets through (host only, no path).
    static inline const QString defaultRuleSetProxy = QStringLiteral("https://ghfast.top");

    std::optional<QString> selectedFile;        // "selected-file"
    QList<Profile> profiles;                    // "profiles"
    QString delayTestUrl = defaultDelayTestUrl; // "delay-test-url"
    std::optional<bool> tunIf;                  // "tun-if": true TUN, false system proxy
    QString subUA;                              // "sub-ua": "" = built-in User-Agent
    std::optional<QString> themeMode;           // "theme-mode": "light", "dark", "system"
    std::optional<QString> ignoredVersion;      // "ignored-version"
    bool autoCheckUpdate = true;                // "auto-check-update"
    std::optional<QString> locale;              // "locale"
    bool autoStart = false;                     // "auto-start"
    TunStack tunStack = TunStack::mixed;        // "tun-stack"
    QString ruleSetProxy = defaultRuleSetProxy; // "rule-set-proxy"

    // `ignoredVersion`: nullopt keeps it; an inner nullopt clears it.
    [[nodiscard]] AppStoredConfig copyWith(std::optional<QList<Profile>> profiles = std::nullopt,
                                           std::optional<std::optional<QString>> ignoredVersion = std::nullopt) const;

    [[nodiscard]] json::object toJson() const;
    // Missing and null members take their defaults. Throws TypeError for a member of another type
    // or a profile that does not decode.
    [[nodiscard]] static AppStoredConfig fromJson(const json::object &o);

    // A stack name; null or an unknown name gives mixed.
    [[nodiscard]] static TunStack parseTunStack(const std::optional<QString> &name);
};

} // namespace norvane
