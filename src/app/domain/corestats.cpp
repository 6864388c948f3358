/*
 * Decodes the core's traffic counters with 0 for absent members, and withSpeed makes a copy that
 * differs from this one only in the two speed fields.
 */
#include "domain/corestats.h"

namespace norvane {

CoreStats CoreStats::fromKernelJson(const json::object &o)
{
    CoreStats s;
    s.up = json::optInteger(o, "up").value_or(0);
    s.down = json::optInteger(o, "down").value_or(0);
    s.memory = json::optInteger(o, "memory").value_or(0);
    s.connections = json::optInteger(o, "connections").value_or(0);
    s.startedAt = json::optInteger(o, "started_at").value_or(0);
    return s;
}

CoreStats CoreStats::withSpeed(qint64 up, qint64 down) const
{
    CoreStats s = *this;
    s.upSpeed = up;
    s.downSpeed = down;
    return s;
}

} // namespace norvane
