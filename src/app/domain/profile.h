#pragma once

#include <optional>

#include <QDateTime>
#include <QString>

#include "domain/enums.h"
#include "domain/subscriptioninfo.h"
#include "util/json.h"

// One entry of the profile list: a core configuration file in the profiles directory.
namespace norvane {

class Profile
{
public:
    QString file; // bare file name inside the profiles directory, unique in the list
    QString name; // display name
    ProfileType type = ProfileType::file;
    QDateTime time; // local time of the last download or import
    std::optional<QString> url;
    int interval = 0; // automatic update interval in hours; 0 = never
    std::optional<SubscriptionInfo> userinfo;

    struct Changes
    {
        std::optional<QString> file;
        std::optional<QString> name;
        std::optional<ProfileType> type;
        std::optional<QDateTime> time;
        std::optional<QString> url;
        std::optional<int> interval;
        std::optional<SubscriptionInfo> userinfo;
    };
    [[nodiscard]] Profile copyWith(const Changes &changes = {}) const;

    // The seven keys in order: file, name, type, time, url, interval, userinfo.
    [[nodiscard]] json::object toJson() const;
    // Throws TypeError when file, name, type or time is missing or malformed.
    [[nodiscard]] static Profile fromJson(const json::object &o);
};

// ISO-8601 local time without zone: 2024-03-07T09:05:02.041 (microsecond digits only when not zero).
[[nodiscard]] QString formatLocalIso(const QDateTime &t);
// Accepts the forms above, a space instead of "T", fractions of any length and a zone designator
// (converted to local time). Returns an invalid QDateTime when the text is not a date-time.
[[nodiscard]] QDateTime parseIsoDateTime(const QString &text);

} // namespace norvane
