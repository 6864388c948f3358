/*
 * Builds, from one checked configuration, everything that carries traffic: the rule-set store, the
 * DNS resolver, the router, the chosen member of every group and pre-rendered JSON fragments for
 * the outbound list. start() opens the inbounds, taking over unchanged listeners from the runtime
 * it replaces, then carries over that runtime's group choices and delay results and launches one
 * test loop per urltest group. Each connection goes through dial() or, for UDP, routePacket() and
 * openPacket(): it is routed, followed through the groups' current choices down to a leaf
 * outbound, and dialled there. Logs and events raised on traffic threads are queued and handed to
 * the control thread. stop() sets m_stopped, which every dial and test loop checks, and closes
 * inbounds and timers.
 */
#include "core-service/coreruntime.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>

#include <algorithm>
#include <charconv>
#include <thread>

#include <boost/asio/post.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core-service/delaytester.h"
#include "core-service/directinbound.h"
#include "core-service/jsonrpc.h"
#include "core-service/rules/processfinder.h"
#include "core-service/serviceerrors.h"
#include "core-service/transport/tlsclient.h"

namespace norvane::coreservice {

namespace {

using asio::use_awaitable;

// Every address of this machine's interfaces.
std::vector<asio::ip::address> localAddresses()
{
    // Returns an empty list when getifaddrs fails, so isOwnListener then recognises only loopback
    // and unspecified addresses on wildcard listeners.
    std::vector<asio::ip::address> out;
    ifaddrs *list = nullptr;
    if (::getifaddrs(&list) != 0)
        return out;
    // Entries without an address are skipped, and so are families other than IPv4 and IPv6.
    for (const ifaddrs *i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr)
            continue;
        if (i->ifa_addr->sa_family == AF_INET) {
            const auto *a = reinterpret_cast<const sockaddr_in *>(i->ifa_addr);
            // sin_addr is in network byte order; ntohl turns it into the host-order integer that
            // address_v4 takes.
            out.emplace_back(asio::ip::address_v4(ntohl(a->sin_addr.s_addr)));
        } else if (i->ifa_addr->sa_family == AF_INET6) {
            const auto *a = reinterpret_cast<const sockaddr_in6 *>(i->ifa_addr);
            asio::ip::address_v6::bytes_type bytes;
            std::memcpy(bytes.data(), a->sin6_addr.s6_addr, bytes.size());
            // The scope id is kept, so a link-local address compares equal only to one with the
            // same interface scope.
            out.emplace_back(asio::ip::address_v6(bytes, a->sin6_scope_id));
        }
    }
    ::freeifaddrs(list);
    return out;
}

// Wall-clock milliseconds since the Unix epoch. Used for connection start times and delay-test
// times that go out to clients, not for measuring durations.
std::int64_t nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Runs job(0) .. job(count - 1) with at most `parallel` of them at a time, each started at least
// `spacing` after the one before, and waits for all; once *stop is set, no further job starts.
asio::awaitable<void> runLimited(std::size_t count, std::size_t parallel,
                                 std::function<asio::awaitable<void>(std::size_t)> job,
                                 std::chrono::steady_clock::duration spacing = {},
                                 const std::atomic<bool> *stop = nullptr)
{
    // With no jobs there is nothing to wait for, so the function returns before any timer is made.
    if (count == 0)
        co_return;
    const auto executor = co_await asio::this_coro::executor;
    // State for all workers. It lives behind a shared_ptr because the workers are detached
    // coroutines that hold it until each one ends.
    struct Shared
    {
        std::size_t next = 0;
        std::size_t running = 0;
        std::chrono::steady_clock::time_point nextStart = std::chrono::steady_clock::now();
        // Expires only at time_point::max, so the caller's wait on it ends only when the last
        // worker cancels it. redirect_error absorbs the resulting operation_aborted.
        asio::steady_timer done;
        explicit Shared(asio::any_io_executor ex)
            : done(ex, asio::steady_timer::time_point::max())
        {
        }
    };
    auto shared = std::make_shared<Shared>(executor);
    // Each worker keeps taking the next unclaimed index until every index is taken or *stop is
    // set. A worker that finds nothing left exits at once.
    auto worker = [shared, count, job, spacing, stop]() -> asio::awaitable<void> {
        asio::steady_timer pace(co_await asio::this_coro::executor);
        while (shared->next < count && !(stop && *stop)) {
            const std::size_t index = shared->next++;
            if (spacing.count() > 0) {
                // Start times form one shared schedule across all workers. For example, with a
                // spacing of 100 ms and three idle workers, the jobs start at t, t+100 and t+200,
                // not all together. A job that starts late pushes the following ones back from the
                // current time.
                const auto at = std::max(shared->nextStart, std::chrono::steady_clock::now());
                shared->nextStart = at + spacing;
                pace.expires_at(at);
                boost::system::error_code ec;
                // A failed or cancelled pace wait is ignored. The stop flag read straight
                // afterwards decides whether the job still runs.
                co_await pace.async_wait(asio::redirect_error(use_awaitable, ec));
                if (stop && *stop)
                    break;
            }
            // An exception from a job is swallowed, so one failing job neither ends its worker nor
            // leaves `running` from reaching zero.
            try {
                co_await job(index);
            } catch (const std::exception &) {
                // a job reports its own failures
            }
        }
        // The last worker to finish cancels `done`, which wakes the caller waiting below.
        if (--shared->running == 0)
            shared->done.cancel();
    };
    // At most one worker per job. For example, count 5 with parallel 16 gives 5 workers. Parallel
    // 0 gives no workers, and the function returns without running a job.
    const std::size_t workers = std::min(count, parallel);
    shared->running = workers;
    for (std::size_t i = 0; i < workers; ++i)
        asio::co_spawn(executor, worker(), asio::detached);
    boost::system::error_code ec;
    if (shared->running > 0)
        co_await shared->done.async_wait(asio::redirect_error(use_awaitable, ec));
}

// `runtime` comes from a weak reference, so it is null once the runtime is gone. The dial then
// fails as if the configuration had stopped.
asio::awaitable<StreamPtr> dialThroughRuntime(std::shared_ptr<CoreRuntime> runtime, std::string tag,
                                              Destination destination, Deadline deadline)
{
    if (!runtime)
        throw DialFailure(DialFailure::Kind::failed, "the configuration has stopped");
    co_return co_await runtime->dialStreamVia(std::move(tag), std::move(destination), deadline);
}

} // namespace

// An empty traffic list means proxied connections are served on the control executor. The log
// threshold is -1 when logging is disabled. log() compares each level against this threshold
// before doing anything else.
CoreRuntime::CoreRuntime(asio::any_io_executor executor, CoreConfig config, RuntimeHooks hooks,
                         std::vector<asio::any_io_executor> traffic, RuntimeOptions options)
    : m_executor(std::move(executor))
    , m_traffic(traffic.empty() ? std::vector<asio::any_io_executor>{m_executor} : std::move(traffic))
    , m_config(std::move(config))
    , m_hooks(std::move(hooks))
    , m_options(std::move(options))
    , m_logThreshold(m_config.logDisabled ? -1 : int(m_config.logLevel))
{
    // The core's own connections (downloads, DNS queries through a detour) go through this
    // runtime's outbounds, found through a weak reference: one still under way when the runtime is
    // gone fails instead of reaching it.
    auto dial = [owner = m_self](std::string tag, Destination destination, Deadline deadline) {
        // m_self is filled only by prepare() and start(). Until then, and after the runtime is
        // destroyed, lock() yields null and the dial fails.
        return dialThroughRuntime(owner->lock(), std::move(tag), std::move(destination), deadline);
    };
    auto log = [owner = m_self](LogLevel level, const std::string &message) {
        if (const auto runtime = owner->lock())
            runtime->log(level, message);
    };

    // The rule-set store downloads through this runtime's own outbounds, via `dial` and the TLS
    // wrapper. When no proxy is named it falls back to the configuration's final outbound.
    rules::RuleSetStore::Options store;
    store.specs = m_config.route.ruleSets;
    store.home = m_options.home;
    store.privileges = m_options.privileges;
    store.proxyPrefix = m_options.ruleSetProxy;
    store.defaultOutbound = m_config.finalOutbound();
    store.dial = dial;
    store.tls = [](StreamPtr stream, std::string host, Deadline deadline) {
        return connectTls(std::move(stream), std::move(host), deadline);
    };
    store.log = log;
    m_ruleSets = std::make_shared<rules::RuleSetStore>(m_executor, std::move(store));

    dns::DnsResolver::Options resolver;
    resolver.spec = m_config.dns;
    resolver.dial = dial;
    // Tells the resolver whether a tag, followed through the current group choices, ends at an
    // outbound of type "direct". With the runtime gone, or the tag unresolvable, the answer is
    // false.
    resolver.isDirect = [owner = m_self](std::string_view tag) {
        const auto runtime = owner->lock();
        const OutboundSpec *leaf = runtime ? runtime->resolveLeaf(tag) : nullptr;
        return leaf && leaf->type == "direct";
    };
    resolver.log = log;
    m_resolver = std::make_shared<dns::DnsResolver>(std::move(resolver));

    Router::Services services;
    // The router shares the store's rule table and the resolver built above, so rule sets loaded
    // later in prepare() are visible to routing.
    services.ruleSets = m_ruleSets->table();
    services.resolver = m_resolver;
    services.processes = std::make_shared<rules::ProcessFinder>();
    m_router = std::make_unique<Router>(m_config, std::move(services));

    // Renders each outbound's opening fragment `{"tag":…,"type":…` once, with no closing brace,
    // into m_itemText. m_itemStart holds one more offset than there are outbounds, so item i
    // always spans [m_itemStart[i], m_itemStart[i + 1]). m_memberPositions[i] lists the indices of
    // outbound i's members.
    const std::vector<OutboundSpec> &all = m_config.outbounds;
    m_itemStart.reserve(all.size() + 1);
    m_memberPositions.resize(all.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        m_itemStart.push_back(m_itemText.size());
        m_itemText += R"({"tag":)";
        m_itemText += json::serialize(json::string_view(all[i].tag));
        m_itemText += R"(,"type":)";
        m_itemText += json::serialize(json::string_view(all[i].type));
        m_memberPositions[i].reserve(all[i].members.size());
        for (const std::string &m : all[i].members) // the check made sure every member exists
            m_memberPositions[i].push_back(std::uint32_t(m_config.outbound(m) - all.data()));
    }
    m_itemStart.push_back(m_itemText.size());
    for (const OutboundSpec &o : m_config.outbounds) {
        if (!o.isGroup())
            continue;
        // A group starts on its default member if one is given, otherwise on its first member.
        std::string initial = !o.defaultMember.empty() ? o.defaultMember : o.members.front();
        if (o.type == "urltest") {
            // Until the first test a urltest group uses its first member that can carry anything.
            for (const std::string &m : o.members) {
                const OutboundSpec *member = m_config.outbound(m);
                // For urltest this overrides the default member: the first member that is a group,
                // or a leaf with no unavailability reason, wins.
                if (member && (member->isGroup() || member->leaf->unavailableReason().empty())) {
                    initial = m;
                    break;
                }
            }
            if (!o.url.empty()) {
                // try_emplace keeps the first URL recorded. A member listed by several urltest
                // groups therefore gets the URL of the first such group, and testUrlFor returns
                // that URL.
                m_testUrls.try_emplace(o.tag, o.url);
                for (const std::string &m : o.members)
                    m_testUrls.try_emplace(m, o.url);
            }
        }
        m_selected.emplace(o.tag, std::move(initial));
    }
}

CoreRuntime::~CoreRuntime() = default;

// Below-threshold lines cost only one comparison. On the control thread the hook is called
// directly; from any other thread the line is queued through deliver().
void CoreRuntime::log(LogLevel level, std::string message)
{
    if (int(level) > m_logThreshold)
        return; // dropped here rather than after a trip to the control thread
    if (std::this_thread::get_id() == m_controlThread) {
        m_hooks.log(level, message);
        return;
    }
    deliver({level, std::move(message), nullptr, {}});
}

// Unlike log(), events are never filtered by level.
void CoreRuntime::event(const char *method, json::value params)
{
    if (std::this_thread::get_id() == m_controlThread) {
        m_hooks.event(method, std::move(params));
        return;
    }
    deliver({LogLevel::info, {}, method, std::move(params)});
}

void CoreRuntime::deliver(Notice notice)
{
    // Notices from the traffic loops queue up; only the first of a batch wakes the control loop, so a
    // burst of connections costs one wake-up, not one each.
    bool first = false;
    {
        std::lock_guard lock(m_noticesMutex);
        first = m_notices.empty();
        m_notices.push_back(std::move(notice));
    }
    if (first) {
        // The drain holds only a weak reference. If the runtime is destroyed before the posted
        // drain runs, the queued notices are dropped.
        asio::post(m_executor, [weak = weak_from_this()]() {
            if (auto self = weak.lock())
                self->drainNotices();
        });
    }
}

// The queue is swapped out under the mutex and delivered after the lock is released. A notice
// arriving during delivery finds the queue empty again and so posts a fresh drain.
void CoreRuntime::drainNotices()
{
    std::vector<Notice> notices;
    {
        std::lock_guard lock(m_noticesMutex);
        notices.swap(m_notices);
    }
    for (Notice &n : notices) {
        // A notice with a method is an event; one without is a log line. This matches the two
        // shapes built by log() and event().
        if (n.method)
            m_hooks.event(n.method, std::move(n.params));
        else
            m_hooks.log(n.level, n.message);
    }
}

// Needs the runtime to be owned by a shared_ptr, because shared_from_this throws otherwise. It
// records the control thread and fills m_self so the constructor's callbacks reach this runtime
// while rule sets load.
asio::awaitable<void> CoreRuntime::prepare()
{
    auto self = shared_from_this();
    m_controlThread = std::this_thread::get_id();
    *m_self = self;
    co_await m_ruleSets->load();
}

// Used for the core's own connections, such as rule-set downloads and DNS through a detour. No
// routing happens: the tag is followed through the group choices to its leaf, and the caller's
// deadline replaces the one from dialContext.
asio::awaitable<StreamPtr> CoreRuntime::dialStreamVia(std::string tag, Destination destination, Deadline deadline)
{
    auto self = shared_from_this();
    if (m_stopped)
        throw DialFailure(DialFailure::Kind::failed, "the configuration has stopped");
    const OutboundSpec *leaf = resolveLeaf(tag);
    if (!leaf)
        throw DialFailure(DialFailure::Kind::failed, "outbound \"" + tag + "\" does not exist");
    const OutboundPtr outbound = leaf->leaf;
    if (const std::string_view reason = outbound->unavailableReason(); !reason.empty())
        throw DialFailure(DialFailure::Kind::unsupported, "outbound \"" + leaf->tag + "\": " + std::string(reason));
    DialContext context = dialContext({});
    context.deadline = deadline;
    co_return co_await outbound->dialStream(std::move(destination), context);
}

// Swaps m_self to a weak reference, so the callbacks no longer keep the runtime alive. If
// startInbounds throws, nothing after it runs: no selections are carried over and no test loops
// start.
void CoreRuntime::start(const std::shared_ptr<RuntimeSwitch> &run, CoreRuntime *previous)
{
    m_table = run->table();
    m_controlThread = std::this_thread::get_id();
    *m_self = weak_from_this();
    for (const std::string &warning : m_router->warnings())
        log(LogLevel::warn, warning);
    std::string unavailable;
    std::size_t unavailableCount = 0;
    for (const OutboundSpec &o : m_config.outbounds) {
        if (!o.leaf || o.leaf->unavailableReason().empty())
            continue;
        // One line however many there are; a subscription can list thousands.
        if (++unavailableCount <= 20)
            unavailable += (unavailable.empty() ? "" : ", ") + o.tag + " (" + std::string(o.leaf->unavailableReason())
                + ")";
    }
    // The list is capped at 20 tags. For example, 25 unavailable outbounds log 20 by name followed
    // by "and 5 more".
    if (unavailableCount > 0)
        log(LogLevel::warn,
            "outbounds this core build cannot carry: " + unavailable
                + (unavailableCount > 20 ? " and " + std::to_string(unavailableCount - 20) + " more" : ""));
    // uTLS fingerprints are accepted but the handshake is OpenSSL's own: said once, not per connection.
    std::string fingerprints;
    std::size_t fingerprintCount = 0;
    for (const OutboundSpec &o : m_config.outbounds) {
        const auto fingerprint = o.isGroup() ? std::nullopt : utlsFingerprint(o.options);
        if (fingerprint && ++fingerprintCount <= 20)
            fingerprints += (fingerprints.empty() ? "" : ", ") + o.tag + " (" + *fingerprint + ")";
    }
    if (fingerprintCount > 0)
        log(LogLevel::info,
            "uTLS fingerprints are not applied by this core build, a standard TLS handshake is used: " + fingerprints
                + (fingerprintCount > 20 ? " and " + std::to_string(fingerprintCount - 20) + " more" : ""));
    startInbounds(run, previous);
    // Local addresses are collected only when some listener binds the unspecified address. Only in
    // that case does isOwnListener need them.
    if (std::any_of(m_inbounds.begin(), m_inbounds.end(),
                    [](const auto &inbound) { return inbound->endpoint().address().is_unspecified(); }))
        m_localAddresses = localAddresses();
    // Runs after startInbounds, because the KeepCheck inside carryOver collects this runtime's
    // listener ids when it is constructed.
    if (previous)
        carryOver(*previous);
    for (const OutboundSpec &o : m_config.outbounds) {
        if (o.type == "urltest")
            asio::co_spawn(m_executor, urlTestLoop(o.tag, m_carriedGroups.contains(o.tag)), asio::detached);
    }
    m_ruleSets->startUpdates();
}

void CoreRuntime::startInbounds(const std::shared_ptr<RuntimeSwitch> &run, CoreRuntime *previous)
{
    // A port forward that now forwards elsewhere is a new listener: what it accepted went to the old
    // destination.
    auto sameListener = [](const InboundSpec &a, const InboundSpec &b) {
        return a.type == b.type && a.tag == b.tag && a.listen == b.listen && a.listenPort == b.listenPort
            && a.network == b.network && a.overrideAddress == b.overrideAddress && a.overridePort == b.overridePort;
    };
    auto makeInbound = [&run](const std::vector<asio::any_io_executor> &traffic,
                              const InboundSpec &spec) -> std::shared_ptr<InboundListener> {
        // The log callback holds the run weakly, so a listener never keeps the run alive through
        // its logger.
        auto log = [weak = std::weak_ptr<RuntimeSwitch>(run)](LogLevel level, const std::string &message) {
            if (auto r = weak.lock())
                r->log(level, message);
        };
        if (spec.type == "direct")
            return std::make_shared<DirectInbound>(traffic, spec, run, std::move(log));
        return std::make_shared<MixedInbound>(traffic, spec, run, std::move(log));
    };
    // True for a listener that still sits in previous's list. In the failure path such a listener
    // must stay open for previous.
    auto takenOver = [&](const std::shared_ptr<InboundListener> &inbound) {
        return previous
            && std::find(previous->m_inbounds.begin(), previous->m_inbounds.end(), inbound)
            != previous->m_inbounds.end();
    };
    // Listeners of previous closed to free their port for one of this configuration; opened again if
    // this configuration cannot start.
    std::vector<InboundSpec> freed;
    try {
        for (const InboundSpec &spec : m_config.inbounds) {
            const std::string name = spec.tag.empty() ? spec.type : spec.tag;
            if (spec.tun) {
                // A device is never taken over: a configuration with one replaces another by a full
                // restart (CoreEngine), so there is no device of previous here.
                startTun(spec);
                continue;
            }
            // Reuse is tried only against a previous runtime. Each spec takes over the first equal
            // listener found.
            if (previous) {
                const auto same = std::find_if(previous->m_inbounds.begin(), previous->m_inbounds.end(),
                                               [&](const auto &p) { return sameListener(p->spec(), spec); });
                if (same != previous->m_inbounds.end()) {
                    // It stays in previous's list too until this configuration has started, so that a
                    // failure below leaves previous as it was.
                    m_inbounds.push_back(*same);
                    log(LogLevel::debug,
                        "inbound " + name + " keeps listening on "
                            + Destination::fromHost(spec.listen, (*same)->port()).toString());
                    continue;
                }
                // Port 0 is skipped here and never frees a listener of previous. For a fixed port,
                // every listener of previous on that port that no spec of this configuration keeps
                // is stopped and removed, and its spec is remembered in `freed`.
                if (spec.listenPort != 0) {
                    // A listener of previous on this port that does not stay has to make room first.
                    for (auto it = previous->m_inbounds.begin(); it != previous->m_inbounds.end();) {
                        const bool stays = std::any_of(
                            m_config.inbounds.begin(), m_config.inbounds.end(),
                            [&](const InboundSpec &s) { return sameListener((*it)->spec(), s); });
                        if (!stays && (*it)->port() == spec.listenPort) {
                            (*it)->stop();
                            freed.push_back((*it)->spec());
                            it = previous->m_inbounds.erase(it);
                        } else {
                            ++it;
                        }
                    }
                }
            }
            // A failure to bind here throws into the catch below, which undoes all the steps taken
            // so far.
            auto inbound = makeInbound(m_traffic, spec);
            inbound->start();
            m_inbounds.push_back(std::move(inbound));
            log(LogLevel::info,
                "inbound " + name + " listening on "
                    + Destination::fromHost(spec.listen, m_inbounds.back()->port()).toString());
        }
    } catch (...) {
        for (auto &inbound : m_inbounds) {
            if (!takenOver(inbound))
                inbound->stop();
        }
        m_inbounds.clear();
        for (const InboundSpec &spec : freed) {
            auto inbound = makeInbound(previous->m_traffic, spec);
            try {
                inbound->start();
                previous->m_inbounds.push_back(std::move(inbound));
            } catch (const std::exception &e) {
                previous->log(LogLevel::error, e.what());
            }
        }
        throw;
    }
    // Only after every inbound has started do the taken-over listeners leave previous's list.
    // Otherwise previous's stop() would close them.
    if (previous) {
        // The listeners taken over are this configuration's now.
        std::erase_if(previous->m_inbounds, [this](const auto &p) {
            return std::find(m_inbounds.begin(), m_inbounds.end(), p) != m_inbounds.end();
        });
    }
}

void CoreRuntime::carryOver(const CoreRuntime &previous)
{
    // The check also compares each tag's outbound across the two configurations; carryOver reads
    // only that comparison here.
    KeepCheck check(*this, &previous);
    for (const OutboundSpec &o : m_config.outbounds) {
        if (o.isGroup()) {
            const OutboundSpec *before = previous.m_config.outbound(o.tag);
            // A group's choice carries over only when the group still exists with the same type
            // and the chosen member is still one of its members.
            if (!before || before->type != o.type)
                continue;
            std::string chosen;
            {
                std::shared_lock lock(previous.m_selectionMutex);
                if (const auto it = previous.m_selected.find(o.tag); it != previous.m_selected.end())
                    chosen = it->second;
            }
            if (std::find(o.members.begin(), o.members.end(), chosen) != o.members.end()) {
                std::unique_lock lock(m_selectionMutex);
                m_selected[o.tag] = chosen;
            }
        }
        // A result says something only about the outbound it was measured on.
        if (!check.unchangedOutbound(o.tag))
            continue;
        // Delays and their times come across only for outbounds the check reports as unchanged.
        if (const auto d = previous.m_delays.find(o.tag); d != previous.m_delays.end())
            m_delays[o.tag] = d->second;
        if (const auto t = previous.m_delayTimes.find(o.tag); t != previous.m_delayTimes.end())
            m_delayTimes[o.tag] = t->second;
        if (o.type == "urltest" && previous.m_delays.contains(o.tag))
            m_carriedGroups.insert(o.tag);
    }
}

// A tun device is served through this runtime as its broker and directory. Its bypass list is
// every outbound `server` option that Cidr::parse accepts.
void CoreRuntime::startTun(const InboundSpec &spec)
{
    tun::TunEnvironment environment;
    environment.broker = shared_from_this();
    environment.directory = this;
    environment.log = [weak = weak_from_this()](LogLevel level, const std::string &message) {
        if (auto self = weak.lock())
            self->log(level, message);
    };
    // Connections accepted by the device are spread over these executors.
    environment.serving = m_traffic.empty() ? std::vector<asio::any_io_executor>{m_executor} : m_traffic;
    environment.home = m_hooks.home;
    environment.dns = tun::readDnsSettings(&m_config.dnsDocument);
    // The servers of the configuration's own nodes never go into the device.
    for (const OutboundSpec &o : m_config.outbounds) {
        const json::value *server = o.options.if_contains("server");
        if (server && server->is_string())
            if (const auto address = Cidr::parse(std::string(server->get_string())))
                environment.bypass.push_back(*address);
    }
    // The device is read on the first traffic loop; the connections it accepts are spread over all.
    auto inbound = std::make_shared<tun::TunInbound>(m_traffic.empty() ? m_executor : m_traffic.front(), *spec.tun,
                                                     std::move(environment));
    // From here on every socket the core opens for its own connections carries the bypass mark.
    m_socketMark = tun::bypassMark;
    try {
        inbound->start();
    } catch (...) {
        m_socketMark = 0;
        throw;
    }
    m_tunInbounds.push_back(std::move(inbound));
}

// m_stopped is set first, so dials and test loops already in progress fail or end at their next
// check. Cancelling the timers wakes any urlTestLoop that is waiting, and it then returns.
void CoreRuntime::stop()
{
    m_stopped = true;
    m_ruleSets->stop();
    for (auto &inbound : m_tunInbounds)
        inbound->stop();
    m_tunInbounds.clear(); // they hold this runtime as their broker
    for (auto &inbound : m_inbounds)
        inbound->stop();
    m_inbounds.clear(); // the inbounds hold the run as their broker
    for (auto &timer : m_timers)
        timer->cancel();
    m_timers.clear();
}

// A connection that arrives after stop() is closed at once instead of entering the table.
void CoreRuntime::connectionOpened(const std::shared_ptr<ProxiedConnection> &connection)
{
    if (m_stopped) {
        connection->close();
        return;
    }
    m_table->add(connection);
}

void CoreRuntime::connectionClosed(const std::shared_ptr<ProxiedConnection> &connection)
{
    // Only a connection that got as far as a route reports a close. One refused before routing
    // never sent an open event either.
    if (const auto ended = m_table->remove(connection); ended && ended->route)
        connectionEnded(*ended);
}

void CoreRuntime::connectionEnded(const ConnectionTable::Ended &ended)
{
    // The whole description again, so that a listener that missed the open event still knows what ended.
    json::object closed = ConnectionTable::describe(*ended.route, ended.source, ended.up, ended.down);
    closed["type"] = "close";
    event("event.connEvent", std::move(closed));
}

// Follows each group's current choice, or its first member when none is recorded, until a leaf is
// reached. For example, group A on B, with B a group on node n, gives n. A missing tag, or still
// being on a group after maxOutboundNesting + 1 steps, gives null.
const OutboundSpec *CoreRuntime::resolveLeaf(std::string_view tag) const
{
    const OutboundSpec *o = m_config.outbound(tag);
    // The configuration check rules out loops and bounds the nesting; the bound here guards against
    // any surprise.
    std::shared_lock lock(m_selectionMutex);
    for (std::size_t depth = 0; o && o->isGroup() && depth <= maxOutboundNesting; ++depth) {
        const auto it = m_selected.find(o->tag);
        o = m_config.outbound(it != m_selected.end() ? it->second : o->members.front());
    }
    return o && !o->isGroup() ? o : nullptr;
}

OutboundPtr CoreRuntime::leaf(std::string_view tag) const
{
    const OutboundSpec *o = resolveLeaf(tag);
    return o ? o->leaf : nullptr;
}

// An empty limit gives a deadline of now. Callers that pass {} overwrite the deadline themselves.
DialContext CoreRuntime::dialContext(std::chrono::steady_clock::duration limit) const
{
    DialContext context;
    context.deadline = std::chrono::steady_clock::now() + limit;
    context.directory = this;
    context.socketMark = m_socketMark;
    // Dials run on the traffic loops: their lines go through log(), which hands them to the control
    // loop.
    context.log = [weak = std::weak_ptr<const CoreRuntime>(weak_from_this())](LogLevel level,
                                                                              const std::string &message) {
        if (auto self = std::const_pointer_cast<CoreRuntime>(weak.lock()))
            self->log(level, message);
    };
    return context;
}

bool CoreRuntime::isOwnListener(const Destination &destination, bool udp) const
{
    for (const auto &inbound : m_inbounds) {
        const tcp::endpoint listening = inbound->endpoint();
        // Only listeners on the destination's port that accept this protocol, TCP or UDP, are
        // considered.
        if (listening.port() != destination.port || !inbound->receives(udp))
            continue;
        if (!destination.ip) {
            if (destination.host == "localhost" || destination.host.ends_with(".localhost"))
                return listening.address().is_loopback() || listening.address().is_unspecified();
            continue;
        }
        const asio::ip::address &ip = *destination.ip;
        if (ip == listening.address())
            return true;
        if (listening.address().is_unspecified()
            && (ip.is_loopback() || ip.is_unspecified()
                || std::find(m_localAddresses.begin(), m_localAddresses.end(), ip) != m_localAddresses.end()))
            return true;
        // Connecting to 0.0.0.0 (or ::) reaches this machine's loopback.
        if (ip.is_unspecified() && listening.address().is_loopback())
            return true;
    }
    return false;
}

asio::awaitable<StreamPtr> CoreRuntime::open(ConnectionMetadata connection)
{
    co_return co_await dial(nullptr, std::move(connection));
}

asio::awaitable<StreamPtr> CoreRuntime::openFor(std::shared_ptr<ProxiedConnection> connection,
                                                ConnectionMetadata metadata)
{
    co_return co_await dial(std::move(connection), std::move(metadata));
}

asio::awaitable<StreamPtr> CoreRuntime::dial(std::shared_ptr<ProxiedConnection> client, ConnectionMetadata connection)
{
    // Steps in order: a loop check, routing with the current mode, group resolution while
    // recording the chain, registering the route and sending the open event, checking
    // availability, then dialling.
    auto self = shared_from_this(); // stays alive while this connection dials
    const Destination &destination = connection.destination;
    const std::string &inboundTag = connection.inboundTag;
    const std::string target = destination.toString();
    if (isOwnListener(destination)) {
        log(LogLevel::warn, "refused a connection to " + target + ": it is this core's own listener (a proxy loop)");
        throw DialFailure(DialFailure::Kind::blocked, "a connection to this core's own listener");
    }
    const RouteDecision decision = co_await m_router->route(connection, m_hooks.mode());
    // Routing may suspend, for lookups or the process finder. The runtime can be stopped during
    // that time.
    if (m_stopped)
        throw DialFailure(DialFailure::Kind::failed, "the configuration has stopped");
    if (decision.rejected) {
        if (logs(LogLevel::debug))
            log(LogLevel::debug,
                "connection to " + target + " rejected by route.rules[" + std::to_string(decision.ruleIndex) + "]");
        throw DialFailure(DialFailure::Kind::blocked, "rejected by rule");
    }
    // The path through the groups as they are set now, down to the node.
    std::vector<std::string> chain{decision.outbound};
    const OutboundSpec *leaf = m_config.outbound(decision.outbound);
    {
        std::shared_lock lock(m_selectionMutex);
        for (std::size_t depth = 0; leaf && leaf->isGroup() && depth <= maxOutboundNesting; ++depth) {
            const auto it = m_selected.find(leaf->tag);
            leaf = m_config.outbound(it != m_selected.end() ? it->second : leaf->members.front());
            if (leaf)
                chain.push_back(leaf->tag);
        }
    }
    if (!leaf || leaf->isGroup())
        throw DialFailure(DialFailure::Kind::failed, "no outbound for " + target);
    const OutboundPtr outbound = leaf->leaf;
    if (client) {
        auto route = std::make_shared<ConnectionRoute>();
        route->id = m_table->nextId();
        route->inbound = inboundTag;
        route->destination = destination;
        route->chain = std::move(chain);
        route->rule = decision.ruleIndex >= 0 ? "route.rules[" + std::to_string(decision.ruleIndex) + "]" : "final";
        route->startedAtMs = nowMs();
        json::object opened = ConnectionTable::describe(*route, client.get(), 0, 0);
        // The open event is sent only after the table accepts the route. When setRoute refuses,
        // the dial ends with StaleRoute and no event is sent.
        if (!m_table->setRoute(client, route, this))
            throw StaleRoute();
        opened["type"] = "open";
        event("event.connEvent", std::move(opened));
    }
    // The open event goes out before this check, so a connection through an outbound that cannot
    // be carried still shows up as opened and then closed.
    if (const std::string_view reason = outbound->unavailableReason(); !reason.empty()) {
        const std::string message = "connection to " + target + " via outbound \"" + leaf->tag
            + "\" failed: " + std::string(reason);
        log(LogLevel::error, message);
        throw DialFailure(DialFailure::Kind::unsupported, message);
    }
    if (logs(LogLevel::debug)) // the line is not even made at the usual levels: this runs for every connection
        log(LogLevel::debug,
            "[" + inboundTag + "] " + target + " via " + decision.outbound
                + (decision.outbound == leaf->tag ? std::string() : "/" + leaf->tag));
    try {
        const DialContext context = dialContext(dialLimit);
        // A name the router resolved is connected to at the addresses it matched, in the order the
        // strategy prefers; only the direct outbound connects itself, proxies get the name.
        if (leaf->type == "direct" && !decision.resolved.empty()) {
            std::optional<DialFailure> last;
            for (const auto &address : decision.resolved) {
                try {
                    co_return co_await outbound->dialStream(
                        Destination::fromHost(address.to_string(), destination.port), context);
                } catch (const DialFailure &failure) {
                    last = failure;
                    if (failure.kind() == DialFailure::Kind::timeout)
                        break;
                }
            }
            throw *last;
        }
        co_return co_await outbound->dialStream(destination, context);
    } catch (const DialFailure &failure) {
        // Blocked dials are not logged as warnings here; the rejection paths log at debug level or
        // not at all.
        if (failure.kind() != DialFailure::Kind::blocked)
            log(LogLevel::warn, "connection to " + target + " via " + leaf->tag + " failed: " + failure.what());
        throw;
    }
}

// Snapshots the listener ids this runtime holds now. keeps() treats a connection from any other
// listener as not kept.
CoreRuntime::KeepCheck::KeepCheck(const CoreRuntime &now, const CoreRuntime *before)
    : m_now(now)
    , m_before(before)
{
    for (const auto &inbound : now.m_inbounds)
        m_listeners.push_back(inbound->id());
}

// Results are memoised per tag. A tag is unchanged when it exists in both configurations with the
// same type and options, its detour is unchanged, and for a group so is every member. The depth
// bound ends the recursion, answering false, and the result is stored only after the recursion
// returns.
bool CoreRuntime::KeepCheck::unchanged(const std::string &tag, std::size_t depth)
{
    if (const auto it = m_unchanged.find(tag); it != m_unchanged.end())
        return it->second;
    if (!m_before || depth > maxOutboundNesting)
        return false;
    const OutboundSpec *now = m_now.m_config.outbound(tag);
    const OutboundSpec *before = m_before->m_config.outbound(tag);
    bool same = now && before && now->type == before->type && now->options == before->options;
    // What it dials through, and for a group each member, must be as before too.
    if (same) {
        if (const json::value *detour = now->options.if_contains("detour"); detour && detour->is_string())
            same = unchanged(std::string(detour->get_string()), depth + 1);
    }
    for (std::size_t i = 0; same && now->isGroup() && i < now->members.size(); ++i)
        same = unchanged(now->members[i], depth + 1);
    m_unchanged[tag] = same;
    return same;
}

bool CoreRuntime::KeepCheck::keeps(const ProxiedConnection &connection, const ConnectionRoute *route)
{
    // A connection whose listener is 0 skips the listener test.
    if (connection.listener != 0
        && std::find(m_listeners.begin(), m_listeners.end(), connection.listener) == m_listeners.end())
        return false;
    // A connection that has not been routed yet is kept.
    if (!route)
        return true;
    // Every step but the last must be a group in the new configuration that still lists the next
    // step as a member. The last step must be unchanged. An empty chain is never kept.
    for (std::size_t i = 0; i < route->chain.size(); ++i) {
        const OutboundSpec *step = m_now.m_config.outbound(route->chain[i]);
        if (!step)
            return false;
        if (i + 1 < route->chain.size()) {
            if (!step->isGroup()
                || std::find(step->members.begin(), step->members.end(), route->chain[i + 1]) == step->members.end())
                return false;
        } else if (!unchanged(route->chain[i], 0)) {
            return false;
        }
    }
    return !route->chain.empty();
}

// Works synchronously: decide() instead of route(). It returns only the leaf tag, which the caller
// passes to openPacket for this datagram's conversation.
std::string CoreRuntime::routePacket(const Destination &destination, const std::string &inboundTag)
{
    // Each datagram is routed as it comes: without waiting for a lookup or for /proc, so a resolve
    // rule uses only what is cached.
    ConnectionMetadata packet;
    packet.destination = destination;
    packet.inboundTag = inboundTag;
    packet.network = "udp";
    if (isOwnListener(destination, true))
        throw DialFailure(DialFailure::Kind::blocked, "it is this core's own listener (a proxy loop)");
    const RouteDecision decision = m_router->decide(packet, m_hooks.mode());
    if (decision.rejected)
        throw DialFailure(DialFailure::Kind::blocked, "rejected by rule");
    const OutboundSpec *leaf = resolveLeaf(decision.outbound);
    if (!leaf || !leaf->leaf)
        throw DialFailure(DialFailure::Kind::failed, "no outbound for " + destination.toString());
    // A leaf that cannot be carried, or that does not support UDP, refuses the packet as
    // unsupported.
    if (!leaf->leaf->unavailableReason().empty() || !leaf->leaf->supportsUdp())
        throw DialFailure(DialFailure::Kind::unsupported, "outbound \"" + leaf->tag + "\" does not carry UDP");
    return leaf->tag;
}

asio::awaitable<PacketConnPtr> CoreRuntime::openPacket(std::string outboundTag, Destination destination)
{
    auto self = shared_from_this(); // stays alive while this conversation dials
    // Resolves the tag again at dial time, so a group choice that changed since routePacket is
    // followed.
    const OutboundPtr outbound = leaf(outboundTag);
    if (!outbound)
        throw DialFailure(DialFailure::Kind::failed, "outbound \"" + outboundTag + "\" does not exist");
    if (logs(LogLevel::debug))
        log(LogLevel::debug, "[udp] " + destination.toString() + " via " + outboundTag);
    try {
        co_return co_await outbound->dialPacket(destination, dialContext(dialLimit));
    } catch (const DialFailure &failure) {
        if (failure.kind() != DialFailure::Kind::blocked)
            log(LogLevel::warn,
                "UDP to " + destination.toString() + " via " + outboundTag + " failed: " + failure.what());
        throw;
    }
}

json::array CoreRuntime::proxiesJson() const
{
    return parseJsonStrict(proxiesJsonText(), 8).as_array();
}

// Only groups are written. Each member is its cached fragment, then a "delay" field when one is
// recorded, then '}'. The reserve is an estimate: 24 bytes per member item for the delay and
// separators, plus 256 and twice the tag length per outbound. The string simply grows if the
// estimate falls short.
std::string CoreRuntime::proxiesJsonText() const
{
    // Written straight from the parts made with the configuration: a group of 40,000 members is
    // mostly its members' tags and types, which never change, and their delays.
    const std::vector<OutboundSpec> &all = m_config.outbounds;
    std::size_t size = 2;
    for (std::size_t i = 0; i < all.size(); ++i) {
        for (const std::uint32_t m : m_memberPositions[i])
            size += m_itemStart[m + 1] - m_itemStart[m] + 24;
        size += 256 + all[i].tag.size() * 2;
    }
    std::string out;
    out.reserve(size);
    out += '[';
    bool firstGroup = true;
    char number[32];
    for (std::size_t i = 0; i < all.size(); ++i) {
        const OutboundSpec &o = all[i];
        if (!o.isGroup())
            continue;
        std::string selected;
        {
            // The selection is copied under the shared lock, so the serialisation below runs
            // without holding it.
            std::shared_lock lock(m_selectionMutex);
            if (const auto it = m_selected.find(o.tag); it != m_selected.end())
                selected = it->second;
        }
        out += firstGroup ? "" : ",";
        firstGroup = false;
        out += std::string_view(m_itemText).substr(m_itemStart[i], m_itemStart[i + 1] - m_itemStart[i]);
        out += o.type == "selector" ? R"(,"selectable":true,"selected":)" : R"(,"selectable":false,"selected":)";
        out += json::serialize(json::string_view(selected));
        out += R"(,"items":[)";
        bool firstItem = true;
        for (const std::uint32_t m : m_memberPositions[i]) {
            out += firstItem ? "" : ",";
            firstItem = false;
            out += std::string_view(m_itemText).substr(m_itemStart[m], m_itemStart[m + 1] - m_itemStart[m]);
            if (!m_delays.empty()) {
                if (const auto d = m_delays.find(all[m].tag); d != m_delays.end()) {
                    const auto [end, ec] = std::to_chars(number, number + sizeof number, d->second);
                    out += R"(,"delay":)";
                    out.append(number, end);
                }
            }
            out += '}';
        }
        out += "]}";
    }
    out += ']';
    return out;
}

// Only a selector accepts a manual choice, and only of one of its listed members. urltest groups
// choose for themselves in chooseFastest.
void CoreRuntime::select(const std::string &groupTag, const std::string &memberTag)
{
    const OutboundSpec *group = m_config.outbound(groupTag);
    if (!group || !group->isGroup())
        throw RpcFailure(rpccode::operationFailed, "group \"" + groupTag + "\" does not exist");
    if (group->type != "selector")
        throw RpcFailure(rpccode::operationFailed, "group \"" + groupTag + "\" selects its member itself");
    if (std::find(group->members.begin(), group->members.end(), memberTag) == group->members.end())
        throw RpcFailure(rpccode::operationFailed,
                         "\"" + memberTag + "\" is not a member of group \"" + groupTag + "\"");
    {
        std::unique_lock lock(m_selectionMutex);
        m_selected[groupTag] = memberTag;
    }
    log(LogLevel::info, "group " + groupTag + " now uses " + memberTag);
}

std::string CoreRuntime::testUrlFor(const std::string &tag) const
{
    const auto it = m_testUrls.find(tag);
    return it != m_testUrls.end() ? it->second : std::string(defaultDelayTestUrl);
}

// Returns an empty string for an unknown tag, a non-group or a group without members. With no
// recorded choice it gives the first member, as resolveLeaf does.
std::string CoreRuntime::selectedMember(std::string_view groupTag) const
{
    const OutboundSpec *group = m_config.outbound(groupTag);
    if (!group || !group->isGroup() || group->members.empty())
        return {};
    std::shared_lock lock(m_selectionMutex);
    const auto it = m_selected.find(group->tag);
    return it != m_selected.end() ? it->second : group->members.front();
}

// Returns the delay and its time. A failed test is stored as delay 0, so a present 0 means the
// last test failed, not that it was instant. The time is 0 when none is stored.
std::optional<std::pair<std::int64_t, std::int64_t>> CoreRuntime::lastDelay(const std::string &tag) const
{
    const auto d = m_delays.find(tag);
    if (d == m_delays.end())
        return std::nullopt;
    const auto t = m_delayTimes.find(tag);
    return std::make_pair(d->second, t != m_delayTimes.end() ? t->second : 0);
}

// The measurement is spawned on a traffic executor taken round-robin, and only the outcome comes
// back to the caller's executor. Any exception, including a dial failure, becomes the reason
// string.
asio::awaitable<std::optional<std::int64_t>> CoreRuntime::testOutbound(std::string tag, std::chrono::milliseconds limit,
                                                                       std::string *error, std::string url)
{
    auto self = shared_from_this();
    if (url.empty())
        url = testUrlFor(tag);
    std::string reason;
    std::optional<std::int64_t> delay;
    const OutboundSpec *leaf = resolveLeaf(tag);
    if (!leaf) {
        reason = "no outbound for " + tag;
    } else if (const std::string_view unavailable = leaf->leaf->unavailableReason(); !unavailable.empty()) {
        reason = std::string(unavailable);
    } else {
        try {
            // The connection and its handshakes run on a traffic loop, so that a group of thousands
            // of members never holds up the control socket; only the result comes back here.
            delay = co_await asio::co_spawn(
                testExecutor(),
                measureDelay(
                    [self, outbound = leaf->leaf](Destination d, Deadline deadline) -> asio::awaitable<StreamPtr> {
                        DialContext context = self->dialContext({});
                        context.deadline = deadline;
                        co_return co_await outbound->dialStream(std::move(d), context);
                    },
                    url, limit, tlsClientForDelayTests()),
                use_awaitable);
        } catch (const std::exception &e) {
            reason = e.what();
        }
    }
    // A test whose caller went away proves nothing about the outbound: keep the last result.
    if (m_stopped || (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
        co_return delay;
    // A failure overwrites any earlier delay with 0, which chooseFastest skips.
    m_delays[tag] = delay.value_or(0);
    m_delayTimes[tag] = nowMs();
    if (!delay) {
        log(LogLevel::debug, "delay test of " + tag + " failed: " + reason);
        if (error)
            *error = reason;
    }
    co_return delay;
}

// Only positive delays compete. With no member tested successfully, the choice stays as it is.
void CoreRuntime::chooseFastest(const OutboundSpec &group)
{
    std::optional<std::pair<std::string, std::int64_t>> fastest;
    for (const std::string &m : group.members) {
        const auto d = m_delays.find(m);
        if (d == m_delays.end() || d->second <= 0)
            continue;
        if (!fastest || d->second < fastest->second)
            fastest = std::make_pair(m, d->second);
    }
    if (!fastest)
        return;
    std::string current;
    {
        std::shared_lock lock(m_selectionMutex);
        if (const auto it = m_selected.find(group.tag); it != m_selected.end())
            current = it->second;
    }
    const auto currentDelay = m_delays.find(current);
    // Stay with the current member while it is within the tolerance of the fastest: no flapping
    // between members of nearly equal speed.
    if (currentDelay != m_delays.end() && currentDelay->second > 0
        && currentDelay->second <= fastest->second + group.toleranceMs)
        return;
    if (current != fastest->first) {
        current = fastest->first;
        {
            std::unique_lock lock(m_selectionMutex);
            m_selected[group.tag] = current;
        }
        log(LogLevel::info,
            "group " + group.tag + " now uses " + current + " (" + std::to_string(fastest->second) + " ms)");
    }
}

asio::awaitable<std::map<std::string, std::int64_t>>
CoreRuntime::testGroup(std::string groupTag, std::chrono::milliseconds limit, std::string url)
{
    auto self = shared_from_this();
    const OutboundSpec *group = m_config.outbound(groupTag);
    if (!group || !group->isGroup())
        throw RpcFailure(rpccode::operationFailed, "group \"" + groupTag + "\" does not exist");
    // Each member is tested once, with at most maxParallelTests tests running at a time. The map
    // holds only the members whose tests succeeded.
    const std::vector<std::string> members = group->members;
    auto results = std::make_shared<std::map<std::string, std::int64_t>>();
    co_await runLimited(members.size(), maxParallelTests,
                        [self, members, limit, results, url](std::size_t i) -> asio::awaitable<void> {
                            if (const auto d = co_await self->testOutbound(members[i], limit, nullptr, url))
                                (*results)[members[i]] = *d;
                        });
    // Only a urltest group moves to its fastest member, and not after a stop.
    if (!m_stopped && group->type == "urltest")
        chooseFastest(*group);
    co_return *results;
}

asio::any_io_executor CoreRuntime::testExecutor()
{
    // Spreads successive tests across the traffic executors in turn.
    return m_traffic[m_nextTestLoop++ % m_traffic.size()];
}

asio::awaitable<void> CoreRuntime::urlTestLoop(std::string groupTag, bool firstAfterInterval)
{
    auto self = shared_from_this();
    const OutboundSpec *group = m_config.outbound(groupTag);
    auto timer = std::make_shared<asio::steady_timer>(m_executor);
    // The timer is registered so that stop() cancels it. A cancelled wait returns an error and the
    // loop returns.
    m_timers.push_back(timer);
    if (firstAfterInterval) {
        timer->expires_after(group->interval);
        boost::system::error_code ec;
        co_await timer->async_wait(asio::redirect_error(use_awaitable, ec));
        if (ec)
            co_return;
    }
    const std::vector<std::string> &members = group->members;
    while (!m_stopped) {
        // A round goes through the members in slices at a bounded rate: a subscription of 40,000
        // nodes takes minutes rather than a burst of 40,000 connections, and the group moves to the
        // fastest member found so far after every slice rather than only at the end. Each member is
        // tested with the group's own URL, even one that an earlier group lists with another.
        for (std::size_t from = 0; from < members.size() && !m_stopped; from += automaticTestSlice) {
            // The last slice can be shorter. For example, 250 members with a slice of 100 give
            // slices of 100, 100 and 50.
            const std::size_t count = std::min(automaticTestSlice, members.size() - from);
            co_await runLimited(
                count, maxParallelTests,
                [self, &members, from, url = group->url](std::size_t i) -> asio::awaitable<void> {
                    (void)co_await self->testOutbound(members[from + i], automaticTestLimit, nullptr, url);
                },
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::seconds(1))
                    / automaticTestsPerSecond,
                &m_stopped);
            if (m_stopped)
                co_return;
            // The group is re-evaluated, and clients are notified, after every slice rather than
            // once per round.
            chooseFastest(*group);
            event("event.urlTest", json::object{{"group", groupTag}});
        }
        if (m_stopped)
            co_return;
        timer->expires_after(group->interval);
        boost::system::error_code ec;
        co_await timer->async_wait(asio::redirect_error(use_awaitable, ec));
        if (ec)
            co_return;
    }
}

} // namespace norvane::coreservice
