#pragma once

#include <cstdint>

namespace testing_support {

// A loopback port for a server that has to be told its port before it starts (the core's inbounds,
// ss-server, v2ray, trojan, danted), or for a port where nobody should listen.
//
// Asking the kernel for port 0 and closing the socket again hands out a port from the ephemeral
// range, which every outgoing connection on the machine draws its local port from too: on a busy
// machine another connection takes it before the server binds it, and the server fails with
// "Address already in use". These ports come from just below that range instead, are free for TCP
// and UDP when handed out, and stay leased to this process until it ends, so that tests running at
// the same time never get the same one.
std::uint16_t freePort();

} // namespace testing_support
