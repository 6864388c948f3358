#pragma once

#include <QList>
#include <QString>

#include "util/json.h"

// A proxy group as the core reports it: an outbound that chooses among member outbounds.
namespace norvane {

class ProxyGroupItem
{
public:
    QString tag;
    QString type;

    [[nodiscard]] static ProxyGroupItem fromJson(const json::object &o);
    friend bool operator==(const ProxyGroupItem &, const ProxyGroupItem &) = default;
};

class ProxyGroup
{
public:
    QString tag;
    QString type; // the core's outbound type, e.g. "selector", "urltest"
    bool selectable = false;
    QString selected;
    QList<ProxyGroupItem> items;

    // Missing or null members take "", false and an empty list. Throws TypeError on wrong types.
    [[nodiscard]] static ProxyGroup fromJson(const json::object &o);
    friend bool operator==(const ProxyGroup &, const ProxyGroup &) = default;
};

} // namespace norvane
