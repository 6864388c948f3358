#pragma once

#include <algorithm>

#include <QAbstractListModel>
#include <QHash>
#include <QList>
#include <QString>

// A list model whose rows carry a unique key (a proxy tag, a profile's file), refreshed from a new
// list of rows with the changes that turn the old list into the new one: rows whose key left are
// removed, rows whose key stays are kept (reordered by one layout change when their order changed),
// rows with a new key are inserted where they belong, and a kept row whose data changed reports only
// the roles that changed. Views therefore keep their delegates, scroll position and current item
// across a refresh, and a refresh of thousands of rows costs a few hash look-ups per row.
//
// Row provides `key()` and a static `changedRoles(before, after)` giving the roles that differ.
namespace norvane {

template <typename Row> class KeyedRowsModel : public QAbstractListModel
{
public:
    using QAbstractListModel::QAbstractListModel;

    [[nodiscard]] int rowCount(const QModelIndex &parent = {}) const override
    {
        return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
    }
    [[nodiscard]] const QList<Row> &rows() const { return m_rows; }

protected:
    [[nodiscard]] const Row *rowAt(const QModelIndex &index) const
    {
        if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
            return nullptr;
        return &m_rows[index.row()];
    }

    // Replaces the rows by `next`, reporting the difference row by row.
    void applyRows(QList<Row> next)
    {
        QHash<QString, qsizetype> position;
        position.reserve(next.size());
        for (qsizetype i = 0; i < next.size(); ++i) {
            if (position.contains(next[i].key())) {
                // Keys that repeat cannot be followed row by row; such a list replaces the old one whole.
                beginResetModel();
                m_rows = std::move(next);
                endResetModel();
                return;
            }
            position.insert(next[i].key(), i);
        }
        if (m_rows.isEmpty() && next.isEmpty())
            return;
        if (m_rows.isEmpty()) {
            beginInsertRows({}, 0, static_cast<int>(next.size() - 1));
            m_rows = std::move(next);
            endInsertRows();
            return;
        }
        if (next.isEmpty()) {
            beginRemoveRows({}, 0, static_cast<int>(m_rows.size() - 1));
            m_rows.clear();
            endRemoveRows();
            return;
        }

        // Where each current row goes in the new list, or -1 when its key leaves.
        QList<qsizetype> target;
        target.reserve(m_rows.size());
        for (const Row &row : std::as_const(m_rows))
            target.append(position.value(row.key(), -1));
        removeLeaving(target);
        reorderKept(target, next.size());
        insertArriving(next);
        reportChanges(next);
    }

    // Replaces the rows by `next`, which holds the same keys in another order: next[i] is what
    // row from[i] becomes. Cheaper than applyRows when only the order and some data changed.
    void applyReordered(QList<Row> next, const QList<qsizetype> &from)
    {
        Q_ASSERT(next.size() == m_rows.size() && from.size() == m_rows.size());
        bool identity = true;
        for (qsizetype i = 0; i < from.size() && identity; ++i)
            identity = from[i] == i;
        if (!identity) {
            Q_EMIT layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
            QList<int> newRowOf(m_rows.size());
            QList<Row> moved;
            moved.reserve(m_rows.size());
            for (qsizetype i = 0; i < from.size(); ++i) {
                newRowOf[from[i]] = static_cast<int>(i);
                moved.append(std::move(m_rows[from[i]]));
            }
            m_rows = std::move(moved);
            const QModelIndexList before = persistentIndexList();
            QModelIndexList after;
            after.reserve(before.size());
            for (const QModelIndex &index : before)
                after.append(createIndex(newRowOf[index.row()], index.column()));
            changePersistentIndexList(before, after);
            Q_EMIT layoutChanged({}, QAbstractItemModel::VerticalSortHint);
        }
        reportChanges(next);
    }

    QList<Row> m_rows;

private:
    // Rows whose key is not in the new list go, back to front in contiguous runs.
    void removeLeaving(QList<qsizetype> &target)
    {
        qsizetype end = m_rows.size();
        while (end > 0) {
            if (target[end - 1] >= 0) {
                --end;
                continue;
            }
            qsizetype begin = end - 1;
            while (begin > 0 && target[begin - 1] < 0)
                --begin;
            beginRemoveRows({}, static_cast<int>(begin), static_cast<int>(end - 1));
            m_rows.remove(begin, end - begin);
            target.remove(begin, end - begin);
            endRemoveRows();
            end = begin;
        }
    }

    // The kept rows take the order they have in the new list. Their targets are distinct positions
    // below `nextSize`, so the new order is found by placing each row at its target (no sorting).
    void reorderKept(const QList<qsizetype> &target, qsizetype nextSize)
    {
        bool ordered = true;
        for (qsizetype i = 1; i < target.size() && ordered; ++i)
            ordered = target[i - 1] < target[i];
        if (ordered)
            return;

        Q_EMIT layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
        QList<qsizetype> rowAt(nextSize, -1);
        for (qsizetype i = 0; i < target.size(); ++i)
            rowAt[target[i]] = i;
        QList<int> newRowOf(m_rows.size());
        QList<Row> sorted;
        sorted.reserve(m_rows.size());
        for (const qsizetype old : std::as_const(rowAt)) {
            if (old < 0)
                continue;
            newRowOf[old] = static_cast<int>(sorted.size());
            sorted.append(std::move(m_rows[old]));
        }
        m_rows = std::move(sorted);
        const QModelIndexList from = persistentIndexList();
        QModelIndexList to;
        to.reserve(from.size());
        for (const QModelIndex &index : from)
            to.append(createIndex(newRowOf[index.row()], index.column()));
        changePersistentIndexList(from, to);
        Q_EMIT layoutChanged({}, QAbstractItemModel::VerticalSortHint);
    }

    // With the kept rows in order, every row of `next` that does not match the kept row at its place
    // is new; consecutive new rows are inserted together.
    void insertArriving(const QList<Row> &next)
    {
        qsizetype row = 0;
        qsizetype i = 0;
        while (i < next.size()) {
            if (row < m_rows.size() && m_rows[row].key() == next[i].key()) {
                ++row;
                ++i;
                continue;
            }
            qsizetype j = i;
            while (j < next.size() && (row >= m_rows.size() || m_rows[row].key() != next[j].key()))
                ++j;
            beginInsertRows({}, static_cast<int>(row), static_cast<int>(row + (j - i) - 1));
            m_rows.insert(row, j - i, Row{});
            std::copy(next.begin() + i, next.begin() + j, m_rows.begin() + row);
            endInsertRows();
            row += j - i;
            i = j;
        }
    }

    // Rows now line up with `next`; those whose data changed report their roles, in contiguous runs.
    void reportChanges(QList<Row> &next)
    {
        qsizetype runStart = -1;
        QList<int> runRoles;
        const auto flush = [&](qsizetype end) {
            if (runStart < 0)
                return;
            Q_EMIT dataChanged(index(static_cast<int>(runStart)), index(static_cast<int>(end - 1)), runRoles);
            runStart = -1;
            runRoles.clear();
        };
        for (qsizetype r = 0; r < m_rows.size(); ++r) {
            const QList<int> roles = Row::changedRoles(m_rows[r], next[r]);
            // Taken over even without a visible change: a row may carry more than its roles show.
            m_rows[r] = std::move(next[r]);
            if (roles.isEmpty()) {
                flush(r);
                continue;
            }
            if (runStart < 0)
                runStart = r;
            for (int role : roles) {
                if (!runRoles.contains(role))
                    runRoles.append(role);
            }
        }
        flush(m_rows.size());
    }
};

} // namespace norvane
