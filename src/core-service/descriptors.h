#pragma once

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

// Every descriptor the service holds is closed on exec, so the desktop tools it runs never inherit
// a listener or a user's connection (a tool that outlives a crashed service would keep its port
// taken). Files and pipes are opened with O_CLOEXEC; Asio opens and accepts sockets without it, so
// each socket gets the flag here as soon as it exists.
namespace norvane::coreservice {

inline void closeOnExec(int fd)
{
    if (fd < 0)
        return;
    // One system call (fcntl would take two: read the flags, then set them); this runs for every
    // accepted connection.
    (void)::ioctl(fd, FIOCLEX);
}

// For Asio sockets and acceptors.
template <typename Socket> void closeOnExec(Socket &socket)
{
    if (socket.is_open())
        closeOnExec(socket.native_handle());
}

// In a forked child before exec: closes every descriptor from `first` up, so the program run gets
// its standard streams and nothing else, however the service's descriptors were opened. Only
// async-signal-safe calls.
inline void closeDescriptorsFrom(int first)
{
    if (::syscall(SYS_close_range, unsigned(first), ~0u, 0u) == 0)
        return;
    // Kernels before 5.9: one by one up to the descriptor limit.
    rlimit limit{};
    const rlim_t end = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
        ? std::min<rlim_t>(limit.rlim_cur, rlim_t(1) << 20)
        : 65536;
    for (rlim_t fd = rlim_t(first); fd < end; ++fd)
        (void)::close(int(fd));
}

} // namespace norvane::coreservice
