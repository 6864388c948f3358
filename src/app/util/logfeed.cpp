/*
 * A single app-wide QObject whose publish() re-emits each entry and its source as the published
 * signal.
 */
#include "util/logfeed.h"

#include <QCoreApplication>

namespace norvane {

LogFeed &LogFeed::instance()
{
    static LogFeed *feed = new LogFeed(QCoreApplication::instance());
    return *feed;
}

void LogFeed::publish(const LogEntry &entry, Source source)
{
    Q_EMIT published(entry, source);
}

} // namespace norvane
