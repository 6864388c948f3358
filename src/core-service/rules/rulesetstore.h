#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core-service/coreconfig.h"
#include "core-service/privileges.h"
#include "core-service/rules/httpdownload.h"
#include "core-service/rules/matcher.h"

// The rule sets of a running configuration (route.rule_set): inline ones compiled from the
// configuration, local ones read from their files, remote ones downloaded through an outbound and
// kept in <home>/rule-sets so that the next start uses them without waiting for the network.
//
// A remote set is fetched at start only when no copy is cached; a cached copy older than the set's
// update_interval is refreshed in the background, and every set is refreshed each interval after
// that (a conditional request: an unchanged set costs one 304). A failed refresh keeps the set as
// it was and is tried again after at most five minutes. The rule-set proxy, when given, is put in
// front of each address ("https://mirror.example/" + "https://host/set.srs").
namespace norvane::coreservice::rules {

namespace asio = boost::asio;

class RuleSetStore : public std::enable_shared_from_this<RuleSetStore>
{
public:
    // Opens a stream to a server through an outbound, by tag.
    using StreamDialer = std::function<asio::awaitable<StreamPtr>(std::string outbound, Destination, Deadline)>;

    struct Options
    {
        std::vector<RuleSetSpec> specs;
        std::string home;
        Privileges privileges = Privileges::current();
        std::string proxyPrefix;     // "rule_set_proxy"
        std::string defaultOutbound; // downloads without download_detour go here
        StreamDialer dial;
        TlsConnector tls;
        LogFunction log;
        std::chrono::milliseconds downloadLimit{std::chrono::seconds(20)};
        std::chrono::milliseconds retryAfterFailure{std::chrono::minutes(5)};
    };

    RuleSetStore(asio::any_io_executor executor, Options options);

    [[nodiscard]] std::shared_ptr<RuleSetTableHolder> table() const { return m_table; }

    // Loads every set. Throws std::runtime_error naming the first set that cannot be had and why.
    asio::awaitable<void> load();
    // Keeps remote sets current until stop().
    void startUpdates();
    void stop();

    // Where a remote set's copy is kept.
    [[nodiscard]] std::string cachePath(const RuleSetSpec &spec) const;
    // The address a remote set is downloaded from, the rule-set proxy applied.
    [[nodiscard]] std::string downloadUrl(const RuleSetSpec &spec) const;

private:
    struct Cached
    {
        std::string body;
        std::string etag;
        std::chrono::system_clock::time_point updated;
    };
    struct Remote
    {
        std::size_t index = 0;
        std::string etag;
        std::chrono::system_clock::time_point updated;
        std::shared_ptr<asio::steady_timer> timer;
    };

    [[nodiscard]] std::shared_ptr<const CompiledRuleSet> compile(const RuleSetSpec &spec, const std::string &body,
                                                                 bool report) const;
    void install(std::size_t index, std::shared_ptr<const CompiledRuleSet> set);
    [[nodiscard]] std::optional<Cached> readCache(const RuleSetSpec &spec) const;
    void writeCache(const RuleSetSpec &spec, const Cached &cached) const;
    asio::awaitable<HttpDownload> fetch(const RuleSetSpec &spec, std::string etag, Deadline deadline);
    asio::awaitable<void> updateLoop(std::size_t remote);
    void log(LogLevel level, const std::string &message) const;

    asio::any_io_executor m_executor;
    Options m_options;
    std::shared_ptr<RuleSetTableHolder> m_table = std::make_shared<RuleSetTableHolder>();
    std::vector<std::shared_ptr<const CompiledRuleSet>> m_sets;
    std::vector<Remote> m_remotes;
    bool m_stopped = false;
};

} // namespace norvane::coreservice::rules
