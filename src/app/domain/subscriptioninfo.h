#pragma once

#include <optional>

#include <QString>

#include "util/json.h"

// Traffic and expiry of a subscription, as its server reports them in "subscription-userinfo".
namespace norvane {

class SubscriptionInfo
{
public:
    std::optional<qint64> upload;   // bytes
    std::optional<qint64> download; // bytes
    std::optional<qint64> total;    // bytes, the quota
    std::optional<qint64> expire;   // seconds since the Unix epoch

    // {"upload":..,"download":..,"total":..,"expire":..}, absent fields as null.
    [[nodiscard]] json::object toJson() const;
    // Any number (truncated) or null per key; a missing key is null. Throws TypeError otherwise.
    [[nodiscard]] static SubscriptionInfo fromJson(const json::object &o);
    // Parses "upload=1; download=2; total=3; expire=4". Always gives a record, possibly all absent.
    [[nodiscard]] static SubscriptionInfo fromHeader(const QString &value);
};

} // namespace norvane
