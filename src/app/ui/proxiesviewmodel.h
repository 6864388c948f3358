#pragma once

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include "core/coredecoders.h"
#include "domain/enums.h"
#include "domain/proxygroup.h"
#include "util/observable.h"

class QQmlEngine;
class QJSEngine;

// What the Proxies screen shows and does, seen from QML as the singleton "Proxies": the groups the
// running core reports (one tab each), the members' selection and measured delays, the sort order
// of the member lists, and the latency tests and selections the user starts.
//
// The tab list changes only when the groups' tags change: a new report with the same tags in the
// same order (which the core sends after every test and selection) leaves the tabs alone. The
// member lists themselves are ProxyMembersModel instances that follow this object.
namespace norvane {

class AppState;
class Dialogs;
class LibCore;

class ProxiesViewModel : public QObject
{
    Q_OBJECT
    QML_NAMED_ELEMENT(Proxies)
    QML_SINGLETON
    Q_PROPERTY(QStringList groupTags READ groupTags NOTIFY groupTagsChanged)
    // 0 default (the core's order), 1 by name, 2 by delay.
    Q_PROPERTY(int sortType READ sortTypeIndex WRITE setSortTypeIndex NOTIFY sortTypeChanged)
    Q_PROPERTY(bool groupTesting READ groupTesting NOTIFY groupTestingChanged)
    // Changes whenever a member's reason for a failed delay test does (for delayError()).
    Q_PROPERTY(int delayErrorRevision READ delayErrorRevision NOTIFY delayErrorsChanged)
public:
    explicit ProxiesViewModel(QObject *parent);

    // The model of the screen models given to the engine (ScreenModels).
    static ProxiesViewModel *create(QQmlEngine *engine, QJSEngine *);

    // Points the screen at a core controller (null: none, every list is empty). app: where the
    // Delay Test URL setting is read for each test (null: the core's own choice).
    void bind(LibCore *core, AppState *app = nullptr);
    // Where a failed action is shown; none: it is not shown.
    void useDialogs(Dialogs *dialogs);

    [[nodiscard]] QStringList groupTags() const { return m_groupTags; }
    [[nodiscard]] int sortTypeIndex() const { return static_cast<int>(sortOrder.peek()); }
    void setSortTypeIndex(int index);
    [[nodiscard]] bool groupTesting() const { return m_groupTesting.peek(); }

    // What the member lists read.
    [[nodiscard]] const QList<ProxyGroup> &groups() const;
    [[nodiscard]] const ProxyGroup *group(const QString &tag) const;
    [[nodiscard]] QString selectedMember(const QString &groupTag) const;
    [[nodiscard]] const DelayMap &delays() const;
    [[nodiscard]] const QSet<QString> &testingTags() const { return m_testingTags.peek(); }
    [[nodiscard]] SortType sortType() const { return sortOrder.peek(); }

    // Whether the user may choose the member of a group (automatic groups choose for themselves).
    Q_INVOKABLE bool isSelectable(const QString &groupTag) const;
    // Asks the core to use `member` in `group`; a failure is shown as an error dialog. Gives false,
    // and sends nothing, when the group is not selectable.
    Q_INVOKABLE bool select(const QString &groupTag, const QString &member);
    // Measures one member; the result, when above 0, becomes its delay.
    Q_INVOKABLE void testDelay(const QString &tag);
    // Measures every member of the group at `index` of the reported groups; their delays are cleared
    // while the test runs. Nothing happens for an index out of range or a group without members.
    Q_INVOKABLE void testGroup(int index);
    // Why the member's last single test failed, in the core's words; "" when it did not fail.
    Q_INVOKABLE QString delayError(const QString &tag) const { return m_delayErrors.value(tag); }
    [[nodiscard]] int delayErrorRevision() const { return m_delayErrorRevision; }

    // The sort order of the member lists; it outlives the screen.
    Observable<SortType> sortOrder{SortType::defaults};

Q_SIGNALS:
    void groupTagsChanged();
    void sortTypeChanged();
    void groupTestingChanged();
    // For the member lists: the report, the selections, the delays or the running tests changed.
    void groupsChanged();
    void selectionChanged();
    void delaysChanged();
    void testingTagsChanged();
    void delayErrorsChanged();

private:
    void onGroupsChanged();
    void setTesting(const QString &tag, bool testing);
    void setDelayError(const QString &tag, const QString &error);

    QPointer<LibCore> m_core;
    QPointer<Dialogs> m_dialogs;
    AppState *m_app = nullptr;
    QList<QMetaObject::Connection> m_connections;
    QStringList m_groupTags;
    QHash<QString, qsizetype> m_groupIndex; // group tag -> position in the report
    Observable<QSet<QString>> m_testingTags;
    Observable<bool> m_groupTesting{false};
    QHash<QString, QString> m_delayErrors;
    int m_delayErrorRevision = 0;
};

} // namespace norvane
