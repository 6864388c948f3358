#include "core-service/servicemain.h"

#include <dirent.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "core-service/controlserver.h"
#include "core-service/coreengine.h"
#include "core-service/descriptors.h"
#include "core-service/jsonrpc.h"
#include "core-service/privileges.h"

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

    boost::asio::io_context io(1);
    CoreEngine::Options options;
    options.home = home;
    options.privileges = privileges;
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
        engine.log(3, privilegeWarning);
    engine.restoreSystemProxyAfterCrash();
    engine.log(4, "norvane-core listening on " + server.socketPath());

    boost::asio::signal_set signals(io, SIGTERM, SIGINT, SIGHUP);
    signals.async_wait([&](const boost::system::error_code &ec, int signal) {
        if (ec)
            return;
        engine.log(4,
                   std::string("received ")
                       + (signal == SIGTERM      ? "SIGTERM"
                              : signal == SIGINT ? "SIGINT"
                                                 : "SIGHUP")
                       + ", shutting down");
        engine.shutdown();
        server.stop();
        io.stop();
    });
    io.run();
    return 0;
}

} // namespace norvane::coreservice
