/*
 * Finds which local process owns a connection by reading the proc tree under a configurable root.
 * find hands the blocking work to one shared helper thread, where findNow runs three steps in
 * order: socketOwner matches the endpoints against the kernel socket tables to get the socket
 * inode and owning uid, processOf scans process fd links for that inode, and executable reads the
 * process's exe link. Processes found lately are kept in m_recent and searched before a full scan.
 * Executable paths are cached briefly in m_paths. m_mutex guards both members, and socketOwner
 * runs outside it because it reads only m_root.
 */
#include "core-service/rules/processfinder.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace norvane::coreservice::rules {

namespace ip = asio::ip;

namespace {

// Cap on m_recent: remembering a 17th pid drops the oldest.
constexpr std::size_t recentLimit = 16;
// Within this time a pid's cached path is returned without reading its exe link again.
constexpr auto pathCacheTime = std::chrono::seconds(10);

// One thread for all blocking reads of /proc, for the life of the process.
asio::thread_pool &helperThread()
{
    // With a single thread, lookups run one at a time in submission order; the function-local
    // static is created on first use.
    static asio::thread_pool pool(1);
    return pool;
}

// Turns ::ffff:a.b.c.d into plain a.b.c.d so that a v4 client seen in the tcp6 or udp6 table
// compares equal to a v4 endpoint.
ip::address unmapped(const ip::address &a)
{
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        return ip::make_address_v4(ip::v4_mapped, a.to_v6());
    return a;
}

// The whole text must be hex: empty text, trailing characters or a value wider than 32 bits give
// nullopt.
std::optional<std::uint32_t> hexWord(std::string_view text)
{
    std::uint32_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return v;
}

// "0100007F:1F90" (the address words as the kernel holds them in memory, the port in host order).
std::optional<tcp::endpoint> parseProcEndpoint(std::string_view text)
{
    // Splits at the first colon; text without one is rejected.
    const auto colon = text.find(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    const std::string_view address = text.substr(0, colon);
    const auto port = hexWord(text.substr(colon + 1));
    // "1F90" gives 0x1F90 = 8080; anything above 65535 cannot be a port.
    if (!port || *port > 65535)
        return std::nullopt;
    if (address.size() == 8) {
        const auto word = hexWord(address);
        if (!word)
            return std::nullopt;
        ip::address_v4::bytes_type bytes{};
        // The word is copied in host byte order, which gives back the bytes as the kernel held
        // them, so no byte swapping is needed.
        std::memcpy(bytes.data(), &*word, 4);
        return tcp::endpoint(ip::address_v4(bytes), static_cast<std::uint16_t>(*port));
    }
    if (address.size() == 32) {
        ip::address_v6::bytes_type bytes{};
        // An IPv6 address is printed as four such words, each copied into its own 4-byte slot.
        for (int i = 0; i < 4; ++i) {
            const auto word = hexWord(address.substr(std::size_t(i) * 8, 8));
            if (!word)
                return std::nullopt;
            std::memcpy(bytes.data() + i * 4, &*word, 4);
        }
        return tcp::endpoint(ip::address_v6(bytes), static_cast<std::uint16_t>(*port));
    }
    // Addresses of any other length are rejected.
    return std::nullopt;
}

bool sameEndpoint(const tcp::endpoint &a, const tcp::endpoint &b)
{
    return a.port() == b.port() && unmapped(a.address()) == unmapped(b.address());
}

// Collects every purely numeric, positive entry name as a pid; names such as "self" are skipped,
// and an unreadable root gives an empty list.
std::vector<int> processIds(const std::string &root)
{
    std::vector<int> pids;
    DIR *dir = ::opendir(root.c_str());
    if (!dir)
        return pids;
    while (const dirent *entry = ::readdir(dir)) {
        int pid = 0;
        const std::string_view name(entry->d_name);
        const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (ec == std::errc() && end == name.data() + name.size() && pid > 0)
            pids.push_back(pid);
    }
    ::closedir(dir);
    return pids;
}

// True when any fd link of the process reads exactly link; an fd directory that cannot be opened
// (process gone, not permitted) gives false.
bool holdsSocket(const std::string &root, int pid, const std::string &link)
{
    const std::string fdDir = root + "/" + std::to_string(pid) + "/fd";
    DIR *dir = ::opendir(fdDir.c_str());
    if (!dir)
        return false;
    bool found = false;
    // readlink writes no terminator, so n gives the length; a target of 64 bytes or more is cut
    // short and cannot equal a socket link.
    std::array<char, 64> target{};
    while (const dirent *entry = ::readdir(dir)) {
        // Skips "." and "..".
        if (entry->d_name[0] == '.')
            continue;
        const std::string path = fdDir + "/" + entry->d_name;
        const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n > 0 && std::string_view(target.data(), std::size_t(n)) == link) {
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

} // namespace

ProcessFinder::ProcessFinder(std::string procRoot)
    : m_root(std::move(procRoot))
{
}

asio::awaitable<std::optional<ProcessInfo>> ProcessFinder::find(std::string network, tcp::endpoint client,
                                                                tcp::endpoint server)
{
    // Keeps the finder alive while the lookup runs on the helper thread, even if the caller drops
    // its reference.
    auto self = shared_from_this();
    // The lookup is spawned on the helper pool and awaited, so the caller resumes after findNow
    // returns and its exceptions reach the caller.
    co_return co_await asio::co_spawn(
        helperThread(),
        [self, network, client, server]() -> asio::awaitable<std::optional<ProcessInfo>> {
            co_return self->findNow(network, client, server);
        },
        asio::use_awaitable);
}

std::optional<ProcessInfo> ProcessFinder::findNow(const std::string &network, const tcp::endpoint &client,
                                                  const tcp::endpoint &server)
{
    const auto owner = socketOwner(network, client, server);
    if (!owner)
        return std::nullopt;
    std::lock_guard lock(m_mutex);
    const auto pid = processOf(*owner);
    if (!pid)
        return std::nullopt;
    ProcessInfo info;
    info.pid = *pid;
    info.uid = owner->uid;
    info.path = executable(*pid);
    const auto slash = info.path.rfind('/');
    // The name is the text after the last slash; an unreadable exe link leaves both path and name
    // empty.
    info.name = slash == std::string::npos ? info.path : info.path.substr(slash + 1);
    return info;
}

std::optional<ProcessFinder::Owner> ProcessFinder::socketOwner(const std::string &network, const tcp::endpoint &client,
                                                               const tcp::endpoint &server) const
{
    // Any network other than "udp" searches the TCP tables.
    const bool udp = network == "udp";
    // The IPv4 table is searched before the IPv6 one, and the first match wins.
    for (const char *table : udp ? std::array{"udp", "udp6"} : std::array{"tcp", "tcp6"}) {
        std::ifstream in(m_root + "/net/" + table);
        std::string line;
        // A missing table fails the first read, so its loop never runs and the next table is
        // tried.
        std::getline(in, line); // the header
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits;
            std::uint32_t uid = 0;
            std::string timeout;
            std::uint64_t inode = 0;
            // Ten columns are read, uid eighth and inode tenth; a line with fewer is skipped.
            if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout
                  >> inode))
                continue;
            const auto localEndpoint = parseProcEndpoint(local);
            if (!localEndpoint || !sameEndpoint(*localEndpoint, client))
                continue;
            // For UDP only the local endpoint is compared.
            if (!udp) {
                const auto remoteEndpoint = parseProcEndpoint(remote);
                if (!remoteEndpoint || !sameEndpoint(*remoteEndpoint, server))
                    continue;
            }
            // An inode of 0 cannot be found among fd links, so the search goes on.
            if (inode == 0)
                continue;
            return Owner{inode, uid};
        }
    }
    return std::nullopt;
}

std::optional<int> ProcessFinder::processOf(const Owner &owner)
{
    // Inode 12345 gives the fd link text "socket:[12345]".
    const std::string link = "socket:[" + std::to_string(owner.inode) + "]";
    // Moves pid to the front, removing any older entry, and trims the list to recentLimit.
    auto remember = [this](int pid) {
        std::erase(m_recent, pid);
        m_recent.push_front(pid);
        if (m_recent.size() > recentLimit)
            m_recent.pop_back();
        return pid;
    };
    // Iterates a copy because remember changes m_recent.
    for (const int pid : std::vector<int>(m_recent.begin(), m_recent.end())) {
        if (holdsSocket(m_root, pid, link))
            return remember(pid);
    }
    // The full scan checks only processes whose directory is owned by the socket's uid, and skips
    // pids already tried from m_recent.
    for (const int pid : processIds(m_root)) {
        struct stat st
        {
        };
        const std::string dir = m_root + "/" + std::to_string(pid);
        // A failed stat, for example of a process that just exited, skips that pid.
        if (::stat(dir.c_str(), &st) != 0 || st.st_uid != owner.uid)
            continue;
        if (std::find(m_recent.begin(), m_recent.end(), pid) == m_recent.end() && holdsSocket(m_root, pid, link))
            return remember(pid);
    }
    return std::nullopt;
}

std::string ProcessFinder::executable(int pid)
{
    const auto now = std::chrono::steady_clock::now();
    // A cached entry counts only until its expiry time.
    if (const auto it = m_paths.find(pid); it != m_paths.end() && it->second.until > now)
        return it->second.path;
    std::array<char, 4096> buffer{};
    const std::string link = m_root + "/" + std::to_string(pid) + "/exe";
    // Paths longer than the buffer are cut at 4096 bytes; a failed read yields an empty path,
    // which is cached as well.
    const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
    std::string path = n > 0 ? std::string(buffer.data(), std::size_t(n)) : std::string();
    // A program replaced while it runs reads " (deleted)" at the end.
    if (path.ends_with(" (deleted)"))
        path.resize(path.size() - 10);
    // Past 256 entries the whole cache is dropped, not single entries.
    if (m_paths.size() > 256)
        m_paths.clear();
    m_paths[pid] = {path, now + pathCacheTime};
    return path;
}

} // namespace norvane::coreservice::rules
