/*
 * Holds the core's open connections as keyed rows. Each reading lands in m_latest, through
 * refresh, setConnections or dropRow. apply() then rebuilds every row from it, sorts by the chosen
 * column and hands the rows to applyRows; ConnectionRow's key and changedRoles describe a row's
 * identity and which roles differ. A timer calls refresh only while active. refresh, close and
 * closeAll run as detached coroutines that carry QPointers and check them after the await, because
 * the model or core may be gone by the time they resume.
 */
#include "ui/connectionsmodel.h"

#include <algorithm>

#include <QCoreApplication>
#include <QDateTime>
#include <QQmlEngine>

#include "core/libcore.h"
#include "i18n/format.h"
#include "i18n/tr.h"
#include "ui/dialogs.h"
#include "ui/screenmodels.h"
#include "util/displaytext.h"
#include "util/errors.h"
#include "util/logfilewriter.h"

namespace norvane {

// Compares the fields a view shows. A change in bytes reports both the number role and the text
// role, since both come from one value. Duration is compared by its text, which moves with the
// clock on every apply.
QList<int> ConnectionRow::changedRoles(const ConnectionRow &before, const ConnectionRow &after)
{
    QList<int> roles;
    if (before.info.destination != after.info.destination)
        roles << ConnectionsModel::DestinationRole;
    if (before.info.inbound != after.info.inbound)
        roles << ConnectionsModel::InboundRole;
    if (before.info.network != after.info.network)
        roles << ConnectionsModel::NetworkRole;
    if (before.chainText != after.chainText)
        roles << ConnectionsModel::ChainRole;
    if (before.info.rule != after.info.rule)
        roles << ConnectionsModel::RuleRole;
    if (before.info.upload != after.info.upload)
        roles << ConnectionsModel::UploadRole << ConnectionsModel::UploadTextRole;
    if (before.info.download != after.info.download)
        roles << ConnectionsModel::DownloadRole << ConnectionsModel::DownloadTextRole;
    if (before.durationText != after.durationText)
        roles << ConnectionsModel::DurationRole;
    return roles;
}

ConnectionsModel::ConnectionsModel(QObject *parent)
    : KeyedRowsModel<ConnectionRow>(parent)
{
    // The timer is only started by setActive(true); until then nothing reads periodically.
    m_timer.setInterval(1000);
    connect(&m_timer, &QTimer::timeout, this, &ConnectionsModel::refresh);
}

ConnectionsModel *ConnectionsModel::create(QQmlEngine *engine, QJSEngine *)
{
    return ScreenModels::singletonFor(engine, &ScreenModels::connections);
}

// Drops the old core's signal connections, so a closure on the previous core cannot remove rows.
// The list is emptied at once and read again right away if the view is open.
void ConnectionsModel::bind(LibCore *core)
{
    for (const auto &c : std::as_const(m_connections))
        disconnect(c);
    m_connections.clear();
    m_core = core;
    if (core) {
        m_connections << connect(core, &LibCore::connectionClosed, this, &ConnectionsModel::dropRow);
        // A new connection shows up at the next reading; while the view is open that is within a second.
    }
    setConnections({});
    if (m_active)
        refresh();
}

void ConnectionsModel::setSortKey(const QString &key)
{
    if (key == m_sortKey)
        return;
    m_sortKey = key;
    // Re-sorts the rows already held; the core is not asked again.
    apply();
    Q_EMIT sortChanged();
}

void ConnectionsModel::setAscending(bool ascending)
{
    if (ascending == m_ascending)
        return;
    m_ascending = ascending;
    apply();
    Q_EMIT sortChanged();
}

// The same key only flips the direction, through setAscending, which emits. A new key sets the
// order directly: sortBy("upload") sorts largest first, and a second sortBy("upload") turns it to
// smallest first.
void ConnectionsModel::sortBy(const QString &key)
{
    if (key == m_sortKey) {
        setAscending(!m_ascending);
        return;
    }
    m_sortKey = key;
    // Numbers read best largest first; names from A.
    m_ascending = !(key == QLatin1String("upload") || key == QLatin1String("download")
                    || key == QLatin1String("duration"));
    apply();
    Q_EMIT sortChanged();
}

void ConnectionsModel::setActive(bool active)
{
    if (active == m_active)
        return;
    m_active = active;
    if (active) {
        refresh();
        m_timer.start();
    } else {
        m_timer.stop();
    }
    Q_EMIT activeChanged();
}

void ConnectionsModel::setError(const QString &error)
{
    if (error == m_error)
        return;
    m_error = error;
    Q_EMIT errorChanged();
}

void ConnectionsModel::refresh()
{
    // m_reading skips a timer tick or a call that comes while a slow query is still pending, so
    // reads never overlap.
    if (!m_core || m_reading)
        return;
    m_reading = true;
    // Invoked at once with its arguments by value, so the pointers live in the coroutine frame and
    // not in this call.
    [](QPointer<ConnectionsModel> self, QPointer<LibCore> core, QPointer<Dialogs> dialogs) -> QCoro::Task<> {
        QList<ConnectionInfo> list;
        QString failure;
        try {
            list = co_await core->queryConnections();
        } catch (const std::exception &e) {
            failure = userErrorText(e);
        }
        if (!self)
            co_return;
        self->m_reading = false;
        // bind() chose another core during the read, so this answer is stale. m_reading was
        // already reset above, so the next refresh can go ahead.
        if (self->m_core != core)
            co_return;
        // On failure the previous rows stay on screen and only the error changes; a good reading
        // clears the error.
        if (failure.isEmpty())
            self->setConnections(list);
        self->setError(failure.isEmpty() ? QString() : norvane::tr("connections.readFailed", {{"error", failure}}));
    }(this, m_core, m_dialogs);
}

void ConnectionsModel::setConnections(const QList<ConnectionInfo> &connections)
{
    m_latest = connections;
    apply();
}

void ConnectionsModel::dropRow(qint64 id)
{
    // An id the list does not hold changes nothing and causes no apply.
    const qsizetype before = m_latest.size();
    m_latest.removeIf([id](const ConnectionInfo &c) { return c.id == id; });
    if (m_latest.size() != before)
        apply();
}

void ConnectionsModel::apply()
{
    // One timestamp serves every row, so all durations in one apply are measured against the same
    // moment.
    const qint64 nowMs = now ? now() : QDateTime::currentMSecsSinceEpoch();
    QList<ConnectionRow> rows;
    rows.reserve(m_latest.size());
    for (const ConnectionInfo &c : std::as_const(m_latest)) {
        ConnectionRow row;
        row.id = QString::number(c.id);
        row.info = c;
        row.chainText = shownText(c.chain.join(QStringLiteral(" → ")));
        row.uploadText = formatBytes(c.upload);
        row.downloadText = formatBytes(c.download);
        row.durationText = formatDuration(c.startedAtMs, nowMs);
        rows.append(std::move(row));
    }
    const QString key = m_sortKey;
    const auto less = [&key](const ConnectionRow &a, const ConnectionRow &b) {
        if (key == QLatin1String("destination"))
            return a.info.destination.compare(b.info.destination, Qt::CaseInsensitive) < 0;
        if (key == QLatin1String("inbound"))
            return a.info.inbound < b.info.inbound;
        if (key == QLatin1String("chain"))
            return a.chainText.compare(b.chainText, Qt::CaseInsensitive) < 0;
        if (key == QLatin1String("rule"))
            return a.info.rule < b.info.rule;
        if (key == QLatin1String("upload"))
            return a.info.upload < b.info.upload;
        if (key == QLatin1String("download"))
            return a.info.download < b.info.download;
        // duration: the newer connection has lasted less
        return a.info.startedAtMs > b.info.startedAtMs;
    };
    // stable_sort keeps the core's order among equal keys. Descending swaps the arguments instead
    // of reversing the result, so ties keep that order both ways.
    if (m_ascending)
        std::stable_sort(rows.begin(), rows.end(), less);
    else
        std::stable_sort(rows.begin(), rows.end(),
                         [&less](const ConnectionRow &a, const ConnectionRow &b) { return less(b, a); });
    applyRows(std::move(rows));
    // countChanged is emitted only when the number of rows actually moved.
    if (rowCount() != m_lastCount) {
        m_lastCount = rowCount();
        Q_EMIT countChanged();
    }
}

QVariant ConnectionsModel::data(const QModelIndex &index, int role) const
{
    const ConnectionRow *row = rowAt(index);
    if (!row)
        return {};
    switch (role) {
    case IdRole: return row->id;
    case Qt::DisplayRole:
    case DestinationRole: return shownText(row->info.destination);
    case InboundRole: return shownText(row->info.inbound);
    case NetworkRole: return row->info.network;
    case ChainRole: return row->chainText;
    case RuleRole: return shownText(row->info.rule);
    // The byte counts go out as double for QML, which has no 64-bit integer.
    case UploadRole: return static_cast<double>(row->info.upload);
    case DownloadRole: return static_cast<double>(row->info.download);
    case UploadTextRole: return row->uploadText;
    case DownloadTextRole: return row->downloadText;
    case DurationRole: return row->durationText;
    }
    return {};
}

QHash<int, QByteArray> ConnectionsModel::roleNames() const
{
    return {
        {IdRole, "connectionId"},       {DestinationRole, "destination"},
        {InboundRole, "inbound"},       {NetworkRole, "network"},
        {ChainRole, "chain"},           {RuleRole, "rule"},
        {UploadRole, "upload"},         {DownloadRole, "download"},
        {UploadTextRole, "uploadText"}, {DownloadTextRole, "downloadText"},
        {DurationRole, "duration"},
    };
}

void ConnectionsModel::close(const QString &id)
{
    bool ok = false;
    // An id that is not a number is ignored, as is a call with no core bound.
    const qint64 value = id.toLongLong(&ok);
    if (!m_core || !ok)
        return;
    [](QPointer<ConnectionsModel> self, QPointer<LibCore> core, QPointer<Dialogs> dialogs, qint64 id) -> QCoro::Task<> {
        try {
            co_await core->closeConnection(id);
            // The row leaves at once, without waiting for the next reading.
            if (self)
                self->dropRow(id);
        } catch (const std::exception &e) {
            appLog(QStringLiteral("traffic"),
                   QStringLiteral("closeConnection(%1) failed: %2").arg(id).arg(errorText(e)), LogLevel::warning);
            if (dialogs) {
                [[maybe_unused]] auto shown = dialogs->showErrorDialog(
                    norvane::tr("connections.closeFailed", {{"error", userErrorText(e)}}));
            }
        }
    }(this, m_core, m_dialogs, value);
}

void ConnectionsModel::closeAll()
{
    if (!m_core)
        return;
    [](QPointer<ConnectionsModel> self, QPointer<LibCore> core, QPointer<Dialogs> dialogs) -> QCoro::Task<> {
        try {
            co_await core->closeConnection(std::nullopt);
            if (self)
                self->setConnections({});
        } catch (const std::exception &e) {
            appLog(QStringLiteral("traffic"), QStringLiteral("closeConnection(all) failed: ") + errorText(e),
                   LogLevel::warning);
            if (dialogs) {
                [[maybe_unused]] auto shown = dialogs->showErrorDialog(
                    norvane::tr("connections.closeFailed", {{"error", userErrorText(e)}}));
            }
        }
        // Reads again whether or not the close worked, so the list shows what the core still
        // holds.
        if (self)
            self->refresh();
    }(this, m_core, m_dialogs);
}

void ConnectionsModel::useDialogs(Dialogs *dialogs)
{
    m_dialogs = dialogs;
}

} // namespace norvane
