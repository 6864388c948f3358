/*
 * Keeps one current LogFileWriter in a file-level pointer: init() builds and opens a writer and
 * replaces the previous one, appLog() and instance() reach it, and close() clears and deletes it.
 * Each log() call writes a formatted line straight to the unbuffered file and then announces the
 * entry on LogFeed; writeAll() writes a batch of entries to the file only. When the file could not
 * be opened, writing does nothing and the open error is kept for flush() and close() to report.
 */
#include "util/logfilewriter.h"

#include <QFileInfo>
#include <QLoggingCategory>

#include "util/errors.h"
#include "util/logfeed.h"

Q_LOGGING_CATEGORY(lcNorvane, "norvane")

namespace norvane {

namespace {
LogFileWriter *g_current = nullptr;
}

LogFileWriter::LogFileWriter(QString path)
    : m_path(std::move(path))
{
}

QCoro::Task<> LogFileWriter::init(QString path)
{
    auto *writer = new LogFileWriter(path);
    {
        QFileInfo info(path);
        // The file is emptied before it is opened, so an oversized log restarts at zero while
        // smaller ones keep growing across runs; a failure to truncate is ignored.
        if (info.exists() && info.size() > maxSizeAtStart) {
            QFile f(path);
            if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
                f.close();
        }
    }
    writer->m_sink = std::make_unique<QFile>(path);
    // Unbuffered: each line reaches the file as it is logged, so the lines before a crash or a kill
    // are there to read afterwards, which is when the log matters most. Owner only, like every file
    // in the home: the log names servers and profiles. (A log an earlier version made readable to
    // others is narrowed too.)
    const QFileDevice::Permissions ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    if (writer->m_sink->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered, ownerOnly)) {
        if (writer->m_sink->permissions() != ownerOnly)
            writer->m_sink->setPermissions(ownerOnly);
    } else {
        // Kept so that flush() and close() can report why nothing was written; without a sink,
        // log() and writeLine() return at once.
        writer->m_openError = writer->m_sink->errorString();
        writer->m_sink.reset();
    }
    // The previous writer is deleted without close(); its file was opened unbuffered, so no lines
    // wait in it.
    if (g_current && g_current != writer)
        delete g_current;
    g_current = writer;
    co_return;
}

LogFileWriter *LogFileWriter::instance()
{
    return g_current;
}

QString LogFileWriter::levelName(LogLevel level)
{
    switch (level) {
    case LogLevel::debug: return QStringLiteral("DEBUG");
    case LogLevel::info: return QStringLiteral("INFO");
    case LogLevel::warning: return QStringLiteral("WARNING");
    case LogLevel::error: return QStringLiteral("ERROR");
    }
    return QStringLiteral("INFO");
}

QString LogFileWriter::formatEntry(const LogEntry &entry)
{
    return entry.time.toString(QStringLiteral("MM-dd HH:mm:ss.zzz")) + QStringLiteral(" [") + levelName(entry.level)
        + QStringLiteral("] ") + entry.message;
}

void LogFileWriter::writeLine(const QString &line)
{
    if (!m_sink)
        return;
    QByteArray bytes = line.toUtf8();
    bytes.append('\n');
    m_sink->write(bytes); // a failed write is lost on purpose: logging never fails its caller
}

void LogFileWriter::log(const QString &message, const QString &category, LogLevel level)
{
    // Lines below the writer's level cost nothing: no text is built and nothing is announced.
    if (!m_sink || level < m_logLevel)
        return;
    // The category becomes part of the message, so the file line reads like MM-dd HH:mm:ss.zzz
    // [INFO] [tun] started.
    LogEntry entry{level, QLatin1Char('[') + category + QStringLiteral("] ") + message, QDateTime::currentDateTime()};
    writeLine(formatEntry(entry));
    LogFeed::instance().publish(entry, LogFeed::Source::app);
    qCDebug(lcNorvane).noquote() << QLatin1Char('[') + category + QLatin1Char(']') << message;
}

void LogFileWriter::writeAll(const QList<LogEntry> &entries)
{
    if (!m_sink)
        return;
    for (const LogEntry &e : entries) {
        if (e.level >= m_logLevel)
            writeLine(formatEntry(e));
    }
}

QCoro::Task<> LogFileWriter::flush()
{
    if (!m_sink) {
        if (!m_openError.isEmpty())
            throw IoError(QStringLiteral("Cannot write %1: %2").arg(m_path, m_openError));
        co_return;
    }
    if (!m_sink->flush())
        throw IoError(QStringLiteral("Cannot write %1: %2").arg(m_path, m_sink->errorString()));
    co_return;
}

QCoro::Task<> LogFileWriter::close()
{
    if (g_current == this)
        g_current = nullptr;
    // Deletes this writer when the coroutine ends, whether or not it throws; the caller must not
    // use the pointer afterwards.
    std::unique_ptr<LogFileWriter> self(this);
    QString error = m_openError;
    if (m_sink) {
        if (!m_sink->flush())
            error = m_sink->errorString();
        m_sink->close();
        m_sink.reset();
    }
    if (!error.isEmpty())
        throw IoError(QStringLiteral("Cannot write %1: %2").arg(m_path, error));
    co_return;
}

QCoro::Task<QString> LogFileWriter::exportBundle()
{
    LogFileWriter *w = g_current;
    if (!w)
        co_return QString();
    co_await w->flush();
    QFile f(w->m_path);
    if (!f.exists() || !f.open(QIODevice::ReadOnly))
        co_return QString();
    co_return QString::fromUtf8(f.readAll());
}

void appLog(const QString &category, const QString &message, LogLevel level)
{
    if (g_current)
        g_current->log(message, category, level);
}

} // namespace norvane
