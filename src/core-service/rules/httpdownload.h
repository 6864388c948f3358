#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core-service/outbound.h"
#include "core-service/proxyprotocol.h"
#include "core-service/stream.h"

// One HTTP/1.1 GET over a stream some outbound opened, for downloading rule sets: a conditional
// request when an ETag is known, the response read with Boost.Beast's parser (length, chunked or
// until close), redirects followed. https needs a TLS layer over the stream, which the caller
// supplies.
namespace norvane::coreservice::rules {

class DownloadError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

struct HttpDownload
{
    int status = 0; // 200, or 304 when the ETag still holds
    std::string body;
    std::string etag;
};

struct DownloadRequest
{
    std::string url;
    std::string etag; // sent as If-None-Match when not empty
    Deadline deadline;
    std::size_t maxBody = 128u * 1024 * 1024;
    int maxRedirects = 5;
};

// Opens the connection to a server (through the outbound the caller chose).
using ServerDialer = std::function<boost::asio::awaitable<StreamPtr>(Destination server, Deadline deadline)>;
// Puts TLS over a connection for an https address, checking the certificate for serverName.
using TlsConnector =
    std::function<boost::asio::awaitable<StreamPtr>(StreamPtr stream, std::string serverName, Deadline deadline)>;

// Throws DownloadError with the reason (including any status other than 200 and 304).
boost::asio::awaitable<HttpDownload> httpDownload(DownloadRequest request, ServerDialer dial, TlsConnector tls);

// The request head for a URL, and the response's parts from raw bytes: pure, for tests and fuzzing.
[[nodiscard]] std::string downloadRequestHead(const HttpUrl &url, const std::string &etag);

} // namespace norvane::coreservice::rules
