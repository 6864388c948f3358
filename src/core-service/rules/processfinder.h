#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core-service/rules/matcher.h"

// Finds the program behind a connection from this machine, for process_name and process_path
// rules: the client's socket in /proc/net/{tcp,tcp6,udp,udp6} gives its inode and owner, the
// /proc/<pid>/fd links of that owner's processes give the process, /proc/<pid>/exe its program.
// Reading /proc takes milliseconds on a busy desktop, so lookups run on a helper thread, the
// processes that opened connections recently are searched first, and executables are cached.
namespace norvane::coreservice::rules {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class ProcessLookup
{
public:
    virtual ~ProcessLookup() = default;
    // client is the connection's source address, server the address it connected to. nullopt when
    // the program cannot be found (another user's process, a connection from elsewhere).
    virtual asio::awaitable<std::optional<ProcessInfo>> find(std::string network, tcp::endpoint client,
                                                             tcp::endpoint server) = 0;
};

class ProcessFinder final : public ProcessLookup, public std::enable_shared_from_this<ProcessFinder>
{
public:
    explicit ProcessFinder(std::string procRoot = "/proc");

    asio::awaitable<std::optional<ProcessInfo>> find(std::string network, tcp::endpoint client,
                                                     tcp::endpoint server) override;
    // The same lookup, blocking the calling thread.
    [[nodiscard]] std::optional<ProcessInfo> findNow(const std::string &network, const tcp::endpoint &client,
                                                     const tcp::endpoint &server);

private:
    struct Owner
    {
        std::uint64_t inode = 0;
        std::uint32_t uid = 0;
    };
    [[nodiscard]] std::optional<Owner> socketOwner(const std::string &network, const tcp::endpoint &client,
                                                   const tcp::endpoint &server) const;
    [[nodiscard]] std::optional<int> processOf(const Owner &owner);
    [[nodiscard]] std::string executable(int pid);

    std::string m_root;
    std::mutex m_mutex;
    std::deque<int> m_recent; // processes found lately, newest first
    struct CachedPath
    {
        std::string path;
        std::chrono::steady_clock::time_point until;
    };
    std::map<int, CachedPath> m_paths;
};

} // namespace norvane::coreservice::rules
