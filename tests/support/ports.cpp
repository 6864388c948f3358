#include "ports.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <string>

namespace testing_support {

namespace {

struct Range
{
    int low;
    int high;
};

// The kernel's ephemeral range (32768-60999 unless configured otherwise).
Range ephemeralRange()
{
    Range r{32768, 60999};
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    int high = 0;
    if (in >> low >> high && low > 0 && high >= low)
        r = {low, high};
    return r;
}

// Whether a socket of this type can be bound to the port on 127.0.0.1 right now. Without
// SO_REUSEADDR, so a port that connections still hold in TIME_WAIT counts as taken.
bool bindable(int type, int port)
{
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(std::uint16_t(port));
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// Takes the machine-wide lease on the port: a lock on a file named after it, held until this
// process ends (the kernel drops it then, however the process ends).
bool lease(int port)
{
    const std::string dir = "/tmp/norvane-test-ports";
    ::mkdir(dir.c_str(), 01777);
    const std::string path = dir + "/" + std::to_string(port);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return true; // no lease to be had here: the bind checks alone decide
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    return true; // the descriptor stays open, and the lock with it
}

std::uint16_t kernelPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

} // namespace

std::uint16_t freePort()
{
    static std::mutex mutex;
    static std::set<int> handedOut;
    static std::mt19937 random{std::random_device{}()};
    const std::lock_guard lock(mutex);

    // Up to 16,384 ports below the ephemeral range, above the privileged ones; above the range when
    // it starts too low to leave room below.
    const Range ephemeral = ephemeralRange();
    Range pool{std::max(1024, ephemeral.low - 16384), ephemeral.low - 1};
    if (pool.high - pool.low < 1024)
        pool = {ephemeral.high + 1, 65535};
    if (pool.high - pool.low < 1024)
        return kernelPort();
    std::uniform_int_distribution<int> pick(pool.low, pool.high);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const int port = pick(random);
        if (handedOut.count(port) != 0 || !bindable(SOCK_STREAM, port) || !bindable(SOCK_DGRAM, port))
            continue;
        if (!lease(port))
            continue;
        handedOut.insert(port);
        return std::uint16_t(port);
    }
    return kernelPort();
}

} // namespace testing_support
