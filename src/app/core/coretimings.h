#pragma once

#include <chrono>

// Durations of the schedules of the app's link to the core service. The defaults are the app's;
// tests shorten them.
namespace norvane {

struct CoreTimings
{
    // A probe of the service every interval while the link is up, answered within the limit.
    std::chrono::milliseconds heartbeatInterval{10000};
    std::chrono::milliseconds heartbeatProbeLimit{3000};
    std::chrono::milliseconds connectDeadline{10000};
    // A core that was just launched listens within milliseconds: the first retries come soon, and
    // the gaps double up to the cap.
    std::chrono::milliseconds backoffBase{5};
    std::chrono::milliseconds backoffCap{3000};
    // How long a restart waits for the core to stop its configuration before it replaces the service.
    std::chrono::milliseconds restartStopLimit{5000};
};

} // namespace norvane
