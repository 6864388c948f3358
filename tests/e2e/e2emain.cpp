#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QGuiApplication>

#include <gtest/gtest.h>

#include "appdriver.h"

namespace {

bool writeFile(const char *path, const char *text)
{
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const auto length = ssize_t(std::strlen(text));
    const bool ok = ::write(fd, text, size_t(length)) == length;
    ::close(fd);
    return ok;
}

bool bringUpLoopback()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP | IFF_RUNNING;
    ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    ::close(fd);
    return ok;
}

// The programs under test run in a network namespace that has nothing but a loopback interface:
// whatever they try (a release check at the first start, a latency test of a public address), no
// packet leaves the machine, and the local servers of the tests are still reachable. Root gets the
// namespace directly; another user gets it inside a user namespace that maps the user to itself.
// Must run while the process has one thread.
bool isolateNetwork()
{
    if (::unshare(CLONE_NEWNET) != 0) {
        const uid_t uid = ::getuid();
        const gid_t gid = ::getgid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
            return false;
        char map[64];
        std::snprintf(map, sizeof map, "%u %u 1\n", unsigned(uid), unsigned(uid));
        if (!writeFile("/proc/self/uid_map", map))
            return false;
        writeFile("/proc/self/setgroups", "deny\n");
        std::snprintf(map, sizeof map, "%u %u 1\n", unsigned(gid), unsigned(gid));
        if (!writeFile("/proc/self/gid_map", map))
            return false;
    }
    return bringUpLoopback();
}

} // namespace

int main(int argc, char **argv)
{
    const bool isolated = isolateNetwork();
    e2e::setNetworkIsolated(isolated);
    if (!isolated)
        std::fprintf(stderr,
                     "e2e: no network namespace could be made (%s); tests that would reach outside are skipped\n",
                     std::strerror(errno));
    // The test process itself draws nothing; the app it starts gets the display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
