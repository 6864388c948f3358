#pragma once

#include <deque>

#include <QAbstractListModel>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "domain/logentry.h"
#include "util/logfeed.h"

class QQmlEngine;
class QJSEngine;

// The lines of the log view: the app's and the core's log lines as they arrive, filtered by level
// and text, seen from QML as the singleton "LogLines". Memory stays bounded: the newest `capacity`
// lines are kept and older ones drop off the top. While paused, new lines are kept but not shown;
// resuming shows them.
namespace norvane {

class LogViewModel : public QAbstractListModel
{
    Q_OBJECT
    QML_NAMED_ELEMENT(LogLines)
    QML_SINGLETON
    // The lowest level shown: 0 debug, 1 info, 2 warning, 3 error.
    Q_PROPERTY(int minimumLevel READ minimumLevel WRITE setMinimumLevel NOTIFY filterChanged)
    // Only lines that contain this text (any case); "" shows all.
    Q_PROPERTY(QString filterText READ filterText WRITE setFilterText NOTIFY filterChanged)
    Q_PROPERTY(bool paused READ paused WRITE setPaused NOTIFY pausedChanged)
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    // Lines that arrived while paused and are not shown yet.
    Q_PROPERTY(int pending READ pending NOTIFY pendingChanged)
public:
    enum Role {
        TimeRole = Qt::UserRole + 1,
        LevelRole, // "debug", "info", "warning", "error"
        LevelValueRole,
        SourceRole, // "app" or "core"
        MessageRole,
    };
    Q_ENUM(Role)

    static constexpr int defaultCapacity = 2000;

    // No default parent: a QML singleton that can be built without arguments would be built by the
    // engine instead of taken from create().
    explicit LogViewModel(QObject *parent);

    // The model of the screen models given to the engine (ScreenModels).
    static LogViewModel *create(QQmlEngine *engine, QJSEngine *);

    // Follows the process's log feed (the singleton does from its creation).
    void follow(LogFeed &feed);
    void append(const LogEntry &entry, LogFeed::Source source);

    [[nodiscard]] int capacity() const { return m_capacity; }
    void setCapacity(int lines);

    [[nodiscard]] int minimumLevel() const { return m_minimumLevel; }
    void setMinimumLevel(int level);
    [[nodiscard]] QString filterText() const { return m_filterText; }
    void setFilterText(const QString &text);
    [[nodiscard]] bool paused() const { return m_paused; }
    void setPaused(bool paused);
    [[nodiscard]] int count() const { return rowCount(); }
    [[nodiscard]] int pending() const { return m_pending; }

    [[nodiscard]] int rowCount(const QModelIndex &parent = {}) const override;
    [[nodiscard]] QVariant data(const QModelIndex &index, int role) const override;
    [[nodiscard]] QHash<int, QByteArray> roleNames() const override;

    // The shown lines as the log file writes them, one a line.
    Q_INVOKABLE QString shownText() const;
    // Puts the shown lines on the clipboard.
    Q_INVOKABLE void copyShown() const;
    // Forgets every line.
    Q_INVOKABLE void clear();

Q_SIGNALS:
    void filterChanged();
    void pausedChanged();
    void countChanged();
    void pendingChanged();

private:
    struct Line
    {
        quint64 seq = 0;
        LogEntry entry;
        LogFeed::Source source = LogFeed::Source::app;
    };
    [[nodiscard]] bool passes(const Line &line) const;
    void reshow();
    void setPending(int pending);

    std::deque<Line> m_all;   // every kept line, oldest first
    std::deque<Line> m_shown; // the lines that pass the filter, up to the pause
    quint64 m_nextSeq = 1;
    int m_capacity = defaultCapacity;
    int m_minimumLevel = 1;
    QString m_filterText;
    bool m_paused = false;
    int m_pending = 0;
    QMetaObject::Connection m_feed;
};

} // namespace norvane
