/*
 * Turns the core's JSON answers into app types, accepting more than one shape where the core may
 * send either. The version may be a JSON text that itself holds a JSON object. Proxy group delays
 * come from the group array's items, and a separate object holds the delays of one group's
 * members.
 */
#include "core/coredecoders.h"

#include "util/errors.h"

namespace norvane {

QString parseVersionJson(const json::value &value)
{
    if (value.is_string()) {
        const QString text = json::toQString(value.get_string());
        // The text is tried as JSON itself; a parse failure is swallowed and the raw text
        // returned.
        try {
            const json::value parsed = json::parse(std::string_view(value.get_string()));
            // The text "1.2" parses as a number, not an object, so it is returned as the text
            // "1.2".
            if (parsed.is_object()) {
                if (const json::value *v = parsed.get_object().if_contains("version"); v && v->is_string())
                    return json::toQString(v->get_string());
            }
        } catch (const std::exception &) {
        }
        return text;
    }
    if (value.is_object()) {
        if (const json::value *v = value.get_object().if_contains("version"); v && v->is_string())
            return json::toQString(v->get_string());
        // An object without a text version, such as {"v":1}, comes back as its compact JSON text.
        return QString::fromStdString(json::toCompact(value));
    }
    if (value.is_null())
        return QString();
    // Numbers and booleans come back as their JSON text; for example, 3 gives "3".
    return QString::fromStdString(json::toCompact(value));
}

CoreStats parseStatsJson(const json::value &value)
{
    if (value.is_object())
        return CoreStats::fromKernelJson(value.get_object());
    return CoreStats{};
}

std::pair<QList<ProxyGroup>, DelayMap> parseProxiesJson(const json::value &value)
{
    std::pair<QList<ProxyGroup>, DelayMap> result;
    if (!value.is_array())
        return result;
    const json::array &groups = value.get_array();
    result.first.reserve(qsizetype(groups.size()));
    for (const json::value &element : groups) {
        // Each array element is read as an object; asObject is given "group" as the label for the
        // element.
        const json::object &obj = json::asObject(element, "group");
        ProxyGroup group = ProxyGroup::fromJson(obj);
        if (const json::value *items = obj.if_contains("items"); items && items->is_array()) {
            const json::array &arr = items->get_array();
            // Delays are matched to members by index. If the JSON array is longer than the parsed
            // items, the extra entries are ignored.
            const std::size_t n = std::min(arr.size(), std::size_t(group.items.size()));
            for (std::size_t i = 0; i < n; ++i) {
                if (!arr[i].is_object())
                    continue;
                const json::value *delay = arr[i].get_object().if_contains("delay");
                // insert overwrites, so a tag that appears in two groups keeps the later group's
                // delay.
                if (delay && json::isNumber(*delay))
                    result.second.insert(group.items[qsizetype(i)].tag, json::truncateNumber(*delay));
            }
        }
        result.first.append(std::move(group));
    }
    return result;
}

DelayMap parseGroupDelayJson(const json::value &value)
{
    DelayMap map;
    if (!value.is_object())
        return map;
    for (const auto &kv : value.get_object()) {
        // The first non-number throws, and any entries gathered so far are discarded.
        if (!json::isNumber(kv.value()))
            throw TypeError(QStringLiteral("delay of \"%1\" must be a number").arg(json::toQString(kv.key())));
        map.insert(json::toQString(kv.key()), json::truncateNumber(kv.value()));
    }
    return map;
}

} // namespace norvane
