#pragma once

#include <QObject>

#include "domain/logentry.h"

// The log lines of the app and of the core as they happen, for the log view: the log file keeps
// them, this announces them. Lines below the log level of the core settings are not announced, as
// they are not written.
namespace norvane {

class LogFeed : public QObject
{
    Q_OBJECT
public:
    enum class Source { app, core };

    [[nodiscard]] static LogFeed &instance();

    void publish(const LogEntry &entry, Source source);

Q_SIGNALS:
    void published(const norvane::LogEntry &entry, norvane::LogFeed::Source source);

private:
    using QObject::QObject;
};

} // namespace norvane
