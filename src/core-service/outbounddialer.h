#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core-service/destination.h"
#include "core-service/outbound.h"
#include "core-service/stream.h"

// The plain ways out of the core: a TCP connection made directly, and the SOCKS5 and HTTP CONNECT
// handshakes that ask a proxy server to open a connection onward. The handshakes run over any stream,
// so they work through a detour or TLS as well as over TCP. Every step shares the caller's deadline.
namespace norvane::coreservice {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Resolves and connects to destination directly, the socket carrying socketMark when it is not 0
// (see DialContext::socketMark). Throws DialFailure.
asio::awaitable<tcp::socket> dialDirect(Destination destination, Deadline deadline, std::uint32_t socketMark = 0);

struct ProxyCredentials
{
    std::string username;
    std::string password;
    [[nodiscard]] bool empty() const { return username.empty() && password.empty(); }
};

// Asks the SOCKS5 server at the other end of stream to connect to destination. what names the
// outbound in errors. Throws DialFailure; the credentials never appear in a message.
asio::awaitable<void> socks5Connect(AsyncStream &stream, const Destination &destination,
                                    const ProxyCredentials &credentials, Deadline deadline, const std::string &what);

// Asks the SOCKS5 server at the other end of stream for a UDP association for datagrams from source
// (all zeros when unknown); gives the address to send them to as the server bound it (it may be all
// zeros, meaning the server's own address). The association lasts as long as stream. Throws
// DialFailure.
asio::awaitable<Destination> socks5UdpAssociate(AsyncStream &stream, const Destination &source,
                                                const ProxyCredentials &credentials, Deadline deadline,
                                                const std::string &what);

// Sends CONNECT to the HTTP proxy at the other end of stream and reads its answer. Gives the bytes
// the proxy sent after its answer (they belong to the client). Throws DialFailure.
asio::awaitable<std::string> httpConnect(AsyncStream &stream, const Destination &destination,
                                         const ProxyCredentials &credentials, Deadline deadline,
                                         const std::string &what);

// Reads an HTTP response head (through the blank line) from stream; the bytes after it go to rest.
// Throws StreamError, and ProtocolError for a head over maxHttpHeadSize.
asio::awaitable<std::string> readHttpHead(AsyncStream &stream, std::string &rest);

} // namespace norvane::coreservice
