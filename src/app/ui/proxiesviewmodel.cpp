/*
 * Adapts a core controller's observable proxy report, selections and delays for the Proxies
 * screen, re-emitting their changes as Qt signals and keeping a tag-to-position index of the
 * groups. bind() attaches a controller; until then, and after that controller is destroyed, every
 * reader returns a shared empty list or map. Selections and delay tests run as detached coroutines
 * that hold guarded pointers to the controller and this object, and a result that arrives after a
 * rebind is dropped rather than applied to the new controller's screen. The per-member test state
 * (m_testingTags, m_delayErrors) and the group test flag live here, not in the core.
 */
#include "ui/proxiesviewmodel.h"

#include <QCoreApplication>
#include <QQmlEngine>

#include "core/libcore.h"
#include "domain/logentry.h"
#include "i18n/tr.h"
#include "services/appstate.h"
#include "ui/dialogs.h"
#include "ui/screenmodels.h"
#include "util/errors.h"
#include "util/logfilewriter.h"

namespace norvane {

namespace {

// Returned when no controller is bound, so groups() can always hand out a reference; the
// function-local static lives until the program ends.
const QList<ProxyGroup> &noGroups()
{
    static const QList<ProxyGroup> empty;
    return empty;
}

const DelayMap &noDelays()
{
    static const DelayMap empty;
    return empty;
}

} // namespace

// Forwards the local observables' generic change signal as the typed signals QML binds to; the
// core's observables are connected later, in bind().
ProxiesViewModel::ProxiesViewModel(QObject *parent)
    : QObject(parent)
{
    connect(&sortOrder, &ObservableBase::changed, this, &ProxiesViewModel::sortTypeChanged);
    connect(&m_testingTags, &ObservableBase::changed, this, &ProxiesViewModel::testingTagsChanged);
    connect(&m_groupTesting, &ObservableBase::changed, this, &ProxiesViewModel::groupTestingChanged);
}

// QML calls this for the singleton; the instance comes from the engine's ScreenModels, so QML and
// C++ code share one object.
ProxiesViewModel *ProxiesViewModel::create(QQmlEngine *engine, QJSEngine *)
{
    return ScreenModels::singletonFor(engine, &ScreenModels::proxies);
}

// Drops every connection to the previous controller first, then clears the running-test markers
// and failure reasons, since they belong to that controller's tests. It ends by emitting every
// reader signal, so the member lists rebuild against the new, possibly empty, data even when no
// observable changes.
void ProxiesViewModel::bind(LibCore *core, AppState *app)
{
    m_app = app;
    for (const auto &c : std::as_const(m_connections))
        disconnect(c);
    m_connections.clear();
    m_core = core;
    m_testingTags.set({});
    m_groupTesting.set(false);
    // The revision moves only when there were errors to drop, so bindings on delayErrorRevision
    // are not re-evaluated for nothing.
    if (!m_delayErrors.isEmpty()) {
        m_delayErrors.clear();
        ++m_delayErrorRevision;
        Q_EMIT delayErrorsChanged();
    }
    if (core) {
        m_connections << connect(&core->proxyGroups, &ObservableBase::changed, this,
                                 &ProxiesViewModel::onGroupsChanged);
        m_connections << connect(&core->selectedProxies, &ObservableBase::changed, this,
                                 &ProxiesViewModel::selectionChanged);
        m_connections << connect(&core->proxyDelays, &ObservableBase::changed, this, &ProxiesViewModel::delaysChanged);
        // A controller that goes away (a test's) leaves the screen empty rather than dangling.
        m_connections << connect(core, &QObject::destroyed, this, [this] { bind(nullptr); });
    }
    // Called directly because the new controller's report is already there and will not signal a
    // change on its own.
    onGroupsChanged();
    Q_EMIT selectionChanged();
    Q_EMIT delaysChanged();
}

void ProxiesViewModel::setSortTypeIndex(int index)
{
    // The accepted range follows the enum's order; for example 3 or -1 is ignored and the current
    // order stays.
    if (index < 0 || index > static_cast<int>(SortType::delay))
        return;
    sortOrder.set(static_cast<SortType>(index));
}

const QList<ProxyGroup> &ProxiesViewModel::groups() const
{
    return m_core ? m_core->proxyGroups.peek() : noGroups();
}

const ProxyGroup *ProxiesViewModel::group(const QString &tag) const
{
    // Uses the position recorded by onGroupsChanged(), then checks it against the current list: a
    // stored position 5 against a report of 3 groups gives null.
    const auto it = m_groupIndex.constFind(tag);
    if (it == m_groupIndex.constEnd())
        return nullptr;
    const QList<ProxyGroup> &list = groups();
    return *it < list.size() ? &list[*it] : nullptr;
}

QString ProxiesViewModel::selectedMember(const QString &groupTag) const
{
    // A group with no recorded choice gives an empty string.
    return m_core ? m_core->selectedProxies.peek().value(groupTag) : QString();
}

const DelayMap &ProxiesViewModel::delays() const
{
    return m_core ? m_core->proxyDelays.peek() : noDelays();
}

// Rebuilds the tag index on every report, but emits groupTagsChanged only when the ordered tag
// list differs, so the tabs are not rebuilt after each test or selection; groupsChanged always
// fires for the member lists.
void ProxiesViewModel::onGroupsChanged()
{
    const QList<ProxyGroup> &list = groups();
    QStringList tags;
    tags.reserve(list.size());
    m_groupIndex.clear();
    m_groupIndex.reserve(list.size());
    for (qsizetype i = 0; i < list.size(); ++i) {
        tags.append(list[i].tag);
        // The first of repeated tags wins, as a look-up by tag would find it.
        if (!m_groupIndex.contains(list[i].tag))
            m_groupIndex.insert(list[i].tag, i);
    }
    if (tags != m_groupTags) {
        m_groupTags = std::move(tags);
        Q_EMIT groupTagsChanged();
    }
    Q_EMIT groupsChanged();
}

bool ProxiesViewModel::isSelectable(const QString &groupTag) const
{
    const ProxyGroup *g = group(groupTag);
    return g && g->selectable;
}

// Gives true as soon as the request is started, not when the core accepts it; the outcome shows
// later through the selection observable or an error dialog.
bool ProxiesViewModel::select(const QString &groupTag, const QString &member)
{
    if (!isSelectable(groupTag))
        return false;
    // The values are passed as parameters, not captures, because the coroutine frame keeps its
    // parameters alive while the temporary lambda object is destroyed at the end of this
    // statement.
    [](QPointer<LibCore> core, QPointer<Dialogs> dialogs, QString groupTag, QString member) -> QCoro::Task<> {
        // The exception is stored and handled after the try block because co_await is not allowed
        // inside a catch handler.
        std::exception_ptr failure;
        try {
            if (!core)
                throw StateError(QStringLiteral("Not initialized"));
            co_await core->selectProxy(groupTag, member);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure && dialogs)
            co_await dialogs->showErrorDialog(norvane::tr("proxies.switchFailed", {{"error", userErrorText(failure)}}));
    }(m_core, m_dialogs, groupTag, member);
    return true;
}

void ProxiesViewModel::setTesting(const QString &tag, bool testing)
{
    // A new set each time, so that every observer sees the change.
    QSet<QString> tags = m_testingTags.peek();
    if (testing)
        tags.insert(tag);
    else
        tags.remove(tag);
    m_testingTags.set(std::move(tags));
}

// The member is marked as testing before the coroutine starts, so the view shows it at once; the
// URL is read once here, and an empty URL is passed when no AppState was bound.
void ProxiesViewModel::testDelay(const QString &tag)
{
    if (!m_core)
        return;
    setTesting(tag, true);
    [](QPointer<ProxiesViewModel> self, QPointer<LibCore> core, QString tag, QString url) -> QCoro::Task<> {
        QString reason;
        try {
            const IpcWorker::DelayResult result = co_await core->testDelayWithReason(tag, url);
            // A failed measurement (0 or less) keeps the delay shown before.
            if (result.delay > 0 && core)
                core->updateProxyDelay(tag, result.delay);
            else
                reason = result.error;
        } catch (const std::exception &e) {
            // The exception's text is both logged and kept as the reason shown for this member.
            reason = errorText(e);
            appLog(QStringLiteral("delay"), QStringLiteral("testDelay(%1) error: %2").arg(tag, reason),
                   LogLevel::warning);
        }
        // After a successful measurement the reason stays empty, which clears an earlier failure
        // for this member.
        if (self && self->m_core == core)
            self->setDelayError(tag, reason);
        // The tests of a controller that was replaced meanwhile are not this screen's any more.
        if (self && self->m_core == core)
            self->setTesting(tag, false);
    }(this, m_core, tag, m_app ? m_app->delayTestUrl.peek() : QString());
}

// A missing entry reads as "", so setting "" for a member without an error changes nothing; any
// real change bumps the revision so delayError() readers refresh.
void ProxiesViewModel::setDelayError(const QString &tag, const QString &error)
{
    if (m_delayErrors.value(tag) == error)
        return;
    if (error.isEmpty())
        m_delayErrors.remove(tag);
    else
        m_delayErrors.insert(tag, error);
    ++m_delayErrorRevision;
    Q_EMIT delayErrorsChanged();
}

void ProxiesViewModel::testGroup(int index)
{
    // Only one group test runs at a time; a call while m_groupTesting is set is ignored.
    if (!m_core || m_groupTesting.peek())
        return;
    const QList<ProxyGroup> &list = m_core->proxyGroups.peek();
    if (index < 0 || index >= list.size())
        return;
    const ProxyGroup &g = list[index];
    if (g.items.isEmpty())
        return;

    m_groupTesting.set(true);
    // The members' old delays are removed in a copy that is then set as a whole, so observers of
    // proxyDelays see one change and the rows show as untested during the test.
    DelayMap delays = m_core->proxyDelays.peek();
    for (const ProxyGroupItem &item : g.items)
        delays.remove(item.tag);
    m_core->proxyDelays.set(std::move(delays));

    [](QPointer<ProxiesViewModel> self, QPointer<LibCore> core, QString groupTag, QString url) -> QCoro::Task<> {
        try {
            const DelayMap measured = co_await core->testGroupDelay(groupTag, url);
            if (!measured.isEmpty() && core)
                core->updateProxyDelays(measured);
        } catch (const std::exception &e) {
            // The cleared delays stay cleared: the members show as untested.
            appLog(QStringLiteral("proxies"),
                   QStringLiteral("testGroupDelay(%1) failed: %2").arg(groupTag, errorText(e)), LogLevel::warning);
        }
        // Only the controller that started the test clears the flag; after a rebind, bind() has
        // already reset it.
        if (self && self->m_core == core)
            self->m_groupTesting.set(false);
    }(this, m_core, g.tag, m_app ? m_app->delayTestUrl.peek() : QString());
}

void ProxiesViewModel::useDialogs(Dialogs *dialogs)
{
    m_dialogs = dialogs;
}

} // namespace norvane
