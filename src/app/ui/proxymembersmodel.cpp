/*
 * Turns one group of the followed ProxiesViewModel into list rows for QML, choosing an update path
 * by what changed. A new report or group tag runs rebuild(), which recreates every row and hands
 * them to applyRows, keyed by tag; selection, running-test and sort-order changes run refresh(),
 * which reorders and updates the existing rows; delay changes run applyDelays(), which only
 * rewrites the delay role in place. m_current records whether the rows match the latest report,
 * which refresh() relies on. announce() follows rebuilds and refreshes with count and selected-row
 * signals when those values moved.
 */
#include "ui/proxymembersmodel.h"

#include <algorithm>
#include <numeric>

#include <QQmlEngine>

#include "ui/proxiesviewmodel.h"
#include "util/displaytext.h"

namespace norvane {

namespace {

// The sort key of a member that was never measured: after every real delay.
constexpr qint64 untestedDelay = qint64(1) << 31;

} // namespace

// Lists only the roles whose values differ, so a view repaints just those; tag is the row's key,
// and coreIndex has no role.
QList<int> ProxyMemberRow::changedRoles(const ProxyMemberRow &before, const ProxyMemberRow &after)
{
    QList<int> roles;
    if (before.type != after.type)
        roles << ProxyMembersModel::TypeRole;
    if (before.subtitle != after.subtitle)
        roles << ProxyMembersModel::SubtitleRole;
    if (before.delay != after.delay)
        roles << ProxyMembersModel::DelayRole;
    if (before.selected != after.selected)
        roles << ProxyMembersModel::SelectedRole;
    if (before.testing != after.testing)
        roles << ProxyMembersModel::TestingRole;
    return roles;
}

ProxyMembersModel::ProxyMembersModel(QObject *parent)
    : ProxyMembersModel(nullptr, parent)
{
}

ProxyMembersModel::ProxyMembersModel(ProxiesViewModel *source, QObject *parent)
    : KeyedRowsModel<ProxyMemberRow>(parent)
{
    // Following here lets a model built from C++ work without QML calling classBegin().
    follow(source);
}

// Skipped when the constructor already got a source; otherwise the engine's Proxies singleton is
// found by module name, version and type name.
void ProxyMembersModel::classBegin()
{
    if (m_source)
        return;
    if (QQmlEngine *engine = qmlEngine(this))
        follow(engine->singletonInstance<ProxiesViewModel *>(qmlTypeId("Norvane", 1, 0, "Proxies")));
}

// Routes each source signal to the cheapest update that covers it: report to rebuild(), selection,
// running tests and sort order to refresh(), delays to applyDelays().
void ProxyMembersModel::follow(ProxiesViewModel *source)
{
    m_source = source;
    if (!source)
        return;
    connect(source, &ProxiesViewModel::groupsChanged, this, &ProxyMembersModel::rebuild);
    connect(source, &ProxiesViewModel::selectionChanged, this, &ProxyMembersModel::refresh);
    connect(source, &ProxiesViewModel::testingTagsChanged, this, &ProxyMembersModel::refresh);
    connect(source, &ProxiesViewModel::sortTypeChanged, this, &ProxyMembersModel::refresh);
    connect(source, &ProxiesViewModel::delaysChanged, this, &ProxyMembersModel::applyDelays);
}

void ProxyMembersModel::setGroupTag(const QString &tag)
{
    if (tag == m_groupTag)
        return;
    m_groupTag = tag;
    // The rows belong to the previous group, so refresh() must not reuse them; rebuild() sets the
    // flag again.
    m_current = false;
    Q_EMIT groupTagChanged();
    rebuild();
}

// A linear scan; -1 for an empty group or when the chosen member is not among the rows.
int ProxyMembersModel::selectedRow() const
{
    for (qsizetype i = 0; i < m_rows.size(); ++i) {
        if (m_rows[i].selected)
            return static_cast<int>(i);
    }
    return -1;
}

// For delay order, with a at 120, b at -1 and c unmeasured, the keys are 120, -1 and 2^31, giving
// b, a, c; a stable sort keeps the core's order among equal keys.
void ProxyMembersModel::sortMembers(QList<ProxyMemberRow> &rows, SortType order, const QHash<QString, qint64> &delays)
{
    switch (order) {
    case SortType::defaults: return;
    case SortType::name:
        // QString compares UTF-16 code units: upper case before lower case.
        std::stable_sort(rows.begin(), rows.end(),
                         [](const ProxyMemberRow &a, const ProxyMemberRow &b) { return a.tag < b.tag; });
        return;
    case SortType::delay: {
        // One look-up per member, not one per comparison.
        QList<std::pair<qint64, qsizetype>> keys;
        keys.reserve(rows.size());
        for (qsizetype i = 0; i < rows.size(); ++i) {
            const auto it = delays.constFind(rows[i].tag);
            keys.append({it == delays.constEnd() ? untestedDelay : *it, i});
        }
        std::stable_sort(keys.begin(), keys.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
        QList<ProxyMemberRow> sorted;
        sorted.reserve(rows.size());
        for (const auto &key : std::as_const(keys))
            sorted.append(std::move(rows[key.second]));
        rows = std::move(sorted);
        return;
    }
    }
}

// An unknown tag or a missing source gives an empty list, applied like any other so the view
// empties; coreIndex stores the report position before sorting, so refresh() can restore the
// default order.
void ProxyMembersModel::rebuild()
{
    QList<ProxyMemberRow> next;
    const ProxyGroup *group = m_source ? m_source->group(m_groupTag) : nullptr;
    if (group) {
        const QString chosen = m_source->selectedMember(m_groupTag);
        const DelayMap &delays = m_source->delays();
        const QSet<QString> &testing = m_source->testingTags();
        next.reserve(group->items.size());
        for (const ProxyGroupItem &item : group->items) {
            ProxyMemberRow row;
            row.coreIndex = next.size();
            row.tag = item.tag;
            row.type = item.type;
            // A member that is itself an automatic group shows the member it currently uses.
            const ProxyGroup *inner = m_source->group(item.tag);
            // For example, a member that is a urltest group currently using "hk-1" shows the
            // shownText of "hk-1"; any other member shows its type.
            row.subtitle = inner && inner->type == QLatin1String("urltest") && !inner->selected.isEmpty()
                ? shownText(inner->selected)
                : item.type;
            // 0 stands for no measurement, as in ProxyMemberRow::delay.
            row.delay = delays.value(item.tag, 0);
            row.selected = item.tag == chosen;
            row.testing = testing.contains(item.tag);
            next.append(std::move(row));
        }
        sortMembers(next, m_source->sortType(), delays);
    }
    applyRows(std::move(next));
    m_current = true;
    announce();
}

void ProxyMembersModel::refresh()
{
    // Without rows known to match the latest report, only a full rebuild gives the right members.
    if (!m_current || !m_source) {
        rebuild();
        return;
    }
    const QString chosen = m_source->selectedMember(m_groupTag);
    const QSet<QString> &testing = m_source->testingTags();
    const DelayMap &delays = m_source->delays();
    const SortType order = m_source->sortType();

    // Sort keys per current row, then the rows' new order; equal keys keep the core's order.
    const qsizetype n = m_rows.size();
    QList<qint64> delayKey;
    if (order == SortType::delay) {
        delayKey.reserve(n);
        for (const ProxyMemberRow &row : std::as_const(m_rows)) {
            const auto it = delays.constFind(row.tag);
            delayKey.append(it == delays.constEnd() ? untestedDelay : *it);
        }
    }
    // from[k] is the current row that moves to position k; applyReordered receives it together
    // with the new rows.
    QList<qsizetype> from(n);
    std::iota(from.begin(), from.end(), qsizetype(0));
    const QList<ProxyMemberRow> &rows = m_rows;
    // std::sort is not stable, but the final tie-break on coreIndex makes the order total, so it
    // matches what sortMembers gives after a rebuild.
    std::sort(from.begin(), from.end(), [&](qsizetype a, qsizetype b) {
        switch (order) {
        case SortType::name:
            if (rows[a].tag != rows[b].tag)
                return rows[a].tag < rows[b].tag;
            break;
        case SortType::delay:
            if (delayKey[a] != delayKey[b])
                return delayKey[a] < delayKey[b];
            break;
        case SortType::defaults: break;
        }
        return rows[a].coreIndex < rows[b].coreIndex;
    });

    QList<ProxyMemberRow> next;
    next.reserve(n);
    for (const qsizetype i : std::as_const(from)) {
        // Copies keep their delay and subtitle; only the selection and testing flags are
        // recomputed.
        ProxyMemberRow row = rows[i];
        row.selected = row.tag == chosen;
        row.testing = testing.contains(row.tag);
        next.append(std::move(row));
    }
    applyReordered(std::move(next), from);
    announce();
}

// Writes new delays into the rows without reordering them and emits one dataChanged per run of
// adjacent changed rows: changes at rows 2, 3, 4 and 7 give two signals, 2 to 4 and 7 to 7. A tag
// missing from the map becomes 0.
void ProxyMembersModel::applyDelays()
{
    if (!m_source)
        return;
    const DelayMap &delays = m_source->delays();
    qsizetype runStart = -1;
    // end is exclusive, so the run ends at end - 1.
    const auto flush = [&](qsizetype end) {
        if (runStart >= 0)
            Q_EMIT dataChanged(index(static_cast<int>(runStart)), index(static_cast<int>(end - 1)), {DelayRole});
        runStart = -1;
    };
    for (qsizetype r = 0; r < m_rows.size(); ++r) {
        const qint64 delay = delays.value(m_rows[r].tag, 0);
        if (delay == m_rows[r].delay) {
            flush(r);
            continue;
        }
        m_rows[r].delay = delay;
        if (runStart < 0)
            runStart = r;
    }
    flush(m_rows.size());
}

// Compares with the last announced values, so the signals fire only when count or selected row
// actually moved.
void ProxyMembersModel::announce()
{
    const int count = rowCount();
    if (count != m_lastCount) {
        m_lastCount = count;
        Q_EMIT countChanged();
    }
    const int selected = selectedRow();
    if (selected != m_lastSelectedRow) {
        m_lastSelectedRow = selected;
        Q_EMIT selectedRowChanged();
    }
}

QVariant ProxyMembersModel::data(const QModelIndex &index, int role) const
{
    const ProxyMemberRow *row = rowAt(index);
    if (!row)
        return {};
    switch (role) {
    case Qt::DisplayRole:
    case TagRole: return row->tag;
    case TypeRole: return row->type;
    case SubtitleRole: return row->subtitle;
    // Delays are handed to QML as double, its number type.
    case DelayRole: return static_cast<double>(row->delay);
    case SelectedRole: return row->selected;
    case TestingRole: return row->testing;
    }
    return {};
}

QHash<int, QByteArray> ProxyMembersModel::roleNames() const
{
    return {
        {TagRole, "tag"},     {TypeRole, "type"},         {SubtitleRole, "subtitle"},
        {DelayRole, "delay"}, {SelectedRole, "selected"}, {TestingRole, "testing"},
    };
}

} // namespace norvane
