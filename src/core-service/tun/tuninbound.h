#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core-service/loglevel.h"
#include "core-service/mixedinbound.h"
#include "core-service/tun/dnsforwarder.h"
#include "core-service/tun/ippacket.h"
#include "core-service/tun/tcpnat.h"
#include "core-service/tun/tunoptions.h"
#include "core-service/tun/tunroutes.h"
#include "core-service/tun/tunudp.h"

// The TUN inbound: a virtual network device that programs on this machine send their traffic into
// (with auto_route, all of it but what is excluded), turned back into connections that the broker
// routes and dials like those of the mixed inbound.
//
// TCP is served by the kernel's own TCP (see TcpNat): packets are translated so that each connection
// arrives at a listener of this inbound on the device's address. DNS queries (UDP and TCP, port 53,
// any address) are answered by the DnsForwarder; other UDP goes through TunUdp. The core's own
// connections carry bypassMark, which a policy rule sends out by the machine's main table, so they
// never come back into the device.
//
// Creating the device needs CAP_NET_ADMIN: root, or the set-user-id copy the app installs.
namespace norvane::coreservice::tun {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct TunEnvironment
{
    std::shared_ptr<ConnectionBroker> broker;
    const OutboundDirectory *directory = nullptr;
    // Callable from any thread.
    LogFunction log;
    // The loops the accepted connections are served on, in turn.
    std::vector<asio::any_io_executor> serving;
    // The home directory, where the record of the installed routes is kept while the inbound runs.
    std::string home;
    DnsSettings dns;
    // Addresses that bypass the device (the servers of the configuration's nodes).
    std::vector<Cidr> bypass;
};

class TunInbound : public std::enable_shared_from_this<TunInbound>
{
public:
    TunInbound(asio::any_io_executor executor, TunOptions options, TunEnvironment environment);
    ~TunInbound();

    // Creates the device, addresses it, installs the routes and starts serving. Throws
    // std::runtime_error with a message for the user (naming the inbound), having undone whatever it
    // had done.
    void start();
    // Removes the routes and the device; connections are closed by the broker. The device, its
    // listeners and its UDP are closed on the loop they run on, and this waits for that, so that a
    // configuration replacing this one can create a device of the same name at once.
    void stop();

    [[nodiscard]] const std::string &interfaceName() const { return m_interfaceName; }
    [[nodiscard]] const TunOptions &options() const { return m_options; }

    // Mappings of the TCP translation (both families), for tests and figures.
    [[nodiscard]] std::size_t translations() const;
    // Open UDP conversations.
    [[nodiscard]] std::size_t udpConversations() const;

    // DNS queries answered at once; more are dropped as a congested network would.
    static constexpr std::size_t maxDnsInFlight = 512;

private:
    struct Family
    {
        bool enabled = false;
        ip::address own;  // the device's address (A)
        ip::address fake; // the second address in its block (F)
        Cidr block;
        std::uint16_t listenerPort = 0;
        std::unique_ptr<tcp::acceptor> acceptor;
        TcpNat nat;
    };

    void openDevice();
    void configureDevice();
    void installRoutes();
    void undo();
    // Closes what runs on the device's loop: the listeners, the device, UDP.
    void closeOnLoop();
    void openListener(Family &family);

    asio::awaitable<void> readLoop();
    // frame: a virtio-net header and the packet.
    void handlePacket(std::uint8_t *frame, std::size_t frameSize);
    // Writes a packet built or checked here (complete checksums).
    void writePacket(const std::uint8_t *data, std::size_t size);
    // Writes a frame read from the device back, header and all.
    void writeFrame(const std::uint8_t *frame, std::size_t size);
    asio::awaitable<void> acceptLoop(Family *family);
    asio::awaitable<void> serve(tcp::socket socket, Flow flow, Family *family, std::uint16_t natPort);
    asio::awaitable<void> serveDnsOverTcp(tcp::socket &socket);
    asio::awaitable<void> answerDatagram(std::string query, PacketInfo info);
    asio::awaitable<void> sweepLoop();
    [[nodiscard]] std::string name() const;

    asio::any_io_executor m_executor;
    TunOptions m_options;
    TunEnvironment m_env;
    std::string m_interfaceName;
    unsigned m_ifindex = 0;
    int m_fd = -1;
    std::unique_ptr<asio::posix::stream_descriptor> m_device;
    Family m_v4;
    Family m_v6;
    std::shared_ptr<DnsForwarder> m_dns;
    std::shared_ptr<TunUdp> m_udp;
    std::atomic<std::size_t> m_dnsInFlight{0};
    asio::steady_timer m_sweepTimer;
    InstalledRoutes m_installed;
    bool m_recordWritten = false;
    std::atomic<bool> m_stopped{false};
    std::atomic<std::size_t> m_nextServing{0};
};

} // namespace norvane::coreservice::tun
