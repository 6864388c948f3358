/*
 * Keeps a bounded history of log lines from a feed and shows, as a flat list model, the ones that
 * pass the level and text filters. Each arriving line goes into m_all first, and into m_shown only
 * if it passes and the view is not paused. Filter changes and resuming rebuild m_shown from m_all
 * in one model reset. Sequence numbers let trimming tell whether a dropped line is also the first
 * shown row, and arrivals during a pause are only counted in pending.
 */
#include "ui/logviewmodel.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QQmlEngine>

#include "ui/screenmodels.h"
#include "util/logfilewriter.h"

namespace norvane {

LogViewModel::LogViewModel(QObject *parent)
    : QAbstractListModel(parent)
{
}

LogViewModel *LogViewModel::create(QQmlEngine *engine, QJSEngine *)
{
    return ScreenModels::singletonFor(engine, &ScreenModels::log);
}

void LogViewModel::follow(LogFeed &feed)
{
    // Drops the connection to any earlier feed, so following a second one does not deliver each
    // line twice. An empty connection simply disconnects nothing.
    disconnect(m_feed);
    m_feed = connect(&feed, &LogFeed::published, this, &LogViewModel::append);
}

void LogViewModel::append(const LogEntry &entry, LogFeed::Source source)
{
    // Sequence numbers start at 1 and only grow, so they identify one line across both m_all and
    // m_shown.
    Line line{m_nextSeq++, entry, source};
    m_all.push_back(line);
    // The oldest line goes when the buffer is full; it leaves the view too when it is shown there
    // (the shown lines are a subsequence of the kept ones, so it can only be the first).
    while (static_cast<int>(m_all.size()) > m_capacity) {
        const quint64 dropped = m_all.front().seq;
        m_all.pop_front();
        if (!m_shown.empty() && m_shown.front().seq == dropped) {
            beginRemoveRows({}, 0, 0);
            m_shown.pop_front();
            endRemoveRows();
            Q_EMIT countChanged();
        }
    }
    if (!passes(line))
        return;
    if (m_paused) {
        // The count is capped at capacity, since no more lines than that can be kept to show
        // later.
        setPending(std::min<int>(m_pending + 1, m_capacity));
        return;
    }
    const int row = static_cast<int>(m_shown.size());
    beginInsertRows({}, row, row);
    m_shown.push_back(std::move(line));
    endInsertRows();
    Q_EMIT countChanged();
}

void LogViewModel::setCapacity(int lines)
{
    // A capacity below 1 becomes 1. Trimmed lines may still be in m_shown, so reshow() rebuilds it
    // from what is kept.
    lines = std::max(1, lines);
    if (lines == m_capacity)
        return;
    m_capacity = lines;
    while (static_cast<int>(m_all.size()) > m_capacity)
        m_all.pop_front();
    reshow();
}

void LogViewModel::setMinimumLevel(int level)
{
    // Out-of-range levels are clamped, so 7 becomes 3 (errors only) and -2 becomes 0.
    level = std::clamp(level, 0, 3);
    if (level == m_minimumLevel)
        return;
    m_minimumLevel = level;
    reshow();
    Q_EMIT filterChanged();
}

void LogViewModel::setFilterText(const QString &text)
{
    if (text == m_filterText)
        return;
    m_filterText = text;
    reshow();
    Q_EMIT filterChanged();
}

void LogViewModel::setPaused(bool paused)
{
    if (paused == m_paused)
        return;
    m_paused = paused;
    // Pausing leaves the shown rows as they are. Resuming rebuilds them from m_all, which brings
    // in the waiting lines and resets pending to 0.
    if (!paused)
        reshow();
    Q_EMIT pausedChanged();
}

bool LogViewModel::passes(const Line &line) const
{
    if (static_cast<int>(line.entry.level) < m_minimumLevel)
        return false;
    // An empty filter matches everything. Otherwise the text may appear anywhere in the message in
    // any case, so "warn" matches "Warning: x".
    return m_filterText.isEmpty() || line.entry.message.contains(m_filterText, Qt::CaseInsensitive);
}

// A new filter, or the end of a pause, shows a different set of lines: a wholesale replacement.
void LogViewModel::reshow()
{
    beginResetModel();
    m_shown.clear();
    for (const Line &line : m_all) {
        if (passes(line))
            m_shown.push_back(line);
    }
    endResetModel();
    setPending(0);
    Q_EMIT countChanged();
}

void LogViewModel::setPending(int pending)
{
    if (pending == m_pending)
        return;
    m_pending = pending;
    Q_EMIT pendingChanged();
}

void LogViewModel::clear()
{
    beginResetModel();
    m_all.clear();
    m_shown.clear();
    endResetModel();
    setPending(0);
    Q_EMIT countChanged();
}

int LogViewModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_shown.size());
}

QVariant LogViewModel::data(const QModelIndex &index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const Line &line = m_shown[static_cast<size_t>(index.row())];
    switch (role) {
    case TimeRole: return line.entry.time.toString(QStringLiteral("HH:mm:ss.zzz"));
    case LevelRole: return LogFileWriter::levelName(line.entry.level);
    case LevelValueRole: return static_cast<int>(line.entry.level);
    case SourceRole: return line.source == LogFeed::Source::core ? QStringLiteral("core") : QStringLiteral("app");
    // The display and message roles give the same text, so a view that uses no role names shows
    // the message.
    case Qt::DisplayRole:
    case MessageRole: return line.entry.message;
    }
    return {};
}

QHash<int, QByteArray> LogViewModel::roleNames() const
{
    return {
        {TimeRole, "time"},     {LevelRole, "level"},     {LevelValueRole, "levelValue"},
        {SourceRole, "source"}, {MessageRole, "message"},
    };
}

QString LogViewModel::shownText() const
{
    QStringList lines;
    lines.reserve(static_cast<qsizetype>(m_shown.size()));
    // The app prefix is padded to the width of "core ", so the formatted entries line up.
    for (const Line &line : m_shown)
        lines << (line.source == LogFeed::Source::core ? QStringLiteral("core ") : QStringLiteral("app  "))
                + LogFileWriter::formatEntry(line.entry);
    return lines.join(QLatin1Char('\n'));
}

void LogViewModel::copyShown() const
{
    if (QClipboard *clipboard = QGuiApplication::clipboard())
        clipboard->setText(shownText());
}

} // namespace norvane
