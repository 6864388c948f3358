/*
 * Turns a core log payload into a LogEntry: colour sequences are stripped from the message, the
 * numeric level is folded into four levels, and the entry is stamped with the current local time.
 */
#include "domain/logentry.h"

#include <QRegularExpression>

namespace norvane {

QString LogEntry::stripAnsi(QString text)
{
    // Matches an escape, "[", digits or semicolons, then "m"; the contains() check skips the
    // expression for text with no escape character.
    static const QRegularExpression ansi(QStringLiteral("\x1b\\[[0-9;]*m"));
    if (text.contains(QChar(0x1b)))
        text.remove(ansi);
    return text;
}

LogEntry LogEntry::fromJson(const json::object &o)
{
    LogEntry e;
    e.message = stripAnsi(json::optString(o, "message").value_or(QString()));
    const qint64 level = json::optInteger(o, "level").value_or(4);
    // Level 1 gives error and 4 gives info, while 5 or a negative value falls through to debug.
    if (level >= 0 && level <= 2)
        e.level = LogLevel::error;
    else if (level == 3)
        e.level = LogLevel::warning;
    else if (level == 4)
        e.level = LogLevel::info;
    else
        e.level = LogLevel::debug;
    e.time = QDateTime::currentDateTime();
    return e;
}

} // namespace norvane
