#include "core-service/servicemain.h"

#include <dirent.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core-service/controlserver.h"
#include "core-service/coreengine.h"
#include "core-service/descriptors.h"
#include "core-service/jsonrpc.h"
#include "core-service/privileges.h"
#include "core-service/tun/tunroutes.h"

namespace norvane::coreservice {

namespace {

int usage()
{
    std::fprintf(stderr, "usage: norvane-core ipc --home DIR\n");
    return 2;
}

// Descriptors inherited from whoever started the service stay open (they are not the service's to
// close) but, like the service's own, never reach the tools it runs.
void inheritedCloseOnExec()
{
    if (::syscall(SYS_close_range, 3u, ~0u, unsigned(CLOSE_RANGE_CLOEXEC)) == 0)
        return;
    // Kernels before 5.11.
    if (DIR *dir = ::opendir("/proc/self/fd")) {
        const int own = ::dirfd(dir);
        while (const dirent *entry = ::readdir(dir)) {
            const int fd = std::atoi(entry->d_name);
            if (fd > 2 && fd != own)
                closeOnExec(fd);
        }
        ::closedir(dir);
    }
}

// Each proxied connection needs a few descriptors; the default soft limit of 1024 is too small.
void raiseDescriptorLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        (void)::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

} // namespace

int runCoreService(int argc, char **argv)
{
    const Privileges privileges = Privileges::current();
    std::string privilegeWarning;
    if (privileges.elevated()) {
        // A set-user-id copy trusts nothing its caller's environment says, and gives root up before
        // it reads anything (see Privileges: root-only work would go right here).
        ::clearenv();
        if (const auto problem = dropToRealUser(privileges, &privilegeWarning)) {
            std::fprintf(stderr, "norvane-core: %s\n", problem->c_str());
            return 1;
        }
    }
    if (argc < 2 || std::strcmp(argv[1], "ipc") != 0)
        return usage();
    std::string home;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--home") == 0 && i + 1 < argc)
            home = argv[++i];
        else
            return usage();
    }
    if (home.empty())
        return usage();
    while (home.size() > 1 && home.back() == '/')
        home.pop_back();
    if (const auto problem = privileges.checkHome(home)) {
        std::fprintf(stderr, "norvane-core: %s\n", problem->c_str());
        return 1;
    }

    inheritedCloseOnExec();
    // Writing to a peer that has gone must fail with an error, not end the process.
    ::signal(SIGPIPE, SIG_IGN);
    raiseDescriptorLimit();

    // Termination signals are taken by a thread of their own (blocked everywhere else, before any
    // thread exists), so that they are answered even while the main loop is busy.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGHUP);
    ::pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    boost::asio::io_context io(1);
    // Proxied connections are served by a loop per core (up to 8), each on its own thread; the control
    // socket, the engine and the group tests stay on this one.
    const unsigned trafficThreads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    std::vector<std::unique_ptr<boost::asio::io_context>> trafficLoops;
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> trafficWork;
    std::vector<std::thread> trafficRunners;
    CoreEngine::Options options;
    options.home = home;
    options.privileges = privileges;
    for (unsigned i = 0; i < trafficThreads; ++i) {
        trafficLoops.push_back(std::make_unique<boost::asio::io_context>(1));
        trafficWork.push_back(boost::asio::make_work_guard(*trafficLoops.back()));
        options.trafficExecutors.push_back(trafficLoops.back()->get_executor());
    }
    for (auto &loop : trafficLoops) {
        // A timer that always expires within 5 s: a connection's 10 s dial and 30 s handshake limits
        // are then never a loop's earliest timer, so setting and cancelling them costs no system call.
        boost::asio::co_spawn(
            *loop,
            []() -> boost::asio::awaitable<void> {
                boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor);
                for (;;) {
                    tick.expires_after(std::chrono::seconds(5));
                    co_await tick.async_wait(boost::asio::use_awaitable);
                }
            },
            boost::asio::detached);
        trafficRunners.emplace_back([&loop]() { loop->run(); });
    }
    // Stops the traffic loops when this function returns, however it returns.
    struct StopTraffic
    {
        std::vector<std::unique_ptr<boost::asio::io_context>> &loops;
        std::vector<std::thread> &runners;
        ~StopTraffic()
        {
            for (auto &loop : loops)
                loop->stop();
            for (auto &runner : runners)
                runner.join();
        }
    } stopTraffic{trafficLoops, trafficRunners};
    CoreEngine engine(io.get_executor(), options);
    ControlServer server(io.get_executor(), home, privileges, engine);
    engine.onEvent = [&server](const char *method, const json::value &params) {
        server.broadcast(notificationLine(method, params));
    };
    try {
        server.start();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "norvane-core: %s\n", e.what());
        return 1;
    }
    if (!privilegeWarning.empty())
        engine.log(LogLevel::warn, privilegeWarning);
    engine.restoreSystemProxyAfterCrash();
    if (const std::string line = tun::removeLeftoverRoutes(home); !line.empty())
        engine.log(LogLevel::info, line);
    engine.log(LogLevel::info, "norvane-core listening on " + server.socketPath());

    std::atomic<bool> loopEnded{false};
    std::atomic<bool> shutdownStarted{false};
    std::thread signalThread([&]() {
        const timespec poll{0, 200 * 1000 * 1000};
        int signal = -1;
        while (!loopEnded && (signal = ::sigtimedwait(&stopSignals, nullptr, &poll)) < 0) {
        }
        if (loopEnded)
            return;
        const char *name = signal == SIGTERM ? "SIGTERM" : signal == SIGINT ? "SIGINT" : "SIGHUP";
        boost::asio::post(io, [&, name]() {
            shutdownStarted = true;
            engine.log(LogLevel::info, std::string("received ") + name + ", shutting down");
            engine.shutdown();
            server.stop();
            io.stop();
        });
        // The loop normally takes up the shutdown within milliseconds. If it does not, it is stuck:
        // leave anyway, and take the socket with us so the next start is not refused; a desktop proxy
        // registration left behind is restored by that next start. Once the shutdown runs, it is
        // given time to finish: restoring the desktop's proxy settings runs a tool per key (each
        // bounded to 5 s), which on a loaded machine takes longer than the loop takes to answer.
        const auto now = std::chrono::steady_clock::now();
        const auto takenUpBy = now + std::chrono::seconds(5);
        const auto finishedBy = now + std::chrono::seconds(60);
        while (!loopEnded) {
            const auto t = std::chrono::steady_clock::now();
            if (t >= finishedBy || (!shutdownStarted && t >= takenUpBy))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!loopEnded) {
            std::fprintf(stderr, "norvane-core: the main loop did not stop after %s; exiting\n", name);
            ::unlink(server.socketPath().c_str());
            std::_Exit(0);
        }
    });
    io.run();
    loopEnded = true;
    signalThread.join();
    if (engine.workerBusy()) {
        // A check still runs on the worker thread and will not finish soon: it holds nothing that
        // needs tearing down.
        std::fflush(stderr);
        std::_Exit(0);
    }
    return 0;
}

} // namespace norvane::coreservice
