#pragma once

#include <QHash>
#include <QList>
#include <QPointer>
#include <QQmlParserStatus>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "domain/enums.h"
#include "domain/proxygroup.h"
#include "ui/keyedrowsmodel.h"

// The members of one proxy group as the Proxies screen lists them: tag, subtitle, measured delay,
// whether it is the group's choice and whether its single test is running, sorted by the screen's
// order. Built for subscriptions with tens of thousands of members: a new report from the core is
// applied row by row (see KeyedRowsModel), and new delays only touch the delay role of the rows whose
// delay changed, without re-sorting: the order follows the delays at the last rebuild, which happens
// when the report, the selection, the running tests or the sort order change.
namespace norvane {

class ProxiesViewModel;

struct ProxyMemberRow
{
    QString tag;
    QString type;
    QString subtitle;
    qint64 delay = 0; // shown delay; 0 when none was measured
    bool selected = false;
    bool testing = false;
    qsizetype coreIndex = 0; // position in the core's report, for the default order

    [[nodiscard]] const QString &key() const { return tag; }
    [[nodiscard]] static QList<int> changedRoles(const ProxyMemberRow &before, const ProxyMemberRow &after);
};

class ProxyMembersModel : public KeyedRowsModel<ProxyMemberRow>, public QQmlParserStatus
{
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    Q_PROPERTY(QString groupTag READ groupTag WRITE setGroupTag NOTIFY groupTagChanged)
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    // The row of the group's chosen member, or -1.
    Q_PROPERTY(int selectedRow READ selectedRow NOTIFY selectedRowChanged)
public:
    enum Role {
        TagRole = Qt::UserRole + 1,
        TypeRole,
        SubtitleRole,
        DelayRole,
        SelectedRole,
        TestingRole,
    };
    Q_ENUM(Role)

    // Made by QML: follows its engine's Proxies singleton once the engine begins building it.
    explicit ProxyMembersModel(QObject *parent = nullptr);
    // Follows `source` (tests, benchmarks).
    explicit ProxyMembersModel(ProxiesViewModel *source, QObject *parent = nullptr);

    void classBegin() override;
    void componentComplete() override {}

    [[nodiscard]] QString groupTag() const { return m_groupTag; }
    void setGroupTag(const QString &tag);
    [[nodiscard]] int count() const { return rowCount(); }
    [[nodiscard]] int selectedRow() const;

    [[nodiscard]] QVariant data(const QModelIndex &index, int role) const override;
    [[nodiscard]] QHash<int, QByteArray> roleNames() const override;

    // The order of a sort type over members (stable; equal keys keep the core's order). Delays not
    // measured count as 2^31, so untested members come last and failed ones (below 0) first.
    static void sortMembers(QList<ProxyMemberRow> &rows, SortType order, const QHash<QString, qint64> &delays);

Q_SIGNALS:
    void groupTagChanged();
    void countChanged();
    void selectedRowChanged();

private:
    void follow(ProxiesViewModel *source);
    void rebuild();
    // The same members with a new selection, running tests or sort order: no look-up by tag needed.
    void refresh();
    void applyDelays();
    void announce();

    QPointer<ProxiesViewModel> m_source;
    QString m_groupTag;
    // The rows hold the members of the latest report (refresh() may be used instead of rebuild()).
    bool m_current = false;
    int m_lastCount = 0;
    int m_lastSelectedRow = -1;
};

} // namespace norvane
