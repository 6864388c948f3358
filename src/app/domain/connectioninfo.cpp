/*
 * Decodes the core's connection listing: listFromJson walks the "connections" array and passes
 * each entry that has an "id" member to fromJson. fromJson fills every field, defaulting absent
 * members to 0 or empty, puts the client's host name in place of the resolved address, and falls
 * back to the single "outbound" when no chain is given.
 */
#include "domain/connectioninfo.h"

#include "util/errors.h"

namespace norvane {

ConnectionInfo ConnectionInfo::fromJson(const json::object &o)
{
    ConnectionInfo c;
    c.id = json::optInteger(o, "id").value_or(0);
    c.inbound = json::optString(o, "inbound").value_or(QString());
    c.network = json::optString(o, "network").value_or(QString());
    c.destination = json::optString(o, "destination").value_or(QString());
    // The name the client asked for reads better than the address it resolved to; the port comes
    // from the destination.
    if (const std::optional<QString> host = json::optString(o, "host"); host && !host->isEmpty()) {
        const qsizetype colon = c.destination.lastIndexOf(QLatin1Char(':'));
        const QString port = colon >= 0 ? c.destination.mid(colon) : QString();
        c.destination = host->contains(QLatin1Char(':')) || port.isEmpty() ? *host : *host + port;
    }
    // Every chain entry must be a string; any other value goes to json::asString under the label
    // "chain entry" instead of being skipped.
    if (const json::array *chain = json::optArray(o, "chain")) {
        for (const json::value &tag : *chain)
            c.chain << json::asString(tag, "chain entry");
    }
    // An empty "chain" array is treated like a missing one; with no "outbound" either, the chain
    // stays empty.
    if (c.chain.isEmpty()) {
        if (const std::optional<QString> outbound = json::optString(o, "outbound"))
            c.chain << *outbound;
    }
    c.rule = json::optString(o, "rule").value_or(QString());
    c.upload = json::optInteger(o, "upload").value_or(0);
    c.download = json::optInteger(o, "download").value_or(0);
    c.startedAtMs = json::optInteger(o, "started_at").value_or(0);
    return c;
}

QList<ConnectionInfo> ConnectionInfo::listFromJson(const json::value &result)
{
    QList<ConnectionInfo> out;
    // A null result is an empty listing, not an error.
    if (result.is_null())
        return out;
    const json::object &o = json::asObject(result, "result");
    const json::array *list = json::optArray(o, "connections");
    if (!list)
        return out;
    out.reserve(static_cast<qsizetype>(list->size()));
    for (const json::value &entry : *list) {
        const json::object &e = json::asObject(entry, "connection");
        // Only the presence of "id" is checked here, so an entry whose id is not an integer still
        // passes and gets id 0 from fromJson.
        if (!json::member(e, "id"))
            continue;
        out.append(fromJson(e));
    }
    return out;
}

} // namespace norvane
