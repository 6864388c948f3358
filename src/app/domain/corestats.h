#pragma once

#include <QtGlobal>

#include "util/json.h"

// Traffic statistics of the running core. The speeds are bytes since the previous traffic update
// (one per second), filled in by the core controller; decoding leaves them 0.
namespace norvane {

class CoreStats
{
public:
    qint64 upSpeed = 0;
    qint64 downSpeed = 0;
    qint64 up = 0;
    qint64 down = 0;
    qint64 memory = 0;
    qint64 connections = 0;
    qint64 startedAt = 0; // ms since the Unix epoch; 0 when not reported

    // "up", "down", "memory", "connections", "started_at": numbers (truncated) or absent/null (0).
    [[nodiscard]] static CoreStats fromKernelJson(const json::object &o);
    [[nodiscard]] CoreStats withSpeed(qint64 upSpeed, qint64 downSpeed) const;
};

} // namespace norvane
