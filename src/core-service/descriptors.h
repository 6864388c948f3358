#pragma once

#include <fcntl.h>

// Every descriptor the service holds is closed on exec, so the desktop tools it runs never inherit
// a listener or a user's connection (a tool that outlives a crashed service would keep its port
// taken). Files and pipes are opened with O_CLOEXEC; Asio opens and accepts sockets without it, so
// each socket gets the flag here as soon as it exists.
namespace norvane::coreservice {

inline void closeOnExec(int fd)
{
    if (fd < 0)
        return;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0)
        (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// For Asio sockets and acceptors.
template <typename Socket> void closeOnExec(Socket &socket)
{
    if (socket.is_open())
        closeOnExec(socket.native_handle());
}

} // namespace norvane::coreservice
