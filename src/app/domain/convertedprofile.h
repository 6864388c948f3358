#pragma once

#include <QList>
#include <QString>

#include "util/json.h"

// A profile as the core converted it (sing-box JSON), with what the conversion could not carry
// over: rules of a kind the format cannot express, rule providers it cannot read, options of
// proxies and groups. The app tells the user once after an import and logs every warning.
namespace norvane {

struct ConversionWarning
{
    // "rules", "rule-provider", "proxy-option", "proxy-type", "proxy-provider", "group-option",
    // "group-type", "rule-provider-option", "setting", "mode"; a kind this app does not know is
    // shown with the core's own sentence.
    QString kind;
    QString name;
    qint64 count = 1;
    QString reason;
    QString message; // the core's English sentence

    // Lenient: missing or mistyped members read as empty; nullopt for a value that is no object.
    [[nodiscard]] static std::optional<ConversionWarning> fromJson(const json::value &v);
};

struct ConvertedProfile
{
    QString json;
    QList<ConversionWarning> warnings;
};

} // namespace norvane
