#pragma once

#include <optional>

#include <QString>

#include "domain/enums.h"
#include "util/json.h"

// The app's own core settings: what it overlays on every profile before the core runs it.
// Every field is optional; an absent field takes the fallback named beside it wherever it is read.
namespace norvane {

struct TunConfig
{
    bool enabled = false;
    friend bool operator==(const TunConfig &, const TunConfig &) = default;
};

class SingboxConfig
{
public:
    static constexpr int defaultMixedPort = 7890;
    static inline const QString defaultControllerAddr = QStringLiteral("127.0.0.1:9090");

    std::optional<int> mixedPort;                  // absent: 7890
    std::optional<bool> allowLan;                  // absent: false
    std::optional<Mode> mode;                      // absent: no mode is written
    std::optional<LogLevel> logLevel;              // absent: the profile's level stays
    std::optional<bool> ipv6;                      // absent: the profile's DNS strategy stays
    std::optional<TunConfig> tun;                  // absent: TUN off; never persisted
    std::optional<bool> externalController;        // absent: false
    std::optional<QString> externalControllerAddr; // absent: "127.0.0.1:9090"
    std::optional<bool> portEnabled;               // absent: false
    std::optional<bool> systemProxy;               // absent: false; never persisted as true

    // mixedPort 7890, logLevel info, externalControllerAddr "127.0.0.1:9090", portEnabled false.
    [[nodiscard]] static SingboxConfig defaults();

    // Named-argument style update: each given field replaces the current one; none can clear a field.
    struct Changes
    {
        std::optional<int> mixedPort;
        std::optional<bool> allowLan;
        std::optional<Mode> mode;
        std::optional<LogLevel> logLevel;
        std::optional<bool> ipv6;
        std::optional<TunConfig> tun;
        std::optional<bool> externalController;
        std::optional<QString> externalControllerAddr;
        std::optional<bool> portEnabled;
        std::optional<bool> systemProxy;
    };
    [[nodiscard]] SingboxConfig copyWith(const Changes &changes = {}) const;

    [[nodiscard]] bool tunOn() const { return tun && tun->enabled; }
    [[nodiscard]] int effectiveMixedPort() const { return mixedPort.value_or(defaultMixedPort); }

    // {"type":"mixed","tag":"mixed-in","listen":...,"listen_port":...[,"set_system_proxy":true]}
    [[nodiscard]] json::object toMixedInbound() const;

    friend bool operator==(const SingboxConfig &, const SingboxConfig &) = default;
};

} // namespace norvane
