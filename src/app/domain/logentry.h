#pragma once

#include <QDateTime>
#include <QString>

#include "domain/enums.h"
#include "util/json.h"

// One log record: a line of the app or of the core, with its level and local time.
namespace norvane {

class LogEntry
{
public:
    LogLevel level = LogLevel::info;
    QString message;
    QDateTime time; // local, millisecond precision

    // A core "event.log" payload: "message" without terminal colour sequences, "level" 0-2 error,
    // 3 warning, 4 (or missing) info, anything else debug; time is now.
    [[nodiscard]] static LogEntry fromJson(const json::object &o);
    [[nodiscard]] static QString stripAnsi(QString text);
};

} // namespace norvane
