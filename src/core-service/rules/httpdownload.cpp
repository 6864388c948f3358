/*
 * Downloads a rule-set file over HTTP or HTTPS, following redirects. Each hop parses the URL,
 * dials, wraps the stream in TLS for https, sends the head from downloadRequestHead and feeds
 * reads to a Beast response parser. Redirects loop round with redirectTarget's result; 200 and 304
 * return the body and an etag, and any other status throws DownloadError. request.deadline bounds
 * dialing, the handshake and, through the watchdog, each exchange.
 */
#include "core-service/rules/httpdownload.h"

#include <array>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "core-service/watchdog.h"

namespace norvane::coreservice::rules {

namespace http = boost::beast::http;

namespace {

// Port 443 over TLS gives just the host, 8443 gives "host:8443"; an IPv6 address goes in brackets.
std::string hostHeader(const HttpUrl &url)
{
    const Destination d = Destination::fromHost(url.host, url.port);
    const std::string host = d.ip && d.ip->is_v6() ? "[" + url.host + "]" : url.host;
    const bool defaultPort = url.port == (url.tls ? 443 : 80);
    return defaultPort ? host : host + ":" + std::to_string(url.port);
}

// Resolves a Location header against the URL it came from.
std::string redirectTarget(const HttpUrl &from, const std::string &location)
{
    if (location.starts_with("http://") || location.starts_with("https://"))
        return location;
    const std::string origin = std::string(from.tls ? "https://" : "http://") + hostHeader(from);
    // Tested before "/", which a scheme-relative "//host/path" would also pass.
    if (location.starts_with("//"))
        return std::string(from.tls ? "https:" : "http:") + location;
    if (location.starts_with("/"))
        return origin + location;
    // Replaces the last path segment: from "/lists/a.srs?v=2", "b.srs" gives origin +
    // "/lists/b.srs". With no '/', npos + 1 wraps to 0 and base is empty.
    std::string base = from.pathAndQuery.substr(0, from.pathAndQuery.find('?'));
    base = base.substr(0, base.rfind('/') + 1);
    return origin + base + location;
}

} // namespace

// identity keeps the body as the parser stores it, and close lets the read loop take the server
// closing as the end; an etag makes the request conditional, so an unchanged file returns 304.
std::string downloadRequestHead(const HttpUrl &url, const std::string &etag)
{
    std::string head = "GET " + url.pathAndQuery + " HTTP/1.1\r\nHost: " + hostHeader(url)
        + "\r\nUser-Agent: norvane-core\r\nAccept: */*\r\nAccept-Encoding: identity\r\nConnection: close\r\n";
    if (!etag.empty())
        head += "If-None-Match: " + etag + "\r\n";
    return head + "\r\n";
}

boost::asio::awaitable<HttpDownload> httpDownload(DownloadRequest request, ServerDialer dial, TlsConnector tls)
{
    std::string url = request.url;
    // hop counts redirects followed; with maxRedirects 3, the fourth throws.
    for (int hop = 0;; ++hop) {
        HttpUrl target;
        try {
            target = parseHttpUrl(url);
        } catch (const ProtocolError &e) {
            throw DownloadError(url + " is not an http or https address");
        }
        StreamPtr stream = co_await dial(Destination::fromHost(target.host, target.port), request.deadline);
        if (target.tls) {
            if (!tls)
                throw DownloadError("https downloads are not supported by this core build yet");
            stream = co_await tls(std::move(stream), target.host, request.deadline);
        }
        AsyncStream *raw = stream.get();
        // Closing at the deadline makes a pending read or write throw StreamError, which expired()
        // turns into a timeout; watchdog is declared after stream, so it is destroyed first.
        Watchdog watchdog(stream->executor(), request.deadline, [raw]() { raw->close(); });

        http::response_parser<http::string_body> parser;
        parser.body_limit(request.maxBody);
        parser.header_limit(64 * 1024);
        try {
            const std::string head = downloadRequestHead(target, request.etag);
            co_await stream->write(boost::asio::buffer(head));
            std::string pending;
            std::array<char, 65536> chunk{};
            while (!parser.is_done()) {
                const std::size_t n = co_await stream->readSome(boost::asio::buffer(chunk));
                boost::beast::error_code ec;
                // Zero bytes is taken as the server closing: put_eof completes a close-delimited
                // body and fails when a declared length or chunk was cut short.
                if (n == 0) {
                    parser.put_eof(ec);
                    if (ec)
                        throw DownloadError("the server closed the connection before the whole response: "
                                            + ec.message());
                    break;
                }
                // put may take part of its input, e.g. an unfinished header; the rest stays in
                // pending for the next read.
                pending.append(chunk.data(), n);
                std::size_t used = 0;
                do {
                    used = parser.put(boost::asio::buffer(pending), ec);
                    pending.erase(0, used);
                    if (ec == http::error::need_more) {
                        ec = {};
                        break;
                    }
                    // maxBody >> 20 rounds down to whole MiB: 52,428,800 bytes prints 50.
                    if (ec)
                        throw DownloadError(ec == http::error::body_limit ? "the response is larger than "
                                                    + std::to_string(request.maxBody >> 20) + " MiB"
                                                                          : "malformed response: " + ec.message());
                } while (used > 0 && !pending.empty() && !parser.is_done());
            }
        } catch (const StreamError &e) {
            if (watchdog.expired())
                throw DownloadError("timed out");
            throw DownloadError(e.what());
        }
        stream->close();
        auto response = parser.release();
        const int status = static_cast<int>(response.result_int());
        // A redirect without Location is not followed and fails the status check.
        if ((status == 301 || status == 302 || status == 303 || status == 307 || status == 308)
            && response.count(http::field::location)) {
            if (hop >= request.maxRedirects)
                throw DownloadError("too many redirects");
            url = redirectTarget(target, std::string(response[http::field::location]));
            continue;
        }
        if (status != 200 && status != 304)
            throw DownloadError("the server answered " + std::to_string(status));
        HttpDownload out;
        out.status = status;
        out.body = std::move(response.body());
        // A 304 without an ETag returns the request's etag, so the caller keeps the one it has.
        if (response.count(http::field::etag))
            out.etag = std::string(response[http::field::etag]);
        else if (status == 304)
            out.etag = request.etag;
        co_return out;
    }
}

} // namespace norvane::coreservice::rules
