#pragma once

#include <functional>
#include <optional>

#include <QPointer>
#include <QSet>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "domain/profile.h"
#include "ui/keyedrowsmodel.h"

class QQmlEngine;
class QJSEngine;

// The profile list as the Profiles screen shows it, seen from QML as the singleton "Profiles": one
// row per profile with its name, type, traffic, age and expiry, and the screen's actions (select,
// add from a URL or a file, update, edit, remove) with their failure messages.
//
// Rows follow the app state's profile list and selection; the ages are worked out again when the
// screen's clock ticks and when the language changes.
namespace norvane {

class AppState;
class Dialogs;
class MessageBar;
class SubscriptionService;

struct ProfileRow
{
    QString file;
    QString name;
    QString typeLabel; // "URL" or "FILE"
    bool subscription = false;
    bool selected = false;
    bool hasTraffic = false; // a quota (total above 0) is known
    double usage = 0;        // used / total, 0 to 1
    QString usageText;       // "1.5 GB / 100.0 GB"
    QString age;             // "5 minutes ago"
    QString expiry;          // "25.06.30", or "" without an expiry
    bool updating = false;
    // Where the profile comes from and how many nodes it has ("sub.example.com · 12 nodes"), so
    // that two profiles of one provider can be told apart.
    QString source;
    QString url;
    int interval = 0;

    [[nodiscard]] const QString &key() const { return file; }
    [[nodiscard]] static QList<int> changedRoles(const ProfileRow &before, const ProfileRow &after);
};

class ProfilesModel : public KeyedRowsModel<ProfileRow>
{
    Q_OBJECT
    QML_NAMED_ELEMENT(Profiles)
    QML_SINGLETON
    Q_PROPERTY(int count READ count NOTIFY countChanged)
    // How often the screen refreshes the ages, in milliseconds.
    Q_PROPERTY(int tickInterval READ tickInterval NOTIFY tickIntervalChanged)
public:
    enum Role {
        FileRole = Qt::UserRole + 1,
        NameRole,
        TypeLabelRole,
        SubscriptionRole,
        SelectedRole,
        HasTrafficRole,
        UsageRole,
        UsageTextRole,
        AgeRole,
        ExpiryRole,
        UpdatingRole,
        UrlRole,
        IntervalRole,
        SourceRole,
    };
    Q_ENUM(Role)

    // What the edit dialog gives back.
    struct EditResult
    {
        QString name;
        std::optional<QString> url;
        int interval = 0;
        bool urlChanged = false;
    };

    explicit ProfilesModel(QObject *parent);

    // The model of the screen models given to the engine (ScreenModels).
    static ProfilesModel *create(QQmlEngine *engine, QJSEngine *);

    // Points the screen at the app state it shows and the service that runs its actions; a null one
    // reads as empty and its actions do nothing.
    void bind(AppState *app, SubscriptionService *subscriptions);
    // Where the outcome of an import or update is posted; none: it is not posted.
    void useMessageBar(MessageBar *messages) { m_messages = messages; }
    // Where a failed import, update or edit is shown; none: it is not shown.
    void useDialogs(Dialogs *dialogs);

    [[nodiscard]] int count() const { return rowCount(); }
    [[nodiscard]] int tickInterval() const { return m_tickInterval; }
    void setTickInterval(int ms);
    // The clock the ages are measured against (milliseconds since the epoch); tests move it.
    void setClock(std::function<qint64()> now);

    [[nodiscard]] QVariant data(const QModelIndex &index, int role) const override;
    [[nodiscard]] QHash<int, QByteArray> roleNames() const override;

    // The expiry date as the cards show it: year modulo 100, month and day with two digits, in local
    // time ("31.01.05"); "" for no expiry (absent or below 1 second).
    [[nodiscard]] static QString expiryText(std::optional<qint64> expireSeconds);
    // The proxy nodes of a core configuration: its outbounds less the groups and the built-in ones
    // (direct, block, dns). -1 when the text is not a configuration.
    [[nodiscard]] static int countNodes(const QByteArray &configJson);
    // The edit dialog's rules: an empty name keeps the old one; a subscription needs a URL (nullopt:
    // the dialog stays open); an interval that is not a whole number counts as 0.
    [[nodiscard]] static std::optional<EditResult> editResult(const Profile &profile, const QString &nameField,
                                                              const QString &urlField, const QString &intervalField);

    // The values the edit dialog starts with: name, url, interval ("" below 1), subscription.
    Q_INVOKABLE QVariantMap profile(const QString &file) const;
    Q_INVOKABLE void select(const QString &file);
    // Works the ages out again (the screen's clock).
    Q_INVOKABLE void refreshAges();
    // What is wrong with a typed subscription address, in the user's language; "" when it can be
    // fetched (http or https with a host) and for a blank text, which the dialog ignores.
    Q_INVOKABLE QString urlProblem(const QString &text) const;
    // Imports a subscription URL for the add dialog `dialog`. Gives false, and does nothing, for a
    // blank text or one urlProblem() refuses; otherwise importFinished(dialog, ok) follows, possibly
    // before this returns (a failure found before any download). A failure shows the error dialog.
    Q_INVOKABLE bool importUrl(const QString &text, QObject *dialog);
    // Copies a local configuration file (yaml, yml, json or txt) into the profiles, converted by the
    // core. Failures are shown as error dialogs while `page` is on screen.
    Q_INVOKABLE void addFromFile(const QString &pathOrUrl, QObject *page);
    // Downloads a subscription again.
    Q_INVOKABLE void update(const QString &file, QObject *page);
    // Replaces a local file profile's content with a newly picked file (converted and checked as
    // an added file is), keeping its name, place and selection.
    Q_INVOKABLE void reimportFile(const QString &file, const QString &pathOrUrl, QObject *page);
    // The edit dialog's OK: gives false when the dialog must stay open, else applies the edit.
    Q_INVOKABLE bool submitEdit(const QString &file, const QString &nameField, const QString &urlField,
                                const QString &intervalField, QObject *page);
    // Removes a profile (after the screen's confirmation) and its file.
    Q_INVOKABLE void remove(const QString &file);

Q_SIGNALS:
    void countChanged();
    void tickIntervalChanged();
    void importFinished(QObject *dialog, bool ok);

private:
    void rebuild();
    [[nodiscard]] std::optional<Profile> find(const QString &file) const;
    void setUpdating(const QString &file, bool updating);
    [[nodiscard]] int nodesOf(const QString &file);

    QPointer<AppState> m_app;
    QPointer<SubscriptionService> m_subscriptions;
    QPointer<MessageBar> m_messages;
    QPointer<Dialogs> m_dialogs;
    QList<QMetaObject::Connection> m_connections;
    // Profiles whose update is running: each card's Update button waits for its own update only.
    QSet<QString> m_updating;
    // Often enough that an age never lags by more than about half a minute: "a moment ago" must
    // not stay on a card for minutes.
    int m_tickInterval = 30 * 1000;
    std::function<qint64()> m_now;
    // Node counts by file, kept while the file's size and modification time stay the same, so a
    // rebuild does not read every profile again.
    struct NodeCount
    {
        QDateTime modified;
        qint64 size = -1;
        int nodes = -1;
    };
    QHash<QString, NodeCount> m_nodeCounts;
    int m_lastCount = 0;
};

} // namespace norvane
