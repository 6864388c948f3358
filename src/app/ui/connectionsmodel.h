#pragma once

#include <functional>

#include <QPointer>
#include <QString>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

#include "domain/connectioninfo.h"
#include "ui/keyedrowsmodel.h"

class QQmlEngine;
class QJSEngine;

// The connections view's list, seen from QML as the singleton "OpenConnections": the core's open
// connections with destination, inbound, outbound chain, rule, bytes up and down and duration,
// sorted by a chosen column. While the view is open (active) the list is read again every second and
// applied row by row; a connection the core reports closed leaves the list at once.
namespace norvane {

class Dialogs;
class LibCore;

struct ConnectionRow
{
    QString id; // the core's id, as text (the row key)
    ConnectionInfo info;
    QString chainText; // "Proxy → node-1"
    QString uploadText;
    QString downloadText;
    QString durationText;

    [[nodiscard]] const QString &key() const { return id; }
    [[nodiscard]] static QList<int> changedRoles(const ConnectionRow &before, const ConnectionRow &after);
};

class ConnectionsModel : public KeyedRowsModel<ConnectionRow>
{
    Q_OBJECT
    QML_NAMED_ELEMENT(OpenConnections)
    QML_SINGLETON
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    // The column the list is sorted by: "destination", "inbound", "chain", "rule", "upload",
    // "download" or "duration".
    Q_PROPERTY(QString sortKey READ sortKey WRITE setSortKey NOTIFY sortChanged)
    Q_PROPERTY(bool ascending READ ascending WRITE setAscending NOTIFY sortChanged)
    // True while the view is on screen: the list is kept current only then.
    Q_PROPERTY(bool active READ active WRITE setActive NOTIFY activeChanged)
    // Why the last reading failed, in the user's language; "" after a good one.
    Q_PROPERTY(QString error READ error NOTIFY errorChanged)
public:
    enum Role {
        IdRole = Qt::UserRole + 1,
        DestinationRole,
        InboundRole,
        NetworkRole,
        ChainRole,
        RuleRole,
        UploadRole,
        DownloadRole,
        UploadTextRole,
        DownloadTextRole,
        DurationRole,
    };
    Q_ENUM(Role)

    // No default parent: a QML singleton that can be built without arguments would be built by the
    // engine instead of taken from create().
    explicit ConnectionsModel(QObject *parent);

    // The model of the screen models given to the engine (ScreenModels).
    static ConnectionsModel *create(QQmlEngine *engine, QJSEngine *);

    // Points the list at a core controller (null: empty).
    void bind(LibCore *core);
    // Where a failed action is shown; none: it is not shown.
    void useDialogs(Dialogs *dialogs);

    [[nodiscard]] int count() const { return rowCount(); }
    [[nodiscard]] QString sortKey() const { return m_sortKey; }
    void setSortKey(const QString &key);
    [[nodiscard]] bool ascending() const { return m_ascending; }
    void setAscending(bool ascending);
    [[nodiscard]] bool active() const { return m_active; }
    void setActive(bool active);
    [[nodiscard]] QString error() const { return m_error; }

    [[nodiscard]] QVariant data(const QModelIndex &index, int role) const override;
    [[nodiscard]] QHash<int, QByteArray> roleNames() const override;

    // Reads the list from the core now.
    Q_INVOKABLE void refresh();
    // Sorts by `key`; the same key again turns the order round.
    Q_INVOKABLE void sortBy(const QString &key);
    Q_INVOKABLE void close(const QString &id);
    Q_INVOKABLE void closeAll();

    // Applies a list as if the core had answered it (the refresh does this).
    void setConnections(const QList<ConnectionInfo> &connections);
    // The clock durations are measured against, and the refresh period; tests set both.
    std::function<qint64()> now;
    void setInterval(int ms) { m_timer.setInterval(ms); }

Q_SIGNALS:
    void countChanged();
    void sortChanged();
    void activeChanged();
    void errorChanged();

private:
    void apply();
    void setError(const QString &error);
    void dropRow(qint64 id);

    QPointer<LibCore> m_core;
    QPointer<Dialogs> m_dialogs;
    QList<QMetaObject::Connection> m_connections;
    QList<ConnectionInfo> m_latest;
    QString m_sortKey = QStringLiteral("duration");
    bool m_ascending = false; // the longest-lasting first
    bool m_active = false;
    bool m_reading = false;
    QString m_error;
    QTimer m_timer;
    int m_lastCount = 0;
};

} // namespace norvane
