#include "core-service/tun/tuninbound.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core-service/descriptors.h"
#include "core-service/privileges.h"
#include "core-service/watchdog.h"

namespace norvane::coreservice::tun {

namespace {

using asio::use_awaitable;

// The virtio-net header in front of every packet of a device opened with IFF_VNET_HDR (as in
// <linux/virtio_net.h>, which C++ cannot include: a member there is named "class").
struct VnetHeader
{
    std::uint8_t flags;
    std::uint8_t gsoType;
    std::uint16_t headerLength;
    std::uint16_t gsoSize;
    std::uint16_t checksumStart;
    std::uint16_t checksumOffset;
};
static_assert(sizeof(VnetHeader) == 10);
constexpr std::uint8_t vnetNeedsChecksum = 1; // VIRTIO_NET_HDR_F_NEEDS_CSUM

// The address next to own inside its block: the source the translated SYNs come from.
ip::address neighbourIn(const Cidr &block)
{
    if (block.network.is_v4()) {
        const std::uint32_t a = block.network.to_v4().to_uint();
        const std::uint32_t mask = block.prefix == 0 ? 0 : ~std::uint32_t(0) << (32 - block.prefix);
        const std::uint32_t up = a + 1;
        // Neither the block's own address nor its broadcast address.
        if ((up & mask) == (a & mask) && (up & ~mask) != ~mask)
            return ip::address_v4(up);
        return ip::address_v4(a - 1);
    }
    auto bytes = block.network.to_v6().to_bytes();
    const unsigned hostBits = 128 - block.prefix;
    const bool lastIsOne = (bytes[15] & 1) != 0;
    // Flip the lowest bit: stays inside any block with at least two host bits, never the all-zeros
    // anycast address when own is ...1 (we step to ...2 then).
    if (hostBits >= 2 && lastIsOne && (bytes[15] & 0x02) == 0)
        bytes[15] |= 0x02;
    else
        bytes[15] ^= 0x01;
    return ip::address_v6(bytes);
}

std::string elevationNeeded(const std::string &what)
{
    return "TUN mode needs administrator rights: " + what
        + ". Turn TUN on from the app, which installs the core's elevated copy, or run the core as root";
}

// Whether this process may create the device (root, or the elevated copy that kept CAP_NET_ADMIN).
bool holdsNetAdmin()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    return ::syscall(SYS_capget, &header, data) == 0
        && (data[CAP_TO_INDEX(CAP_NET_ADMIN)].effective & CAP_TO_MASK(CAP_NET_ADMIN)) != 0;
}

} // namespace

TunInbound::TunInbound(asio::any_io_executor executor, TunOptions options, TunEnvironment environment)
    : m_executor(std::move(executor))
    , m_options(std::move(options))
    , m_env(std::move(environment))
    , m_sweepTimer(m_executor)
{
}

TunInbound::~TunInbound()
{
    if (m_fd >= 0 && !m_device)
        ::close(m_fd);
}

std::string TunInbound::name() const
{
    return "inbound \"" + m_options.tag + "\"";
}

std::size_t TunInbound::translations() const
{
    return m_v4.nat.size() + m_v6.nat.size();
}

std::size_t TunInbound::udpConversations() const
{
    return m_udp ? m_udp->conversations() : 0;
}

void TunInbound::openDevice()
{
    m_fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (m_fd < 0) {
        const int error = errno;
        if (error == ENOENT || error == ENODEV || error == ENXIO)
            throw std::runtime_error(name()
                                     + ": this system has no TUN device (/dev/net/tun is missing; the tun "
                                       "kernel module may not be loaded)");
        if ((error == EACCES || error == EPERM) && holdsNetAdmin() && ::geteuid() != 0)
            // The elevated copy runs as the user: elevating again would not help, the device node's
            // mode is what stands in the way.
            throw std::runtime_error(name()
                                     + ": this system lets only root open /dev/net/tun, and the elevated core "
                                       "runs as the user with CAP_NET_ADMIN. Let every user open it (mode "
                                       "0666, as udev sets it), or run the core as root");
        if (error == EACCES || error == EPERM)
            throw std::runtime_error(name() + ": " + elevationNeeded("/dev/net/tun cannot be opened"));
        throw std::runtime_error(name() + ": cannot open /dev/net/tun: " + std::strerror(error));
    }
    ifreq request{};
    // Every packet is preceded by a virtio-net header, which lets the device take TCP segments of up
    // to 64 KiB and hand them over whole, with their checksum left to the kernel (see below).
    request.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
    const std::string wanted = m_options.interfaceName.empty() ? "tun%d" : m_options.interfaceName;
    std::strncpy(request.ifr_name, wanted.c_str(), IFNAMSIZ - 1);
    if (::ioctl(m_fd, TUNSETIFF, &request) != 0) {
        const int error = errno;
        ::close(m_fd);
        m_fd = -1;
        if (error == EPERM || error == EACCES)
            throw std::runtime_error(name() + ": " + elevationNeeded("this core runs without CAP_NET_ADMIN"));
        if (error == EBUSY || error == EINVAL)
            throw std::runtime_error(name() + ": the interface " + wanted
                                     + " exists already and is not a free TUN device; choose another "
                                       "interface_name");
        throw std::runtime_error(name() + ": cannot create the TUN device " + wanted + ": " + std::strerror(error));
    }
    m_interfaceName = request.ifr_name;
    m_ifindex = ::if_nametoindex(m_interfaceName.c_str());
    // Checksum and segmentation offload: the kernel's TCP on either side of the translation sends
    // segments of up to 64 KiB through the device, each read and written once, and cuts them (or not)
    // where they go on. Without it every MTU-sized packet costs a read and a write. A kernel that
    // refuses it still works, one packet at a time.
    int vnetHeaderSize = sizeof(VnetHeader);
    ::ioctl(m_fd, TUNSETVNETHDRSZ, &vnetHeaderSize);
    if (::ioctl(m_fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) != 0)
        m_env.log(LogLevel::warn,
                  name() + ": " + m_interfaceName + " refuses segmentation offload (" + std::strerror(errno)
                      + "); TCP through it is slower");
}

void TunInbound::configureDevice()
{
    Netlink netlink;
    for (const Cidr *c : {m_options.address4(), m_options.address6()}) {
        if (!c)
            continue;
        if (const int error = netlink.addAddress(m_ifindex, *c); error != 0)
            throw std::runtime_error(name() + ": cannot give " + m_interfaceName + " the address "
                                     + c->network.to_string() + "/" + std::to_string(c->prefix) + ": "
                                     + std::strerror(error)
                                     + (c->network.is_v6() && error == EACCES ? " (is IPv6 disabled?)" : ""));
        Family &family = c->network.is_v4() ? m_v4 : m_v6;
        family.enabled = true;
        family.own = c->network;
        family.block = *c;
        family.fake = neighbourIn(*c);
    }
    if (const int error = netlink.setLinkUp(m_ifindex, m_options.mtu); error != 0)
        throw std::runtime_error(name() + ": cannot bring " + m_interfaceName + " up with mtu "
                                 + std::to_string(m_options.mtu) + ": " + std::strerror(error));
}

void TunInbound::installRoutes()
{
    const RoutePlan plan = planRoutes(m_options, m_env.bypass);
    if (plan.rules.empty())
        return;
    Netlink netlink;
    // The record goes first: a core killed half-way through still leaves it for the next start.
    m_installed.interfaceName = m_interfaceName;
    m_installed.rules = plan.rules;
    writeFileAsUser(Privileges::current(), routesRecordPath(m_env.home), routesRecordJson(m_installed));
    m_recordWritten = true;
    for (const Cidr &route : plan.routes) {
        if (const int error = netlink.addRoute(routeTable, route, m_ifindex); error != 0)
            throw std::runtime_error(name() + ": cannot add the route " + route.network.to_string() + "/"
                                     + std::to_string(route.prefix) + " through " + m_interfaceName + ": "
                                     + std::strerror(error));
    }
    for (const RuleSpec &rule : plan.rules) {
        const int error = netlink.addRule(rule);
        // The same rule may be left from a core that could not remove it; it is ours all the same.
        if (error != 0 && error != EEXIST)
            throw std::runtime_error(name() + ": cannot add the routing rule at priority "
                                     + std::to_string(rule.priority) + ": " + std::strerror(error));
    }
}

void TunInbound::openListener(Family &family)
{
    family.acceptor = std::make_unique<tcp::acceptor>(m_executor);
    boost::system::error_code ec;
    const tcp::endpoint endpoint(family.own, 0);
    family.acceptor->open(endpoint.protocol(), ec);
    closeOnExec(*family.acceptor);
    if (!ec)
        family.acceptor->bind(endpoint, ec);
    if (!ec)
        family.acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        throw std::runtime_error(name() + ": cannot listen on " + family.own.to_string() + ": " + ec.message());
    family.listenerPort = family.acceptor->local_endpoint().port();
}

void TunInbound::start()
{
    if (const std::string line = removeLeftoverRoutes(m_env.home); !line.empty())
        m_env.log(LogLevel::info, line);
    try {
        openDevice();
        configureDevice();
        for (Family *family : {&m_v4, &m_v6})
            if (family->enabled)
                openListener(*family);
        installRoutes();
    } catch (...) {
        // Nothing runs on the loop yet.
        closeOnLoop();
        undo();
        throw;
    }
    DnsRoutes routes;
    routes.directory = m_env.directory;
    routes.socketMark = bypassMark;
    routes.log = m_env.log;
    routes.openStream = [broker = m_env.broker, tag = m_options.tag](Destination d) -> asio::awaitable<StreamPtr> {
        ConnectionMetadata connection;
        connection.destination = std::move(d);
        connection.inboundTag = tag;
        co_return co_await broker->open(std::move(connection));
    };
    routes.openPacket = [broker = m_env.broker, tag = m_options.tag](Destination d) -> asio::awaitable<PacketConnPtr> {
        const std::string outbound = broker->routePacket(d, tag);
        co_return co_await broker->openPacket(outbound, std::move(d));
    };
    m_dns = std::make_shared<DnsForwarder>(m_executor, m_env.dns, std::move(routes));
    m_udp = std::make_shared<TunUdp>(
        m_executor, m_env.broker, m_options.tag,
        [weak = weak_from_this()](const std::uint8_t *data, std::size_t size) {
            if (auto self = weak.lock())
                self->writePacket(data, size);
        },
        TunUdp::Limits{});
    m_udp->start();
    for (const std::string &line : m_env.dns.skipped)
        m_env.log(LogLevel::warn, line + "; skipped for the queries of the TUN device");

    m_device = std::make_unique<asio::posix::stream_descriptor>(m_executor, m_fd);
    auto self = shared_from_this();
    asio::co_spawn(
        m_executor, [self]() { return self->readLoop(); }, asio::detached);
    for (Family *family : {&m_v4, &m_v6})
        if (family->enabled)
            asio::co_spawn(
                m_executor, [self, family]() { return self->acceptLoop(family); }, asio::detached);
    asio::co_spawn(
        m_executor, [self]() { return self->sweepLoop(); }, asio::detached);

    std::string addresses;
    for (const Cidr &c : m_options.addresses)
        addresses += (addresses.empty() ? "" : ", ") + c.network.to_string() + "/" + std::to_string(c.prefix);
    m_env.log(LogLevel::info,
              name() + ": device " + m_interfaceName + " (" + addresses + ", mtu " + std::to_string(m_options.mtu)
                  + (m_options.autoRoute ? std::string(", routes installed") + (m_options.strictRoute ? ", strict" : "")
                                         : std::string(", no routes"))
                  + ")");
}

void TunInbound::closeOnLoop()
{
    m_sweepTimer.cancel();
    if (m_udp)
        m_udp->close();
    for (Family *family : {&m_v4, &m_v6}) {
        if (family->acceptor) {
            boost::system::error_code ignored;
            family->acceptor->close(ignored);
        }
    }
    // Closing the device removes it, and the routes through it with it.
    if (m_device) {
        boost::system::error_code ignored;
        m_device->close(ignored);
    } else if (m_fd >= 0) {
        ::close(m_fd);
    }
    m_fd = -1;
}

void TunInbound::undo()
{
    std::vector<std::string> problems;
    if (!m_installed.rules.empty()) {
        try {
            Netlink netlink;
            InstalledRoutes rules = m_installed;
            rules.interfaceName.clear();
            problems = removeInstalled(netlink, rules);
        } catch (const std::exception &e) {
            problems.push_back(e.what());
        }
    }
    if (m_recordWritten && problems.empty())
        removeFileAsUser(Privileges::current(), routesRecordPath(m_env.home));
    for (const std::string &p : problems)
        m_env.log(LogLevel::error, name() + ": " + p + " (the next start tries again)");
}

void TunInbound::stop()
{
    if (m_stopped.exchange(true))
        return;
    const auto *loop = m_executor.target<asio::io_context::executor_type>();
    if (!loop || loop->running_in_this_thread()) {
        closeOnLoop();
    } else {
        auto done = std::make_shared<std::promise<void>>();
        auto closed = done->get_future();
        asio::post(m_executor, [self = shared_from_this(), done]() {
            self->closeOnLoop();
            done->set_value();
        });
        closed.wait();
    }
    undo();
    m_env.log(LogLevel::info, name() + ": device " + m_interfaceName + " and its routes removed");
}

void TunInbound::writePacket(const std::uint8_t *data, std::size_t size)
{
    if (m_fd < 0)
        return;
    // A packet built here is whole, with its checksums: an empty virtio-net header says so.
    static const VnetHeader complete{};
    iovec parts[2] = {{const_cast<VnetHeader *>(&complete), sizeof complete}, {const_cast<std::uint8_t *>(data), size}};
    // A full queue drops the packet, as a congested link would; TCP sends it again.
    (void)!::writev(m_fd, parts, 2);
}

void TunInbound::writeFrame(const std::uint8_t *frame, std::size_t size)
{
    if (m_fd >= 0)
        (void)!::write(m_fd, frame, size);
}

asio::awaitable<void> TunInbound::readLoop()
{
    auto self = shared_from_this();
    // A virtio-net header and a packet of up to 64 KiB (a TCP segment before segmentation).
    std::vector<std::uint8_t> buffer(sizeof(VnetHeader) + 65536);
    while (!m_stopped) {
        boost::system::error_code ec;
        co_await m_device->async_wait(asio::posix::descriptor_base::wait_read, asio::redirect_error(use_awaitable, ec));
        if (ec || m_stopped)
            co_return;
        // A bounded batch, so that the connections served on this loop get their turn.
        for (int i = 0; i < 256; ++i) {
            const ssize_t n = ::read(m_fd, buffer.data(), buffer.size());
            if (n <= 0)
                break;
            handlePacket(buffer.data(), std::size_t(n));
        }
    }
}

void TunInbound::handlePacket(std::uint8_t *frame, std::size_t frameSize)
{
    if (frameSize <= sizeof(VnetHeader))
        return;
    VnetHeader header;
    std::memcpy(&header, frame, sizeof header);
    std::uint8_t *data = frame + sizeof header;
    const std::size_t size = frameSize - sizeof header;
    // The kernel left the TCP checksum to be finished: the field holds the pseudo-header's sum.
    const TransportChecksum checksum = (header.flags & vnetNeedsChecksum) != 0 ? TransportChecksum::Partial
                                                                               : TransportChecksum::Complete;
    const auto info = parsePacket(std::span<const std::uint8_t>(data, size));
    if (!info)
        return;
    Family &family = info->version == 6 ? m_v6 : m_v4;
    if (!family.enabled)
        return;
    const std::span<std::uint8_t> packet(data, size);
    if (info->protocol == protoTcp) {
        if (info->source == family.own && info->sourcePort == family.listenerPort && info->destination == family.fake) {
            // The kernel's side of a translated connection, back to the program.
            const auto flow = family.nat.toProgram(info->destinationPort);
            if (!flow)
                return;
            rewritePacket(packet, *info, flow->destination, flow->destinationPort, flow->source, flow->sourcePort,
                          checksum);
            // Written back with the header it came with: the same segmentation and checksum work is
            // left to the kernel, and the offsets in it still hold, as no header changed size.
            writeFrame(frame, frameSize);
            return;
        }
        // Addresses inside the device's own block are nobody's destination: a connection there would
        // be dialed back into the device, and again.
        if (family.block.contains(info->destination))
            return;
        const Flow flow{info->source, info->sourcePort, info->destination, info->destinationPort};
        const auto port = family.nat.fromProgram(flow, info->tcpFlags, TcpNat::Clock::now());
        if (!port)
            return;
        rewritePacket(packet, *info, family.fake, *port, family.own, family.listenerPort, checksum);
        writeFrame(frame, frameSize);
        return;
    }
    if (info->protocol == protoUdp && info->destinationPort == 53) {
        if (m_dnsInFlight >= maxDnsInFlight)
            return;
        ++m_dnsInFlight;
        std::string query(reinterpret_cast<const char *>(data + info->payloadOffset), info->payloadSize);
        asio::co_spawn(
            m_executor,
            [self = shared_from_this(), query = std::move(query), info = *info]() mutable {
                return self->answerDatagram(std::move(query), std::move(info));
            },
            asio::detached);
        return;
    }
    if (info->protocol == protoUdp && m_udp && !family.block.contains(info->destination)) {
        m_udp->fromProgram(udp::endpoint(info->source, info->sourcePort),
                           udp::endpoint(info->destination, info->destinationPort),
                           std::span<const std::uint8_t>(data + info->payloadOffset, info->payloadSize));
    }
}

asio::awaitable<void> TunInbound::answerDatagram(std::string query, PacketInfo info)
{
    auto self = shared_from_this();
    const std::string reply = co_await m_dns->answer(std::move(query));
    --m_dnsInFlight;
    if (reply.empty() || m_stopped)
        co_return;
    std::vector<std::uint8_t> packet(udpPacketSize(info.version == 6, reply.size()));
    if (packet.size() > 65535)
        co_return;
    buildUdpPacket(packet, info.destination, info.destinationPort, info.source, info.sourcePort,
                   std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t *>(reply.data()), reply.size()));
    writePacket(packet.data(), packet.size());
}

asio::awaitable<void> TunInbound::acceptLoop(Family *family)
{
    auto self = shared_from_this();
    asio::steady_timer backoff(m_executor);
    auto pause = std::chrono::milliseconds(0);
    while (!m_stopped && family->acceptor->is_open()) {
        boost::system::error_code ec;
        tcp::socket socket = co_await family->acceptor->async_accept(asio::redirect_error(use_awaitable, ec));
        if (ec == asio::error::operation_aborted || m_stopped)
            co_return;
        if (ec) {
            // Out of descriptors or similar: wait, longer each time, instead of spinning.
            pause = std::clamp(pause * 2, std::chrono::milliseconds(20), std::chrono::milliseconds(1000));
            backoff.expires_after(pause);
            co_await backoff.async_wait(asio::redirect_error(use_awaitable, ec));
            continue;
        }
        pause = std::chrono::milliseconds(0);
        closeOnExec(socket);
        const auto peer = socket.remote_endpoint(ec);
        if (ec)
            continue;
        const auto flow = family->nat.accepted(peer.port());
        if (!flow || peer.address() != family->fake)
            continue;
        socket.set_option(tcp::no_delay(true), ec);
        // Served on the loops in turn: the socket moves to the one whose turn it is.
        const auto &serving = m_env.serving;
        asio::any_io_executor loop = serving.empty()
            ? m_executor
            : serving[m_nextServing.fetch_add(1, std::memory_order_relaxed) % serving.size()];
        if (loop != m_executor) {
            const auto protocol = socket.local_endpoint(ec).protocol();
            const int fd = socket.release(ec);
            if (ec)
                continue;
            socket = tcp::socket(loop, protocol, fd);
        }
        asio::co_spawn(
            loop,
            [self, socket = std::move(socket), flow = *flow, family, port = peer.port()]() mutable {
                return self->serve(std::move(socket), std::move(flow), family, port);
            },
            asio::detached);
    }
}

asio::awaitable<void> TunInbound::serve(tcp::socket socket, Flow flow, Family *family, std::uint16_t natPort)
{
    auto self = shared_from_this();
    if (flow.destinationPort == 53) {
        try {
            co_await serveDnsOverTcp(socket);
        } catch (const std::exception &) {
            // the client went away
        }
        boost::system::error_code ignored;
        socket.close(ignored);
        family->nat.closed(natPort, TcpNat::Clock::now());
        co_return;
    }
    auto connection = std::make_shared<ProxiedConnection>(std::move(socket));
    connection->peer = flow.source;
    m_env.broker->connectionOpened(connection);
    bool failed = false;
    try {
        ConnectionMetadata metadata;
        metadata.destination = Destination::fromHost(flow.destination.to_string(), flow.destinationPort);
        metadata.inboundTag = m_options.tag;
        metadata.source = tcp::endpoint(flow.source, flow.sourcePort);
        metadata.local = tcp::endpoint(flow.destination, flow.destinationPort);
        StreamPtr upstream = co_await m_env.broker->openFor(connection, std::move(metadata));
        if (!connection->closed()) {
            connection->upstream = std::move(upstream);
            co_await relay(connection->client, *connection->upstream, {},
                           std::shared_ptr<TrafficCounters>(connection, &connection->counters));
        }
    } catch (const std::exception &) {
        failed = true;
    }
    if (failed && !connection->closed()) {
        // The program sees its connection reset, as it would if the destination had refused.
        boost::system::error_code ignored;
        connection->client.socket().set_option(asio::socket_base::linger(true, 0), ignored);
    }
    connection->close();
    m_env.broker->connectionClosed(connection);
    family->nat.closed(natPort, TcpNat::Clock::now());
}

asio::awaitable<void> TunInbound::serveDnsOverTcp(tcp::socket &socket)
{
    // One query after another on the connection, as RFC 7766 allows; a client idle for 30 s is closed.
    for (;;) {
        Watchdog idle(socket.get_executor(), std::chrono::steady_clock::now() + std::chrono::seconds(30), [&socket]() {
            boost::system::error_code ignored;
            socket.close(ignored);
        });
        std::uint8_t length[2];
        boost::system::error_code ec;
        co_await asio::async_read(socket, asio::buffer(length), asio::redirect_error(use_awaitable, ec));
        if (ec)
            co_return;
        std::string query((std::size_t(length[0]) << 8) | length[1], '\0');
        co_await asio::async_read(socket, asio::buffer(query), use_awaitable);
        const std::string reply = co_await m_dns->answer(std::move(query));
        if (reply.empty() || m_stopped)
            co_return;
        std::string framed;
        framed.push_back(char(reply.size() >> 8));
        framed.push_back(char(reply.size() & 0xff));
        framed += reply;
        co_await asio::async_write(socket, asio::buffer(framed), use_awaitable);
    }
}

asio::awaitable<void> TunInbound::sweepLoop()
{
    auto self = shared_from_this();
    while (!m_stopped) {
        m_sweepTimer.expires_after(std::chrono::seconds(5));
        boost::system::error_code ec;
        co_await m_sweepTimer.async_wait(asio::redirect_error(use_awaitable, ec));
        if (ec || m_stopped)
            co_return;
        const auto now = TcpNat::Clock::now();
        m_v4.nat.sweep(now);
        m_v6.nat.sweep(now);
    }
}

} // namespace norvane::coreservice::tun
