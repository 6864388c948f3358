#pragma once

// The command line of norvane-core: "ipc --home DIR" runs the service until SIGTERM or SIGINT.
namespace norvane::coreservice {

int runCoreService(int argc, char **argv);

} // namespace norvane::coreservice
