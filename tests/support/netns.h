#pragma once

// Two private network namespaces joined by a veth pair, for the TUN tests and benchmarks: "client"
// (where the core and its device run) holds 203.0.113.1/24 and 2001:db8::1/64, "server" holds
// 203.0.113.2/24 and 2001:db8::2/64 (documentation addresses, which exist only in there). Names carry
// the process id, so runs side by side never meet. Plain C++ without Qt: the benchmarks use it too.
//
// Threads enter a namespace with setns(2); a socket belongs to the namespace it was made in for its
// whole life, so servers are made on a thread inside "server" and clients on a thread inside "client".

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace netns {

// Runs a program (found on the PATH) to completion; gives its exit status and what it printed.
inline int runTool(const std::vector<std::string> &args, std::string *output = nullptr)
{
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, std::size_t(n));
    ::close(pipeFds[0]);
    if (output)
        *output = text;
    if (spawned != 0)
        return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs fn on a thread of its own inside the namespace; gives false when the namespace could not be
// entered.
inline bool inNamespace(const std::string &name, const std::function<void()> &fn)
{
    bool entered = false;
    std::thread t([&]() {
        const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return;
        entered = ::setns(fd, CLONE_NEWNET) == 0;
        ::close(fd);
        if (entered)
            fn();
    });
    t.join();
    return entered;
}

// A thread that lives inside a namespace until stopped: for servers.
class NamespaceThread
{
public:
    NamespaceThread(const std::string &name, std::function<void(const std::atomic<bool> &stop)> body)
        : m_thread([this, name, body = std::move(body)]() {
            const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
                if (fd >= 0)
                    ::close(fd);
                return;
            }
            ::close(fd);
            body(m_stop);
        })
    {
    }
    ~NamespaceThread()
    {
        m_stop = true;
        m_thread.join();
    }
    NamespaceThread(const NamespaceThread &) = delete;
    NamespaceThread &operator=(const NamespaceThread &) = delete;

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

class Pair
{
public:
    Pair()
    {
        static std::atomic<int> counter{0};
        const std::string id = std::to_string(::getpid()) + "-" + std::to_string(counter++);
        client = "nvc-" + id;
        server = "nvs-" + id;
        std::string out;
        if (runTool({"ip", "netns", "add", client}, &out) != 0) {
            m_problem = "ip netns add failed: " + out;
            return;
        }
        m_made.push_back(client);
        if (runTool({"ip", "netns", "add", server}, &out) != 0) {
            m_problem = "ip netns add failed: " + out;
            return;
        }
        m_made.push_back(server);
        const std::vector<std::vector<std::string>> steps = {
            {"ip", "-n", client, "link", "set", "lo", "up"},
            {"ip", "-n", server, "link", "set", "lo", "up"},
            {"ip", "-n", client, "link", "add", "veth0", "type", "veth", "peer", "name", "veth0", "netns", server},
            {"ip", "-n", client, "addr", "add", "203.0.113.1/24", "dev", "veth0"},
            {"ip", "-n", server, "addr", "add", "203.0.113.2/24", "dev", "veth0"},
            {"ip", "-n", client, "-6", "addr", "add", "2001:db8::1/64", "dev", "veth0", "nodad"},
            {"ip", "-n", server, "-6", "addr", "add", "2001:db8::2/64", "dev", "veth0", "nodad"},
            // No link-local address: its duplicate detection would change what `ip addr` says while
            // a test compares it.
            {"ip", "-n", client, "link", "set", "veth0", "addrgenmode", "none"},
            {"ip", "-n", server, "link", "set", "veth0", "addrgenmode", "none"},
            {"ip", "-n", client, "link", "set", "veth0", "up"},
            {"ip", "-n", server, "link", "set", "veth0", "up"},
        };
        for (const auto &step : steps) {
            if (runTool(step, &out) != 0) {
                m_problem = "setting up the namespaces failed: " + out;
                return;
            }
        }
        // What `ip netns exec` gives the programs it runs as their resolver: a query to it is routed
        // into the device like any other packet when TUN captures everything.
        // The link is up once both ends say so.
        for (int i = 0; i < 500; ++i) {
            std::string link;
            runTool({"ip", "-n", client, "-o", "link", "show", "veth0"}, &link);
            if (link.find("LOWER_UP") != std::string::npos)
                break;
            ::usleep(10000);
        }
        std::filesystem::create_directories("/etc/netns/" + client);
        std::ofstream("/etc/netns/" + client + "/resolv.conf") << "nameserver 203.0.113.2\n";
        m_ready = true;
    }
    ~Pair()
    {
        for (const std::string &name : m_made)
            runTool({"ip", "netns", "del", name});
        std::error_code ignored;
        std::filesystem::remove_all("/etc/netns/" + client, ignored);
    }
    Pair(const Pair &) = delete;
    Pair &operator=(const Pair &) = delete;

    [[nodiscard]] bool ready() const { return m_ready; }
    // Why the namespaces could not be made (not root, or a kernel that refuses).
    [[nodiscard]] const std::string &problem() const { return m_problem; }

    // Links, addresses, rules and routes of every table of a namespace, as `ip` lists them.
    [[nodiscard]] static std::string state(const std::string &name)
    {
        std::string all;
        for (const std::vector<std::string> &query :
             std::vector<std::vector<std::string>>{{"ip", "-n", name, "-o", "link"},
                                                   {"ip", "-n", name, "-o", "addr"},
                                                   {"ip", "-n", name, "-4", "rule"},
                                                   {"ip", "-n", name, "-6", "rule"},
                                                   {"ip", "-n", name, "-4", "route", "show", "table", "all"},
                                                   {"ip", "-n", name, "-6", "route", "show", "table", "all"}}) {
            std::string out;
            runTool(query, &out);
            all += out;
        }
        return all;
    }

    std::string client;
    std::string server;

private:
    std::vector<std::string> m_made;
    std::string m_problem;
    bool m_ready = false;
};

} // namespace netns
