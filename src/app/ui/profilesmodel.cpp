/*
 * Turns the app state's profile list and selection into display rows and rebuilds the whole list
 * whenever either changes, the locale changes or the screen's clock ticks, handing the new rows to
 * applyRows. The screen's actions start coroutines that call the subscription service and report
 * through the dialogs and the message bar. Each coroutine holds its objects as QPointers, so a
 * model, page or service destroyed during a download is noticed afterwards. Files under update are
 * kept in m_updating, which both blocks a second update of the same file and is shown on its card.
 */
#include "ui/profilesmodel.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QQmlEngine>
#include <QUrl>

#include "i18n/format.h"
#include "i18n/localesettings.h"
#include "i18n/relativetime.h"
#include "i18n/tr.h"
#include "services/appstate.h"
#include "services/conversionnotes.h"
#include "services/subscriptionservice.h"
#include "services/urlmasking.h"
#include "ui/dialogs.h"
#include "ui/messagebar.h"
#include "ui/screenmodels.h"
#include "util/displaytext.h"
#include "util/errors.h"

namespace norvane {

namespace {

// Without a dialogs object the message is dropped. The dialog's return value is not used.
void showError(Dialogs *dialogs, const QString &message)
{
    if (!dialogs)
        return;
    [[maybe_unused]] auto shown = dialogs->showErrorDialog(message);
}

} // namespace

QList<int> ProfileRow::changedRoles(const ProfileRow &before, const ProfileRow &after)
{
    // Lists only the roles whose values differ, so a row where only the age changed gives just
    // AgeRole. file is the key and is not compared.
    QList<int> roles;
    if (before.name != after.name)
        roles << ProfilesModel::NameRole;
    if (before.typeLabel != after.typeLabel)
        roles << ProfilesModel::TypeLabelRole;
    if (before.subscription != after.subscription)
        roles << ProfilesModel::SubscriptionRole;
    if (before.selected != after.selected)
        roles << ProfilesModel::SelectedRole;
    if (before.hasTraffic != after.hasTraffic)
        roles << ProfilesModel::HasTrafficRole;
    if (before.usage != after.usage)
        roles << ProfilesModel::UsageRole;
    if (before.usageText != after.usageText)
        roles << ProfilesModel::UsageTextRole;
    if (before.age != after.age)
        roles << ProfilesModel::AgeRole;
    if (before.expiry != after.expiry)
        roles << ProfilesModel::ExpiryRole;
    if (before.updating != after.updating)
        roles << ProfilesModel::UpdatingRole;
    if (before.url != after.url)
        roles << ProfilesModel::UrlRole;
    if (before.interval != after.interval)
        roles << ProfilesModel::IntervalRole;
    if (before.source != after.source)
        roles << ProfilesModel::SourceRole;
    return roles;
}

ProfilesModel::ProfilesModel(QObject *parent)
    : KeyedRowsModel<ProfileRow>(parent)
{
    // Ages and node-count texts are in the user's language, so a locale change rebuilds every row.
    connect(&LocaleSettings::instance(), &LocaleSettings::localeChanged, this, &ProfilesModel::rebuild);
}

ProfilesModel *ProfilesModel::create(QQmlEngine *engine, QJSEngine *)
{
    return ScreenModels::singletonFor(engine, &ScreenModels::profiles);
}

void ProfilesModel::bind(AppState *app, SubscriptionService *subscriptions)
{
    // Connections to a previous app state are cut, and its running-update marks are forgotten,
    // before the new one is bound.
    for (const auto &c : std::as_const(m_connections))
        disconnect(c);
    m_connections.clear();
    m_app = app;
    m_subscriptions = subscriptions;
    m_updating.clear();
    if (app) {
        m_connections << connect(&app->profiles, &ObservableBase::changed, this, &ProfilesModel::rebuild);
        m_connections << connect(&app->selectedFile, &ObservableBase::changed, this, &ProfilesModel::rebuild);
        // An app state that goes away (a test's) leaves an empty list.
        m_connections << connect(app, &QObject::destroyed, this, &ProfilesModel::rebuild, Qt::QueuedConnection);
    }
    // Rebuilds at once, so binding a null app state empties the list straight away.
    rebuild();
}

void ProfilesModel::setTickInterval(int ms)
{
    if (ms == m_tickInterval)
        return;
    m_tickInterval = ms;
    Q_EMIT tickIntervalChanged();
}

void ProfilesModel::setClock(std::function<qint64()> now)
{
    // An empty function makes rebuild() fall back to the system clock.
    m_now = std::move(now);
}

QString ProfilesModel::expiryText(std::optional<qint64> expireSeconds)
{
    // A missing expiry, 0 or a negative time all give an empty text.
    if (!expireSeconds || *expireSeconds < 1)
        return {};
    // The time is converted to local time before the date is taken, so 9 March 2027 local gives
    // "27.03.09".
    const QDate date = QDateTime::fromSecsSinceEpoch(*expireSeconds).toLocalTime().date();
    return QStringLiteral("%1.%2.%3")
        .arg(date.year() % 100)
        .arg(date.month(), 2, 10, QLatin1Char('0'))
        .arg(date.day(), 2, 10, QLatin1Char('0'));
}

void ProfilesModel::rebuild()
{
    QList<ProfileRow> next;
    // One reading of the clock serves every row, so all ages in a rebuild are measured against the
    // same instant.
    const qint64 now = m_now ? m_now() : QDateTime::currentMSecsSinceEpoch();
    if (m_app) {
        const std::optional<QString> selected = m_app->selectedFile.peek();
        const QList<Profile> &profiles = m_app->profiles.peek();
        next.reserve(profiles.size());
        for (const Profile &p : profiles) {
            ProfileRow row;
            row.file = p.file;
            row.name = p.name;
            row.subscription = p.type == ProfileType::url;
            row.typeLabel = row.subscription ? QStringLiteral("URL") : QStringLiteral("FILE");
            row.selected = selected && *selected == p.file;
            // Traffic is shown only with a positive total, which also keeps the division below
            // from dividing by zero. An unknown upload or download counts as 0.
            if (p.userinfo && p.userinfo->total.value_or(0) > 0) {
                const qint64 total = *p.userinfo->total;
                const qint64 used = p.userinfo->upload.value_or(0) + p.userinfo->download.value_or(0);
                row.hasTraffic = true;
                // Usage is clamped: 150 GB used of a 100 GB total gives 1.0, not 1.5.
                row.usage = std::clamp(static_cast<double>(used) / static_cast<double>(total), 0.0, 1.0);
                row.usageText = formatBytes(used) + QStringLiteral(" / ") + formatBytes(total);
            }
            // A profile without a valid time shows no age.
            row.age = p.time.isValid()
                ? relativeTime(p.time.toMSecsSinceEpoch(), now, LocaleSettings::instance().currentLocale())
                : QString();
            row.expiry = expiryText(p.userinfo ? p.userinfo->expire : std::nullopt);
            row.updating = m_updating.contains(p.file);
            row.url = p.url.value_or(QString());
            row.interval = p.interval;
            QStringList source;
            if (p.url) {
                const QString host = QUrl(*p.url).host();
                if (!host.isEmpty())
                    source << shownText(host);
            }
            // A file that is missing or not a readable configuration gives -1 and adds nothing to
            // the source text.
            const int nodes = nodesOf(p.file);
            if (nodes >= 0)
                source << (nodes == 1 ? norvane::tr("profiles.oneNode")
                                      : norvane::tr("profiles.nodeCount", {{"count", QString::number(nodes)}}));
            // Host and node count are joined with a middle dot. Either part may be absent, leaving
            // one part or an empty text.
            row.source = source.join(QStringLiteral(" · "));
            next.append(std::move(row));
        }
    }
    applyRows(std::move(next));
    // countChanged is emitted only when the number of rows differs from the last rebuild, not on
    // every change of content.
    if (rowCount() != m_lastCount) {
        m_lastCount = rowCount();
        Q_EMIT countChanged();
    }
}

int ProfilesModel::countNodes(const QByteArray &configJson)
{
    // The outbound types that are groups or built-ins and are not counted as nodes.
    static const QSet<QString> notNodes{QStringLiteral("selector"), QStringLiteral("urltest"),
                                        QStringLiteral("direct"),   QStringLiteral("block"),
                                        QStringLiteral("dns"),      QStringLiteral("loadbalance")};
    try {
        const json::value config = json::parse(configJson);
        // Text that parses but is not a JSON object is not a configuration, so it gives -1.
        if (!config.is_object())
            return -1;
        const json::value *outbounds = config.as_object().if_contains("outbounds");
        // A configuration without an outbounds array has 0 nodes rather than -1.
        if (!outbounds || !outbounds->is_array())
            return 0;
        int nodes = 0;
        for (const json::value &outbound : outbounds->as_array()) {
            // Entries that are not objects or lack a string type are skipped. Outbounds of types
            // vmess, trojan, selector and direct count 2.
            const json::value *type = outbound.is_object() ? outbound.as_object().if_contains("type") : nullptr;
            if (type && type->is_string()
                && !notNodes.contains(
                    QString::fromUtf8(type->as_string().data(), static_cast<qsizetype>(type->as_string().size()))))
                ++nodes;
        }
        return nodes;
    } catch (const std::exception &) {
        return -1;
    }
}

int ProfilesModel::nodesOf(const QString &file)
{
    const QFileInfo info(QDir(AppState::profilesFullPath()).filePath(file));
    if (!info.exists()) {
        // A vanished file's cached count is dropped, so a later file of that name is read afresh.
        m_nodeCounts.remove(file);
        return -1;
    }
    // A new entry has size -1, which no existing file has, so the first lookup always reads the
    // file. After that it is read again only when its size or modification time changes.
    NodeCount &known = m_nodeCounts[file];
    if (known.size != info.size() || known.modified != info.lastModified()) {
        known.size = info.size();
        known.modified = info.lastModified();
        QFile in(info.filePath());
        // A file that cannot be opened is cached as -1 until it changes.
        known.nodes = in.open(QIODevice::ReadOnly) ? countNodes(in.readAll()) : -1;
    }
    return known.nodes;
}

void ProfilesModel::refreshAges()
{
    // A full rebuild. The cached node counts keep it from reading every profile file again.
    rebuild();
}

QVariant ProfilesModel::data(const QModelIndex &index, int role) const
{
    const ProfileRow *row = rowAt(index);
    // A null row, for an index rowAt does not accept, gives an empty value.
    if (!row)
        return {};
    switch (role) {
    case FileRole: return row->file;
    case Qt::DisplayRole:
    case NameRole: return row->name;
    case TypeLabelRole: return row->typeLabel;
    case SubscriptionRole: return row->subscription;
    case SelectedRole: return row->selected;
    case HasTrafficRole: return row->hasTraffic;
    case UsageRole: return row->usage;
    case UsageTextRole: return row->usageText;
    case AgeRole: return row->age;
    case ExpiryRole: return row->expiry;
    case UpdatingRole: return row->updating;
    case UrlRole: return row->url;
    case IntervalRole: return row->interval;
    case SourceRole: return row->source;
    }
    return {};
}

QHash<int, QByteArray> ProfilesModel::roleNames() const
{
    return {
        {FileRole, "file"},
        {NameRole, "name"},
        {TypeLabelRole, "typeLabel"},
        {SubscriptionRole, "subscription"},
        {SelectedRole, "selected"},
        {HasTrafficRole, "hasTraffic"},
        {UsageRole, "usage"},
        {UsageTextRole, "usageText"},
        {AgeRole, "age"},
        {ExpiryRole, "expiry"},
        {UpdatingRole, "updating"},
        {UrlRole, "url"},
        {IntervalRole, "interval"},
        {SourceRole, "source"},
    };
}

std::optional<Profile> ProfilesModel::find(const QString &file) const
{
    // Gives a copy of the first profile with that file name. It gives nothing when no app state is
    // bound or none matches.
    if (!m_app)
        return std::nullopt;
    for (const Profile &p : m_app->profiles.peek()) {
        if (p.file == file)
            return p;
    }
    return std::nullopt;
}

QVariantMap ProfilesModel::profile(const QString &file) const
{
    const std::optional<Profile> p = find(file);
    if (!p)
        return {};
    // An interval below 1 is offered as an empty field rather than 0.
    return {
        {QStringLiteral("name"), p->name},
        {QStringLiteral("url"), p->url.value_or(QString())},
        {QStringLiteral("interval"), p->interval < 1 ? QString() : QString::number(p->interval)},
        {QStringLiteral("subscription"), p->type == ProfileType::url},
    };
}

void ProfilesModel::select(const QString &file)
{
    if (m_app)
        m_app->selectedFile.set(file);
}

QString ProfilesModel::urlProblem(const QString &text) const
{
    const QString url = text.trimmed();
    // A blank text is not a problem here because the dialog ignores it. importUrl refuses it
    // separately.
    if (url.isEmpty() || isHttpUrl(url))
        return {};
    return norvane::tr("profiles.urlNotHttp");
}

bool ProfilesModel::importUrl(const QString &text, QObject *dialog)
{
    const QString url = text.trimmed();
    if (url.isEmpty() || !urlProblem(url).isEmpty())
        return false;
    // The coroutine lambda is called at once and runs inside this call until its first suspension.
    // It takes everything by value or QPointer because it can outlive this call and the objects it
    // uses.
    [](QPointer<Dialogs> dialogs, QPointer<ProfilesModel> self, QPointer<SubscriptionService> subscriptions,
       QPointer<MessageBar> messages, QPointer<QObject> dialog, QString url) -> QCoro::Task<> {
        std::exception_ptr failure;
        QList<ConversionWarning> leftOut;
        try {
            if (!subscriptions)
                throw StateError(QStringLiteral("Not initialized"));
            leftOut = co_await subscriptions->importSubscription(url);
        } catch (...) {
            failure = std::current_exception();
        }
        // A failure shows the error dialog. A success with left-out parts is queued behind other
        // messages for leftOutMessageMs, and a clean success replaces whatever is shown.
        if (failure)
            showError(dialogs, norvane::tr("profiles.importFailed", {{"error", userErrorText(failure)}}));
        else if (messages && !leftOut.isEmpty())
            messages->enqueue(importedWithWarningsText(leftOut), leftOutMessageMs);
        else if (messages)
            messages->replace(norvane::tr("deepLink.importSuccess"));
        // The dialog is told the outcome only while both it and the model still exist.
        if (self && dialog)
            Q_EMIT self->importFinished(dialog, !failure);
    }(m_dialogs, this, m_subscriptions, m_messages, dialog, url);
    return true;
}

void ProfilesModel::addFromFile(const QString &pathOrUrl, QObject *page)
{
    if (!m_subscriptions)
        return;
    const QUrl url(pathOrUrl);
    const QString path = url.isLocalFile() ? url.toLocalFile() : pathOrUrl;
    [](QPointer<Dialogs> dialogs, QPointer<SubscriptionService> subscriptions, QPointer<MessageBar> messages,
       QPointer<QObject> page, QString path) -> QCoro::Task<> {
        std::exception_ptr failure;
        QString refused;
        QList<ConversionWarning> leftOut;
        try {
            if (!subscriptions)
                throw StateError(QStringLiteral("Not initialized"));
            leftOut = co_await subscriptions->importFile(path);
        } catch (const ProfileExistsError &e) {
            // Refused before anything was read: the reason is the whole message.
            refused = e.message();
        } catch (...) {
            failure = std::current_exception();
        }
        // A refusal is shown even when the page is gone, and other failures only while the page
        // exists. A clean success posts no message.
        if (!refused.isEmpty())
            showError(dialogs, refused);
        else if (failure && page)
            showError(dialogs, norvane::tr("profiles.fileCopyFailed", {{"error", userErrorText(failure)}}));
        else if (!failure && !leftOut.isEmpty() && messages)
            messages->enqueue(importedWithWarningsText(leftOut), leftOutMessageMs);
    }(m_dialogs, m_subscriptions, m_messages, page, path);
}

void ProfilesModel::setUpdating(const QString &file, bool updating)
{
    // Marks or unmarks the file, then rebuilds so its card's updating flag follows.
    if (updating)
        m_updating.insert(file);
    else
        m_updating.remove(file);
    rebuild();
}

void ProfilesModel::update(const QString &file, QObject *page)
{
    const std::optional<Profile> p = find(file);
    // Only subscriptions can be updated, and a file whose update is already running is left alone.
    if (!p || !p->url || m_updating.contains(file))
        return;
    setUpdating(file, true);
    // The coroutine works on a copy of the profile taken now.
    [](QPointer<Dialogs> dialogs, QPointer<ProfilesModel> self, QPointer<SubscriptionService> subscriptions,
       QPointer<QObject> page, Profile profile) -> QCoro::Task<> {
        std::exception_ptr failure;
        try {
            if (!subscriptions)
                throw StateError(QStringLiteral("Not initialized"));
            co_await subscriptions->refreshProfile(profile);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure && page)
            showError(dialogs, norvane::tr("profiles.updateFailed", {{"error", userErrorText(failure)}}));
        // The mark is cleared on failure as well as success, so the card leaves the updating state
        // once the coroutine gets here. A destroyed model is skipped.
        if (self)
            self->setUpdating(profile.file, false);
    }(m_dialogs, this, m_subscriptions, page, *p);
}

void ProfilesModel::reimportFile(const QString &file, const QString &pathOrUrl, QObject *page)
{
    const std::optional<Profile> p = find(file);
    // Only file profiles can be reimported, and not while another update of the same file runs.
    if (!p || p->type != ProfileType::file || m_updating.contains(file))
        return;
    const QUrl url(pathOrUrl);
    const QString path = url.isLocalFile() ? url.toLocalFile() : pathOrUrl;
    setUpdating(file, true);
    [](QPointer<Dialogs> dialogs, QPointer<ProfilesModel> self, QPointer<SubscriptionService> subscriptions,
       QPointer<MessageBar> messages, QPointer<QObject> page, QString file, QString path) -> QCoro::Task<> {
        std::exception_ptr failure;
        QList<ConversionWarning> leftOut;
        try {
            if (!subscriptions)
                throw StateError(QStringLiteral("Not initialized"));
            leftOut = co_await subscriptions->reimportFile(file, path);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure && page)
            showError(dialogs, norvane::tr("profiles.fileCopyFailed", {{"error", userErrorText(failure)}}));
        // Warnings are queued; a clean reimport replaces the shown message.
        if (!failure && messages) {
            if (!leftOut.isEmpty())
                messages->enqueue(importedWithWarningsText(leftOut), leftOutMessageMs);
            else
                messages->replace(norvane::tr("profiles.reimported"));
        }
        if (self)
            self->setUpdating(file, false);
    }(m_dialogs, this, m_subscriptions, m_messages, page, file, path);
}

std::optional<ProfilesModel::EditResult> ProfilesModel::editResult(const Profile &profile, const QString &nameField,
                                                                   const QString &urlField,
                                                                   const QString &intervalField)
{
    EditResult result;
    // The name is taken as typed; only an empty field keeps the old name.
    result.name = nameField.isEmpty() ? profile.name : nameField;
    const bool subscription = profile.type == ProfileType::url;
    if (subscription) {
        const QString url = urlField.trimmed();
        if (url.isEmpty())
            return std::nullopt;
        result.url = url;
        bool ok = false;
        // Surrounding spaces are ignored: " 60 " gives 60, while "abc" or "" fail to parse and
        // give 0.
        const int interval = intervalField.trimmed().toInt(&ok);
        result.interval = ok ? interval : 0;
    } else {
        result.url = profile.url;
        result.interval = profile.interval;
    }
    // For a file profile the URL is copied unchanged, so urlChanged is always false there.
    result.urlChanged = result.url != profile.url;
    return result;
}

bool ProfilesModel::submitEdit(const QString &file, const QString &nameField, const QString &urlField,
                               const QString &intervalField, QObject *page)
{
    const std::optional<Profile> p = find(file);
    if (!p)
        return true; // removed meanwhile: nothing left to edit
    const std::optional<EditResult> edit = editResult(*p, nameField, urlField, intervalField);
    // A subscription left without a URL keeps the dialog open.
    if (!edit)
        return false;

    Profile::Changes changes;
    changes.name = edit->name;
    changes.url = edit->url;
    changes.interval = edit->interval;
    const Profile edited = p->copyWith(changes);

    if (p->type == ProfileType::url && edit->urlChanged) {
        // A new URL is downloaded and checked first; the profile changes only when that works.
        // The card shows the download as an update in progress.
        if (m_updating.contains(file))
            return true;
        setUpdating(file, true);
        [](QPointer<Dialogs> dialogs, QPointer<ProfilesModel> self, QPointer<SubscriptionService> subscriptions,
           QPointer<QObject> page, Profile edited) -> QCoro::Task<> {
            std::exception_ptr failure;
            try {
                if (!subscriptions)
                    throw StateError(QStringLiteral("Not initialized"));
                co_await subscriptions->refreshProfile(edited);
            } catch (...) {
                failure = std::current_exception();
            }
            if (failure && page)
                showError(dialogs, norvane::tr("profiles.urlValidationFailed", {{"error", userErrorText(failure)}}));
            if (self)
                self->setUpdating(edited.file, false);
        }(m_dialogs, this, m_subscriptions, page, edited);
        // true closes the dialog at once. A failed download is reported later through the error
        // dialog while the page exists.
        return true;
    }

    // find() succeeded, so an app state is bound here. The whole list is copied, the matching
    // entry is replaced and the list is set back, and the rows follow through the connection to
    // its changed signal made in bind().
    QList<Profile> list = m_app->profiles.peek();
    for (Profile &entry : list) {
        if (entry.file == file)
            entry = edited;
    }
    m_app->profiles.set(std::move(list));
    return true;
}

void ProfilesModel::remove(const QString &file)
{
    // Without a subscription service nothing is removed.
    if (m_subscriptions)
        m_subscriptions->removeProfile(file);
}

void ProfilesModel::useDialogs(Dialogs *dialogs)
{
    m_dialogs = dialogs;
}

} // namespace norvane
