#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include "util/json.h"

// One open connection as the core lists it: where it goes, which inbound took it, the outbounds it
// passes through (the group, then the member, then any detour), the rule that chose them, its bytes
// and when it opened.
namespace norvane {

class ConnectionInfo
{
public:
    qint64 id = 0;
    QString inbound;
    QString network;     // "tcp" or "udp"
    QString destination; // host:port as asked for (the host name when the client gave one)
    QStringList chain;   // outbound tags, outermost first
    QString rule;        // "" when the final outbound took it
    qint64 upload = 0;
    qint64 download = 0;
    qint64 startedAtMs = 0;

    // One entry of "core.queryConnections": {"id","inbound","destination","host","network","outbound",
    // "chain","rule","upload","download","started_at"}. A "host" wins over the address in
    // "destination"; a missing "chain" is the outbound alone. Throws TypeError for a malformed entry.
    [[nodiscard]] static ConnectionInfo fromJson(const json::object &o);
    // The "connections" list of a "core.queryConnections" result; entries without an id are skipped.
    [[nodiscard]] static QList<ConnectionInfo> listFromJson(const json::value &result);
};

} // namespace norvane
