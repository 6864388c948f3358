/*
 * Keeps the compiled rule sets of a configuration and publishes them to readers as immutable
 * tables. load compiles inline and local sets and installs cached copies of remote sets. It then
 * downloads, side by side, the remote sets that had no usable copy and throws if any download
 * fails. After that, startUpdates runs one updateLoop per remote set on the executor, refreshing
 * it each interval with the kept ETag until stop. Each install replaces one slot in m_sets and
 * stores a fresh RuleSetTable in the shared holder, so readers always see a whole table. A cache
 * file is a JSON header line (url, etag, updated) followed by the raw body.
 */
#include "core-service/rules/rulesetstore.h"

#include <openssl/evp.h>

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "core-service/clashconverter.h"
#include "core-service/clashrules.h"
#include "core-service/jsonrpc.h"
#include "core-service/rules/binaryformat.h"
#include "core-service/rules/sourceformat.h"
#include "core-service/serviceerrors.h"

namespace norvane::coreservice::rules {

namespace json = boost::json;
using asio::use_awaitable;
using Clock = std::chrono::system_clock;

namespace {

// Upper bound for both local rule-set files and cache files.
constexpr std::size_t maxRuleSetFileSize = 256u * 1024 * 1024;

// Wraps a tag in double quotes for log messages, with no escaping.
std::string quoted(const std::string &s)
{
    return "\"" + s + "\"";
}

// Lowercase hex of the SHA-256 digest: 32 bytes give 64 characters.
std::string sha256Hex(const std::string &text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
    static const char *digits = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out.push_back(digits[digest[i] >> 4]);
        out.push_back(digits[digest[i] & 0xF]);
    }
    return out;
}

// Whole seconds since the epoch; fractions are dropped.
std::int64_t unixSeconds(Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

} // namespace

RuleSetStore::RuleSetStore(asio::any_io_executor executor, Options options)
    : m_executor(std::move(executor))
    , m_options(std::move(options))
{
    // One slot per spec at the same index, empty until that set is installed.
    m_sets.resize(m_options.specs.size());
}

void RuleSetStore::log(LogLevel level, const std::string &message) const
{
    if (m_options.log)
        m_options.log(level, message);
}

// The file name is the tag's first 48 characters, with any character outside A-Z, a-z, 0-9, '-',
// '_' and '.' turned into '_', then the first 16 hex digits of a hash of tag and url: tag "geo ip"
// becomes "geo_ip-<16 hex>.cache". A changed url gives a new file.
std::string RuleSetStore::cachePath(const RuleSetSpec &spec) const
{
    std::string name;
    for (const char c : spec.tag.substr(0, 48)) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'
            || c == '_' || c == '.';
        name.push_back(plain ? c : '_');
    }
    return m_options.home + "/rule-sets/" + name + "-" + sha256Hex(spec.tag + '\n' + spec.url).substr(0, 16) + ".cache";
}

std::string RuleSetStore::downloadUrl(const RuleSetSpec &spec) const
{
    const std::string &prefix = m_options.proxyPrefix;
    if (prefix.empty())
        return spec.url;
    return prefix + (prefix.back() == '/' ? "" : "/") + spec.url;
}

// Chooses the decoder by format: "binary", "clash" (converted, then read as source), anything else
// as source text. report enables the warnings. Every RuleSetError, including a ConfigError from
// the conversion, leaves as std::runtime_error.
std::shared_ptr<const CompiledRuleSet> RuleSetStore::compile(const RuleSetSpec &spec, const std::string &body,
                                                             bool report) const
{
    try {
        RuleSetContent content;
        if (spec.format == "binary") {
            content = decodeBinaryRuleSet(body);
        } else if (spec.format == "clash") {
            ClashPayload payload;
            try {
                payload = convertClashPayload(clashPayloadEntries(body, spec.clashFormat, maxConvertedNodes),
                                              spec.clashBehavior);
            } catch (const ConfigError &e) {
                throw RuleSetError(e.what());
            }
            // The converted rules are wrapped in a source document at the highest supported
            // version, so the usual source parser reads them.
            content = parseRuleSetSource(
                json::value(json::object{{"version", int(maxRuleSetVersion)}, {"rules", payload.rules}}));
            if (report) {
                for (const auto &[kind, count] : payload.leftOut)
                    log(LogLevel::warn,
                        "rule set " + quoted(spec.tag) + ": " + std::to_string(count)
                            + (count == 1 ? " entry" : " entries") + " of kind " + kind + " left out");
            }
        } else {
            content = parseRuleSetSource(body);
        }
        auto set = compileRuleSet(spec.tag, content);
        if (report) {
            // Each unavailable key is listed once, in first-seen order.
            std::vector<std::string> keys;
            for (const RuleSpec &rule : content.rules) {
                for (const std::string &k : unavailableKeys(rule)) {
                    if (std::find(keys.begin(), keys.end(), k) == keys.end())
                        keys.push_back(k);
                }
            }
            if (!keys.empty()) {
                std::string list;
                for (const std::string &k : keys)
                    list += (list.empty() ? "" : ", ") + k;
                log(LogLevel::warn,
                    "rule set " + quoted(spec.tag) + " uses " + list + ", which never match on this system");
            }
        }
        return set;
    } catch (const RuleSetError &e) {
        throw std::runtime_error(std::string(e.what()));
    }
}

void RuleSetStore::install(std::size_t index, std::shared_ptr<const CompiledRuleSet> set)
{
    // Later installs copy this vector, so each slot keeps its latest set.
    m_sets[index] = std::move(set);
    auto table = std::make_shared<RuleSetTable>();
    // A new table is built rather than editing the published one, so a reader holding the old
    // table keeps a consistent copy.
    table->sets = m_sets;
    // needsProcess is true when any installed set needs process information.
    table->needsProcess = std::any_of(m_sets.begin(), m_sets.end(), [](const auto &s) { return s && s->needsProcess; });
    m_table->store(std::move(table));
}

// Gives nullopt for a missing or unreadable file, a file without a newline, a malformed header, or
// a header url that differs from the spec's, so a changed url forces a download.
std::optional<RuleSetStore::Cached> RuleSetStore::readCache(const RuleSetSpec &spec) const
{
    std::string file;
    try {
        file = readWholeFileAsUser(m_options.privileges, cachePath(spec), maxRuleSetFileSize, false);
    } catch (const std::exception &) {
        return std::nullopt;
    }
    const auto newline = file.find('\n');
    if (newline == std::string::npos)
        return std::nullopt;
    try {
        const json::value header = parseJsonStrict(std::string_view(file).substr(0, newline), 4);
        const json::object &h = header.as_object();
        if (h.at("url").as_string() != spec.url)
            return std::nullopt;
        Cached cached;
        cached.etag = std::string(h.at("etag").as_string());
        // The update time is stored as whole seconds.
        cached.updated = Clock::time_point(std::chrono::seconds(h.at("updated").as_int64()));
        cached.body = file.substr(newline + 1);
        return cached;
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

// A write failure is only logged; the installed set is unaffected.
void RuleSetStore::writeCache(const RuleSetSpec &spec, const Cached &cached) const
{
    try {
        makeDirectoryAsUser(m_options.privileges, m_options.home + "/rule-sets");
        const json::object header{{"url", spec.url}, {"etag", cached.etag}, {"updated", unixSeconds(cached.updated)}};
        writeFileAsUser(m_options.privileges, cachePath(spec), json::serialize(header) + "\n" + cached.body);
    } catch (const std::exception &e) {
        log(LogLevel::warn, "rule set " + quoted(spec.tag) + ": cannot keep a copy: " + e.what());
    }
}

asio::awaitable<HttpDownload> RuleSetStore::fetch(const RuleSetSpec &spec, std::string etag, Deadline deadline)
{
    // Downloads go through the spec's download_detour, or else the default outbound.
    const std::string outbound = spec.downloadDetour.empty() ? m_options.defaultOutbound : spec.downloadDetour;
    const StreamDialer dial = m_options.dial;
    // Binds the outbound tag so the downloader dials by destination and deadline alone.
    ServerDialer server = [dial, outbound](Destination d, Deadline limit) {
        return dial(outbound, std::move(d), limit);
    };
    DownloadRequest request;
    request.url = downloadUrl(spec);
    request.etag = std::move(etag);
    request.deadline = deadline;
    co_return co_await httpDownload(std::move(request), std::move(server), m_options.tls);
}

asio::awaitable<void> RuleSetStore::load()
{
    auto self = shared_from_this();
    std::vector<std::size_t> downloads;
    for (std::size_t i = 0; i < m_options.specs.size(); ++i) {
        const RuleSetSpec &spec = m_options.specs[i];
        const std::string name = "rule set " + quoted(spec.tag);
        // A failing inline or local set aborts load with the set's name; any type besides these
        // two is handled as remote.
        if (spec.type == "inline") {
            try {
                install(i, compileRuleSet(spec.tag, *spec.content));
            } catch (const RuleSetError &e) {
                throw std::runtime_error(name + ": " + e.what());
            }
        } else if (spec.type == "local") {
            // A relative path is resolved against home.
            const std::string path = spec.path.front() == '/' ? spec.path : m_options.home + "/" + spec.path;
            try {
                install(i,
                        compile(spec, readWholeFileAsUser(m_options.privileges, path, maxRuleSetFileSize, true), true));
            } catch (const std::exception &e) {
                throw std::runtime_error(name + ": " + e.what());
            }
        } else {
            Remote remote;
            remote.index = i;
            remote.timer = std::make_shared<asio::steady_timer>(m_executor);
            // A set whose cached copy compiles is not downloaded now; its updateLoop refreshes it
            // once it is due.
            bool usable = false;
            if (auto cached = readCache(spec)) {
                try {
                    install(i, compile(spec, cached->body, true));
                    remote.etag = cached->etag;
                    remote.updated = cached->updated;
                    usable = true;
                } catch (const std::exception &e) {
                    log(LogLevel::warn,
                        name + ": the kept copy cannot be used (" + e.what() + "); downloading it again");
                }
            }
            if (!usable)
                downloads.push_back(m_remotes.size());
            m_remotes.push_back(std::move(remote));
        }
    }
    if (downloads.empty())
        co_return;

    // The first downloads run side by side: a start waits for the slowest, not for their sum.
    struct Join
    {
        std::size_t pending;
        asio::steady_timer done;
        std::vector<std::string> errors;
    };
    // The timer expires at the maximum time, so only the cancel by the last finished download
    // wakes the waiter.
    auto join = std::make_shared<Join>(Join{downloads.size(), asio::steady_timer(m_executor, Deadline::max()),
                                            std::vector<std::string>(downloads.size())});
    // All first downloads share one deadline.
    const Deadline deadline = std::chrono::steady_clock::now() + m_options.downloadLimit;
    for (std::size_t k = 0; k < downloads.size(); ++k) {
        asio::co_spawn(
            m_executor,
            [self, join, k, r = downloads[k], deadline]() -> asio::awaitable<void> {
                const RuleSetSpec &spec = self->m_options.specs[self->m_remotes[r].index];
                try {
                    const HttpDownload d = co_await self->fetch(spec, {}, deadline);
                    auto set = self->compile(spec, d.body, true);
                    // After stop, a finished download is dropped.
                    if (!self->m_stopped) {
                        self->install(self->m_remotes[r].index, std::move(set));
                        self->m_remotes[r].etag = d.etag;
                        self->m_remotes[r].updated = Clock::now();
                        self->writeCache(spec, Cached{d.body, d.etag, self->m_remotes[r].updated});
                        self->log(LogLevel::info,
                                  "rule set " + quoted(spec.tag) + " downloaded from " + self->downloadUrl(spec));
                    }
                } catch (const std::exception &e) {
                    join->errors[k] = "rule set " + quoted(spec.tag) + ": cannot download it from "
                        + self->downloadUrl(spec) + ": " + e.what();
                }
                // Whichever download finishes last, in success or failure, wakes load.
                if (--join->pending == 0)
                    join->done.cancel();
            },
            asio::detached);
    }
    boost::system::error_code ec;
    // The error code is ignored: the cancel, reported as aborted, is the normal wakeup.
    co_await join->done.async_wait(asio::redirect_error(use_awaitable, ec));
    // Only the first failure in spec order is thrown; sets that downloaded stay installed.
    for (const std::string &error : join->errors) {
        if (!error.empty())
            throw std::runtime_error(error);
    }
}

// Uses m_remotes as load filled it, one detached loop per remote set.
void RuleSetStore::startUpdates()
{
    for (std::size_t r = 0; r < m_remotes.size(); ++r)
        asio::co_spawn(m_executor, updateLoop(r), asio::detached);
}

// Cancelling the timers wakes loops that are waiting; a loop inside a download sees the flag once
// the download returns.
void RuleSetStore::stop()
{
    m_stopped = true;
    for (Remote &remote : m_remotes) {
        if (remote.timer)
            remote.timer->cancel();
    }
}

asio::awaitable<void> RuleSetStore::updateLoop(std::size_t r)
{
    auto self = shared_from_this();
    const RuleSetSpec &spec = m_options.specs[m_remotes[r].index];
    const std::string name = "rule set " + quoted(spec.tag);
    const auto timer = m_remotes[r].timer;
    while (!m_stopped) {
        // A copy updated 3 hours ago with a 1-hour interval is already past due, so the wait is
        // clamped to zero and it refreshes at once.
        const auto due = m_remotes[r].updated + spec.updateInterval;
        const auto wait = std::max(Clock::duration::zero(), due - Clock::now());
        // The system-clock wait is converted into a steady-clock duration for the timer.
        timer->expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait));
        boost::system::error_code ec;
        co_await timer->async_wait(asio::redirect_error(use_awaitable, ec));
        // stop's cancel arrives here as an error code.
        if (ec || m_stopped)
            co_return;
        try {
            const HttpDownload d = co_await fetch(spec, m_remotes[r].etag,
                                                  std::chrono::steady_clock::now() + m_options.downloadLimit);
            if (m_stopped)
                co_return;
            const auto now = Clock::now();
            // 304 means the body is unchanged: only the update time is renewed, in memory and in
            // the cache file.
            if (d.status == 304) {
                m_remotes[r].updated = now;
                if (auto cached = readCache(spec)) {
                    cached->updated = now;
                    writeCache(spec, *cached);
                }
                log(LogLevel::debug, name + " is unchanged");
            } else {
                // Warnings stay off here, so they are logged only at load; a compile failure falls
                // into the catch and keeps the current set.
                install(m_remotes[r].index, compile(spec, d.body, false));
                m_remotes[r].etag = d.etag;
                m_remotes[r].updated = now;
                writeCache(spec, Cached{d.body, d.etag, now});
                log(LogLevel::info, name + " updated from " + downloadUrl(spec));
            }
        } catch (const std::exception &e) {
            if (m_stopped)
                co_return;
            // Backdates updated so the next due time is now plus retry: with a 24-hour interval,
            // updated becomes now + 5 min − 24 h and the loop wakes in 5 minutes. An interval
            // shorter than the retry time is used as it stands.
            const auto retry = std::min<std::chrono::milliseconds>(spec.updateInterval, m_options.retryAfterFailure);
            m_remotes[r].updated = Clock::now() + retry - spec.updateInterval;
            log(LogLevel::warn, name + ": update failed (" + e.what() + "); the current copy stays in use");
        }
    }
}

} // namespace norvane::coreservice::rules
