#include "core-service/servicemain.h"

#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "core-service/controlserver.h"
#include "core-service/coreengine.h"
#include "core-service/jsonrpc.h"
#include "core-service/privileges.h"

namespace norvane::coreservice {

namespace {

int usage()
{
    std::fprintf(stderr, "usage: norvane-core ipc --home DIR\n");
    return 2;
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
    if (privileges.elevated()) {
        // A set-user-id copy trusts nothing its caller's environment says.
        ::clearenv();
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
