/*
 * Builds proxy groups from the core's JSON. ProxyGroup::fromJson reads the group's own keys with
 * defaults, then passes each element of "items" to ProxyGroupItem::fromJson, so one malformed
 * element fails the whole group.
 */
#include "domain/proxygroup.h"

namespace norvane {

ProxyGroupItem ProxyGroupItem::fromJson(const json::object &o)
{
    ProxyGroupItem item;
    item.tag = json::optString(o, "tag").value_or(QString());
    item.type = json::optString(o, "type").value_or(QString());
    return item;
}

ProxyGroup ProxyGroup::fromJson(const json::object &o)
{
    ProxyGroup g;
    g.tag = json::optString(o, "tag").value_or(QString());
    g.type = json::optString(o, "type").value_or(QString());
    g.selectable = json::optBool(o, "selectable").value_or(false);
    g.selected = json::optString(o, "selected").value_or(QString());
    // A missing "items" leaves the list empty; otherwise the list is sized once before appending.
    if (const json::array *items = json::optArray(o, "items")) {
        g.items.reserve(qsizetype(items->size()));
        for (const json::value &item : *items)
            g.items.append(ProxyGroupItem::fromJson(json::asObject(item, "items[]")));
    }
    return g;
}

} // namespace norvane
