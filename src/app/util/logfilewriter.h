#pragma once

#include <memory>

#include <QCoroTask>
#include <QFile>
#include <QList>
#include <QString>

#include "domain/enums.h"
#include "domain/logentry.h"

// The app's single log file, norvane.log in the home directory. Every area logs through the current
// writer with a category; the core's own lines are appended as they arrive. Logging never fails and
// does nothing while no file is open.
namespace norvane {

class LogFileWriter
{
public:
    static constexpr qint64 maxSizeAtStart = 5 * 1024 * 1024;

    // Opens (and at start empties when over 5 MiB) the file and makes it the current writer.
    static QCoro::Task<> init(QString path);
    [[nodiscard]] static LogFileWriter *instance();

    void log(const QString &message, const QString &category, LogLevel level = LogLevel::info);
    void writeAll(const QList<LogEntry> &entries);
    // Everything written so far reaches the file; throws IoError when the file cannot be written.
    QCoro::Task<> flush();
    // Flushes, closes and clears the current writer.
    QCoro::Task<> close();
    // The whole file after a flush, or "" when there is no current writer or file.
    static QCoro::Task<QString> exportBundle();

    [[nodiscard]] QString path() const { return m_path; }
    [[nodiscard]] LogLevel logLevel() const { return m_logLevel; }
    void setLogLevel(LogLevel level) { m_logLevel = level; }

    [[nodiscard]] static QString formatEntry(const LogEntry &entry);
    [[nodiscard]] static QString levelName(LogLevel level);

private:
    explicit LogFileWriter(QString path);
    void writeLine(const QString &line);

    QString m_path;
    std::unique_ptr<QFile> m_sink;
    QString m_openError;
    LogLevel m_logLevel = LogLevel::info;
};

// Logs through the current writer, if any.
void appLog(const QString &category, const QString &message, LogLevel level = LogLevel::info);

} // namespace norvane
