#include "core-service/coreengine.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core-service/clashconverter.h"
#include "core-service/proxyprotocol.h"
#include "core-service/serviceerrors.h"

#ifndef NORVANE_CORE_VERSION
#define NORVANE_CORE_VERSION "0.0.0"
#endif

namespace norvane::coreservice {

namespace {

using asio::use_awaitable;

constexpr auto defaultTestLimit = std::chrono::milliseconds(3000);
constexpr auto maxTestLimit = std::chrono::milliseconds(25000);

// A rule provider's file as a profile in the home directory names it: a path inside the home
// (relative to it, or absolute below it), read as the real user without following a final symbolic
// link. Anything else is out of reach.
std::optional<std::string> readHomeFile(const Privileges &privileges, const std::string &home, const std::string &named)
{
    namespace fs = std::filesystem;
    if (named.empty() || home.empty())
        return std::nullopt;
    const fs::path base = fs::path(home).lexically_normal();
    fs::path path = fs::path(named).lexically_normal();
    if (path.is_relative())
        path = (base / path).lexically_normal();
    const fs::path inside = path.lexically_relative(base);
    if (inside.empty() || inside.is_absolute() || *inside.begin() == "..")
        return std::nullopt;
    Privileges::AsRealUser asUser(privileges);
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string content;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0)
            break;
        content.append(buffer, std::size_t(n));
        if (content.size() > maxConvertedBytes) {
            ::close(fd);
            return std::nullopt;
        }
    }
    ::close(fd);
    return content;
}

const json::object &paramsObject(const RpcRequest &request)
{
    static const json::object empty;
    if (request.params.is_null())
        return empty;
    if (!request.params.is_object())
        throw RpcFailure(rpccode::invalidParams, "Invalid params: params must be an object");
    return request.params.get_object();
}

std::string requireString(const json::object &params, const char *key)
{
    const json::value *v = params.if_contains(key);
    if (!v || !v->is_string())
        throw RpcFailure(rpccode::invalidParams, std::string("Invalid params: \"") + key + "\" must be a string");
    return std::string(v->get_string());
}

std::optional<std::string> optionalString(const json::object &params, const char *key)
{
    const json::value *v = params.if_contains(key);
    if (!v || v->is_null())
        return std::nullopt;
    if (!v->is_string())
        throw RpcFailure(rpccode::invalidParams, std::string("Invalid params: \"") + key + "\" must be a string");
    return std::string(v->get_string());
}

std::chrono::milliseconds testLimit(const json::object &params)
{
    const json::value *v = params.if_contains("timeout_ms");
    if (!v || v->is_null())
        return defaultTestLimit;
    if (!v->is_int64() && !v->is_uint64() && !v->is_double())
        throw RpcFailure(rpccode::invalidParams, "Invalid params: \"timeout_ms\" must be a number");
    const double ms = v->is_double() ? v->get_double()
        : v->is_int64()              ? double(v->get_int64())
                                     : double(v->get_uint64());
    if (!(ms >= 1))
        throw RpcFailure(rpccode::invalidParams, "Invalid params: \"timeout_ms\" must be positive");
    // The caller waits at most 30 s for the whole answer.
    return std::min(std::chrono::milliseconds(std::int64_t(std::min(ms, 1e9))), maxTestLimit);
}

// The test URL a request names; empty: the outbound's own (its urltest group's), else the default.
std::string testUrl(const json::object &params)
{
    const std::optional<std::string> url = optionalString(params, "url");
    if (!url || url->empty())
        return {};
    try {
        (void)parseHttpUrl(*url);
    } catch (const std::exception &) {
        throw RpcFailure(rpccode::invalidParams,
                         "Invalid params: the test URL \"" + *url + "\" is not an http:// or https:// address");
    }
    return *url;
}

const char *levelName(LogLevel level)
{
    switch (level) {
    case LogLevel::panic: return "PANIC";
    case LogLevel::fatal: return "FATAL";
    case LogLevel::error: return "ERROR";
    case LogLevel::warn: return "WARN";
    case LogLevel::info: return "INFO";
    case LogLevel::debug: return "DEBUG";
    case LogLevel::trace: break;
    }
    return "TRACE";
}

} // namespace

std::int64_t residentMemoryBytes()
{
    std::FILE *f = std::fopen("/proc/self/statm", "r");
    if (!f)
        return 0;
    long long size = 0;
    long long resident = 0;
    const int n = std::fscanf(f, "%lld %lld", &size, &resident);
    std::fclose(f);
    return n == 2 ? resident * ::sysconf(_SC_PAGESIZE) : 0;
}

CoreEngine::CoreEngine(asio::any_io_executor executor, Options options)
    : m_executor(std::move(executor))
    , m_options(std::move(options))
    , m_systemProxy(m_options.privileges, m_options.home + "/system-proxy-backup.json",
                    m_options.runCommand ? m_options.runCommand : processRunner(m_options.privileges),
                    m_options.findTool
                        ? m_options.findTool
                        : ToolFinder([p = m_options.privileges](const std::string &name) { return p.findTool(name); }),
                    [this](LogLevel level, const std::string &message) { log(level, message); })
{
    // Named, so that a look at the process (top -H, perf, /proc) tells checks and builds apart.
    asio::post(m_worker, []() { ::pthread_setname_np(::pthread_self(), "norvane-check"); });
}

CoreEngine::~CoreEngine()
{
    m_worker.stop();
    m_worker.join();
}

void CoreEngine::log(LogLevel level, const std::string &message)
{
    if (m_logDisabled || level > m_logLevel)
        return;
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    std::fprintf(stderr, "%s %s %s\n", stamp, levelName(level), message.c_str());
    if (m_clashApi)
        m_clashApi->publishLog(level, message);
    if (onEvent)
        onEvent("event.log", json::object{{"level", int(level)}, {"message", message}});
}

void CoreEngine::setState(const char *state)
{
    if (m_state == state)
        return;
    m_state = state;
    if (onEvent)
        onEvent("event.stateUpdate", json::object{{"state", m_state}});
}

void CoreEngine::setMode(const std::string &mode)
{
    if (m_mode == mode)
        return;
    m_mode = mode;
    {
        std::lock_guard lock(m_sharedModeMutex);
        m_sharedMode = mode;
    }
    log(LogLevel::info, "clash mode: " + mode);
    if (onEvent)
        onEvent("event.modeUpdate", json::object{{"mode", m_mode}});
}

std::vector<std::string> CoreEngine::knownModes() const
{
    std::vector<std::string> modes = m_runtime ? m_modes : std::vector<std::string>{};
    // The service contract lets the app switch between these three with any configuration, so they
    // are listed too where the configuration's own list lacks them (compared ignoring case, so that
    // a configuration's "global" is not listed twice).
    for (const char *builtIn : {"Rule", "Global", "Direct"}) {
        const bool listed = std::any_of(modes.begin(), modes.end(),
                                        [builtIn](const std::string &m) { return canonicalMode(m) == builtIn; });
        if (!listed)
            modes.emplace_back(builtIn);
    }
    return modes;
}

std::optional<std::string> CoreEngine::modeNamed(const std::string &requested) const
{
    const std::vector<std::string> modes = knownModes();
    if (std::find(modes.begin(), modes.end(), requested) != modes.end())
        return requested;
    for (const std::string &m : modes) {
        if (m.size() == requested.size() && std::equal(m.begin(), m.end(), requested.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            }))
            return m;
    }
    return std::nullopt;
}

void CoreEngine::restoreSystemProxyAfterCrash()
{
    if (m_systemProxy.hasBackup()) {
        log(LogLevel::info, "restoring the system proxy settings left by an earlier run");
        m_systemProxy.restore();
    }
}

void CoreEngine::shutdown()
{
    (void)stop();
}

json::object CoreEngine::trafficJson() const
{
    const ConnectionTable::Totals totals = m_run ? m_run->table()->totals() : ConnectionTable::Totals{};
    json::object t;
    t["up"] = std::int64_t(totals.up);
    t["down"] = std::int64_t(totals.down);
    t["memory"] = residentMemoryBytes();
    t["connections"] = std::int64_t(totals.connections);
    t["started_at"] = m_run ? m_run->table()->startedAtMs() : 0;
    return t;
}

asio::awaitable<void> CoreEngine::trafficLoop(std::shared_ptr<RuntimeSwitch> run)
{
    auto timer = m_trafficTimer;
    for (;;) {
        timer->expires_after(m_options.trafficInterval);
        boost::system::error_code ec;
        co_await timer->async_wait(asio::redirect_error(use_awaitable, ec));
        if (ec || m_run != run)
            co_return;
        const json::object traffic = trafficJson();
        // The Clash API's streams tell the same figures.
        if (m_clashApi)
            m_clashApi->publishTraffic(std::uint64_t(traffic.at("up").as_int64()),
                                       std::uint64_t(traffic.at("down").as_int64()), traffic.at("memory").as_int64());
        if (onEvent)
            onEvent("event.trafficUpdate", traffic);
    }
}

template <typename Work> auto CoreEngine::offLoop(Work work) -> asio::awaitable<decltype(work())>
{
    using Result = decltype(work());
    ++m_workersBusy;
    struct Done
    {
        std::atomic<int> &busy;
        ~Done() { --busy; }
    } done{m_workersBusy};
    co_return co_await asio::co_spawn(
        m_worker, [work = std::move(work)]() mutable -> asio::awaitable<Result> { co_return work(); },
        asio::use_awaitable);
}

asio::awaitable<json::value> CoreEngine::startWithContent(const json::object &params)
{
    std::string content = requireString(params, "content");
    RuntimeOptions options;
    options.home = m_options.home;
    options.privileges = m_options.privileges;
    options.ruleSetProxy = optionalString(params, "rule_set_proxy").value_or("");
    RuntimeHooks hooks;
    hooks.mode = [this]() {
        std::lock_guard lock(m_sharedModeMutex);
        return m_sharedMode;
    };
    hooks.home = m_options.home;
    hooks.log = [this](LogLevel level, const std::string &message) { log(level, message); };
    hooks.event = [this](const char *method, json::value params) {
        if (onEvent)
            onEvent(method, params);
    };
    // The newest start or stop wins: a start whose build finishes after a later request is dropped.
    const std::uint64_t generation = ++m_generation;
    // The configuration is read, checked and built on the worker thread while the running one goes
    // on serving; only the swap happens here. The text of the last check is compared there too (it is
    // as large as the configuration).
    auto runtime = co_await offLoop([content = std::move(content), checked = std::exchange(m_lastChecked, nullptr),
                                     executor = m_executor, hooks = std::move(hooks),
                                     traffic = m_options.trafficExecutors, options = std::move(options)]() mutable {
        CoreConfig config;
        if (checked && checked->content == content) {
            config = std::move(checked->config);
        } else {
            try {
                config = parseCoreConfig(content, std::chrono::steady_clock::now() + maxCheckTime);
            } catch (const ConfigError &e) {
                throw RpcFailure(rpccode::operationFailed, std::string("invalid configuration: ") + e.what());
            }
        }
        checked.reset();
        // Everything this build cannot start is refused before the running configuration is
        // touched.
        for (const InboundSpec &in : config.inbounds) {
            if (in.type != "tun" && in.type != "mixed" && in.type != "socks" && in.type != "http"
                && in.type != "direct")
                throw RpcFailure(rpccode::operationFailed,
                                 "inbound \"" + (in.tag.empty() ? in.type : in.tag) + "\": type \"" + in.type
                                     + "\" is not supported by this core build");
        }
        return std::make_shared<CoreRuntime>(executor, std::move(config), std::move(hooks), std::move(traffic),
                                             std::move(options));
    });
    if (generation != m_generation)
        throw RpcFailure(rpccode::operationFailed, "the configuration was stopped or replaced while it was built");
    // Rule sets are loaded (and, without a kept copy, downloaded) while the running configuration
    // goes on serving: one that cannot be had leaves it untouched.
    try {
        co_await runtime->prepare();
    } catch (const std::exception &e) {
        runtime->stop();
        log(LogLevel::error, std::string("start failed: ") + e.what());
        throw RpcFailure(rpccode::operationFailed, e.what());
    }
    if (generation != m_generation) {
        runtime->stop();
        throw RpcFailure(rpccode::operationFailed, "the configuration was stopped or replaced while it was built");
    }
    // With a configuration running, the new one is applied in place: listeners, connections, group
    // selections and the run's totals stay where nothing about them changed, and the state stays
    // "running" throughout. Anything that fails leaves the running configuration as it was.
    std::shared_ptr<CoreRuntime> previous = m_runtime;
    auto hasTun = [](const CoreRuntime &r) {
        return std::any_of(r.config().inbounds.begin(), r.config().inbounds.end(),
                           [](const InboundSpec &in) { return in.tun != nullptr; });
    };
    if (previous && (hasTun(*previous) || hasTun(*runtime))) {
        // A device cannot be opened twice, nor its routes set twice: with one on either side the
        // configuration is replaced by a full restart.
        stopRuntime(true);
        previous.reset();
    }
    const bool reload = previous != nullptr;
    // The Clash API of the new configuration: the one that listens stays when its address does.
    const std::optional<ClashApiSpec> &wantedApi = runtime->config().clashApi;
    const bool apiMoves = wantedApi
        ? !m_clashApi || m_clashApi->spec().host != wantedApi->host || m_clashApi->spec().port != wantedApi->port
        : m_clashApi != nullptr;
    std::shared_ptr<ClashApi> clashApi = apiMoves ? nullptr : m_clashApi;
    if (apiMoves && wantedApi) {
        clashApi = makeClashApi();
        try {
            clashApi->start(*wantedApi);
        } catch (const std::exception &e) {
            log(LogLevel::error, std::string("start failed: ") + e.what());
            throw RpcFailure(rpccode::operationFailed, e.what());
        }
    }
    const LogLevel levelBefore = m_logLevel;
    const bool disabledBefore = m_logDisabled;
    if (!reload) {
        setState("starting");
        m_run = std::make_shared<RuntimeSwitch>();
        // In effect before its listeners open, so that the first connection is served.
        m_run->replace(runtime, nullptr);
    }
    m_logDisabled = runtime->config().logDisabled;
    m_logLevel = runtime->config().logLevel;
    try {
        runtime->start(m_run, previous.get());
    } catch (const std::exception &e) {
        runtime->stop();
        if (apiMoves && clashApi)
            clashApi->stop();
        log(LogLevel::error, std::string("start failed: ") + e.what());
        if (reload) {
            m_logDisabled = disabledBefore;
            m_logLevel = levelBefore;
        } else {
            m_run->stop();
            m_run.reset();
            restoreSystemProxy();
            setState("created");
        }
        throw RpcFailure(rpccode::operationFailed, e.what());
    }
    if (reload) {
        // Its listeners that did not stay close before the decision about the connections, so that
        // none of theirs escapes it.
        previous->stop();
        const std::size_t cut = m_run->replace(runtime, previous.get());
        log(LogLevel::info, "configuration replaced in place; connections whose path changed: " + std::to_string(cut));
        retire(std::move(previous));
    }
    m_runtime = runtime;
    if (apiMoves) {
        if (m_clashApi)
            m_clashApi->stop();
        m_clashApi = clashApi;
        if (m_clashApi)
            log(LogLevel::info,
                "Clash API listening on "
                    + Destination::fromHost(m_clashApi->spec().host, m_clashApi->port()).toString());
    }
    if (m_clashApi)
        m_clashApi->setSecret(wantedApi->secret);
    // The mode stays as it was switched unless the configuration asks for another one, or no
    // longer knows it.
    const std::string initialMode = runtime->config().defaultMode;
    m_modes = runtime->config().modes;
    const std::vector<std::string> known = knownModes();
    const bool modeKnown = std::find(known.begin(), known.end(), m_mode) != known.end();
    if (!reload || initialMode != m_runtimeDefaultMode || !modeKnown)
        setMode(initialMode);
    m_runtimeDefaultMode = initialMode;
    std::string wanted;
    for (const auto &inbound : runtime->inbounds()) {
        // A listener taken over keeps the entry it was started from; whether it is the desktop's
        // proxy is for the configuration in effect to say.
        const auto spec = std::find_if(
            runtime->config().inbounds.begin(), runtime->config().inbounds.end(), [&](const InboundSpec &s) {
                return s.tag == inbound->spec().tag && s.type == inbound->spec().type
                    && s.listen == inbound->spec().listen && s.listenPort == inbound->spec().listenPort;
            });
        if (spec != runtime->config().inbounds.end() && spec->setSystemProxy) {
            wanted = Destination::fromHost(spec->listen, inbound->port()).toString();
            if (!m_systemProxyApplied || m_systemProxyTarget != wanted) {
                m_systemProxy.apply(spec->listen, inbound->port());
                m_systemProxyApplied = true;
                m_systemProxyTarget = wanted;
            }
            break;
        }
    }
    if (wanted.empty())
        restoreSystemProxy();
    if (!reload) {
        m_trafficTimer = std::make_shared<asio::steady_timer>(m_executor);
        asio::co_spawn(m_executor, trafficLoop(m_run), asio::detached);
        setState("running");
    }
    co_return json::object{};
}

void CoreEngine::restoreSystemProxy()
{
    if (!m_systemProxyApplied)
        return;
    m_systemProxy.restore();
    m_systemProxyApplied = false;
    m_systemProxyTarget.clear();
}

json::value CoreEngine::stop()
{
    ++m_generation; // a start still being built is dropped
    dropLastChecked();
    stopRuntime(false);
    return json::object{};
}

void CoreEngine::dropLastChecked()
{
    if (m_lastChecked)
        asio::post(m_worker, [checked = std::exchange(m_lastChecked, nullptr)]() mutable { checked.reset(); });
}

void CoreEngine::stopRuntime(bool keepSystemProxy)
{
    if (!m_runtime)
        return;
    setState("stopping");
    if (m_clashApi) {
        m_clashApi->stop();
        m_clashApi.reset();
    }
    if (!keepSystemProxy)
        restoreSystemProxy();
    if (m_trafficTimer)
        m_trafficTimer->cancel();
    m_trafficTimer.reset();
    auto runtime = std::move(m_runtime);
    m_runtime.reset();
    // Every connection is reset, so that a download cut by the stop never looks complete.
    m_run->stop();
    m_run.reset();
    runtime->stop();
    retire(std::move(runtime));
    log(LogLevel::info, "configuration stopped");
    setState("created");
}

std::shared_ptr<ClashApi> CoreEngine::makeClashApi()
{
    ClashApi::Backend backend;
    backend.log = [this](LogLevel level, const std::string &message) { log(level, message); };
    backend.call = [this](std::string method, json::object params) -> asio::awaitable<json::value> {
        RpcRequest request;
        request.method = std::move(method);
        request.params = std::move(params);
        request.hasId = true;
        const RpcResult result = co_await handle(std::move(request));
        // An answer written as text (the groups) is read back: the controller reshapes it.
        co_return result.jsonText() ? parseJsonStrict(*result.jsonText(), maxRequestDepth) : result.value();
    };
    backend.runtime = [this]() { return m_runtime; };
    backend.mode = [this]() { return m_mode; };
    return std::make_shared<ClashApi>(m_executor, std::move(backend));
}

void CoreEngine::retire(std::shared_ptr<CoreRuntime> runtime)
{
    // A large configuration takes a while to free: the worker does it, not the control loop.
    asio::post(m_worker, [runtime = std::move(runtime)]() mutable { runtime.reset(); });
}

asio::awaitable<RpcResult> CoreEngine::handle(RpcRequest request)
{
    const std::string &method = request.method;
    const json::object &params = paramsObject(request);

    if (method == "core.getVersion")
        co_return json::object{{"version", NORVANE_CORE_VERSION}, {"core", "norvane-core"}};
    if (method == "core.queryState")
        co_return json::value(m_state);
    if (method == "core.startWithContent")
        co_return co_await startWithContent(params);
    if (method == "core.stop")
        co_return stop();
    if (method == "core.checkConfig") {
        // Checked on the worker thread: a large subscription takes a while, and the control socket
        // keeps answering meanwhile.
        // What passed is kept for a start of the same text.
        dropLastChecked();
        auto checked = std::make_shared<CheckedConfig>();
        checked->content = requireString(params, "content");
        const json::value verdict = co_await offLoop([checked]() -> json::value {
            try {
                checked->config = parseCoreConfig(checked->content, std::chrono::steady_clock::now() + maxCheckTime);
            } catch (const ConfigError &e) {
                return json::object{{"error", e.what()}};
            }
            return json::object{};
        });
        if (verdict.as_object().empty()) {
            dropLastChecked();
            m_lastChecked = std::move(checked);
        } else {
            asio::post(m_worker, [checked = std::move(checked)]() mutable { checked.reset(); });
        }
        co_return verdict;
    }
    if (method == "core.convert") {
        const std::string content = requireString(params, "content");
        // Only a profile that lives in the home directory (one the predecessor kept there) may name
        // files of its own; a downloaded one never makes the core read a local file.
        ConversionOptions options;
        const json::value *homeFiles = params.if_contains("home_files");
        const bool readsHomeFiles = homeFiles && homeFiles->is_bool() && homeFiles->get_bool();
        if (readsHomeFiles) {
            options.readLocalFile = [this](const std::string &path) {
                return readHomeFile(m_options.privileges, m_options.home, path);
            };
        }
        auto convert = [content, options]() -> json::value {
            try {
                ConversionResult converted = convertProfileWithWarnings(content, options);
                json::array warnings;
                for (const ConversionWarning &w : converted.warnings)
                    warnings.push_back(w.toJson());
                return json::object{{"json", std::move(converted.json)}, {"warnings", std::move(warnings)}};
            } catch (const ConfigError &e) {
                throw RpcFailure(rpccode::operationFailed, e.what());
            }
        };
        // A large profile converts on the worker thread. One that reads files of the home stays here:
        // reading them may switch the process's effective user, which must not happen beside other work.
        if (readsHomeFiles)
            co_return convert();
        co_return co_await offLoop(std::move(convert));
    }
    if (method == "core.queryMode") {
        json::array modes;
        for (const std::string &m : knownModes())
            modes.emplace_back(m);
        co_return json::object{{"modes", std::move(modes)}, {"mode", m_mode}};
    }
    if (method == "core.setMode") {
        const std::string requested = requireString(params, "mode");
        const auto mode = modeNamed(requested);
        if (!mode) {
            std::string expected;
            for (const std::string &m : knownModes())
                expected += (expected.empty() ? "" : ", ") + m;
            throw RpcFailure(rpccode::invalidParams,
                             "Invalid params: unknown mode \"" + requested + "\" (expected one of " + expected + ")");
        }
        setMode(*mode);
        co_return json::object{};
    }

    auto runtime = m_runtime;
    auto requireRuntime = [&runtime]() -> CoreRuntime & {
        if (!runtime)
            throw RpcFailure(rpccode::operationFailed, "no configuration is running");
        return *runtime;
    };
    if (method == "core.queryProxies")
        co_return runtime ? RpcResult::fromJsonText(runtime->proxiesJsonText()) : RpcResult(json::array{});
    if (method == "core.selectProxy") {
        const std::string group = requireString(params, "group_tag");
        const std::string member = requireString(params, "outbound_tag");
        requireRuntime().select(group, member);
        co_return json::object{};
    }
    if (method == "core.testDelay") {
        const std::string tag = requireString(params, "tag");
        const auto limit = testLimit(params);
        const std::string url = testUrl(params);
        if (!requireRuntime().config().outbound(tag))
            throw RpcFailure(rpccode::operationFailed, "outbound \"" + tag + "\" does not exist");
        std::string error;
        const auto delay = co_await runtime->testOutbound(tag, limit, &error, url);
        if (onEvent)
            onEvent("event.urlTest", json::object{{"tag", tag}});
        if (!delay)
            co_return json::object{{"delay", 0}, {"error", error}};
        co_return json::object{{"delay", *delay}};
    }
    if (method == "core.testGroupDelay") {
        const std::string group = requireString(params, "group_tag");
        const auto limit = testLimit(params);
        const std::string url = testUrl(params);
        const auto results = co_await requireRuntime().testGroup(group, limit, url);
        json::object out;
        for (const auto &[tag, delay] : results)
            out[tag] = delay;
        if (onEvent)
            onEvent("event.urlTest", json::object{{"group", group}});
        co_return out;
    }
    if (method == "core.queryConnections") {
        const auto table = m_run ? m_run->table() : nullptr;
        const ConnectionTable::Totals totals = table ? table->totals() : ConnectionTable::Totals{};
        co_return json::object{
            {"connections", table ? table->list() : json::array{}}, {"upload", totals.up}, {"download", totals.down}};
    }
    if (method == "core.closeConnection") {
        const json::value *id = params.if_contains("id");
        std::size_t closed = 0;
        if (id && id->is_string() && id->get_string() == "all") {
            closed = m_run ? m_run->table()->closeAll() : 0;
        } else if (id && (id->is_int64() || id->is_uint64())) {
            const bool valid = id->is_uint64() || id->get_int64() >= 0;
            closed = valid && m_run && m_run->table()->close(id->to_number<std::uint64_t>()) ? 1 : 0;
        } else {
            throw RpcFailure(rpccode::invalidParams, "Invalid params: \"id\" must be a connection id or \"all\"");
        }
        // A connection that ended by itself meanwhile is not an error: it is closed either way.
        co_return json::object{{"closed", closed}};
    }
    throw RpcFailure(rpccode::methodNotFound, "Method not found: " + method);
}

} // namespace norvane::coreservice
