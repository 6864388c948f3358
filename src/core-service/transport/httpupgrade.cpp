/*
 * Writes the HTTP upgrade request over a lower stream and checks the server's answer. connect
 * builds the text with request, reads the answer head with readHttpHead, and validates it with
 * checkResponse. It then returns the same stream, or one wrapped so that bytes read past the head
 * come first.
 */
#include "core-service/transport/httpupgrade.h"

#include "core-service/outbounddialer.h"
#include "core-service/proxyprotocol.h"

namespace norvane::coreservice::httpupgrade {

std::string request(const Options &options)
{
    // An empty path is sent as "/", and a path without a leading slash gets one, so "ws" goes out
    // as "/ws".
    std::string path = options.path.empty() ? "/" : options.path;
    if (path.front() != '/')
        path.insert(path.begin(), '/');
    std::string text = "GET " + path + " HTTP/1.1\r\nHost: " + options.host
        + "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n";
    for (const auto &[name, value] : options.headers)
        text += name + ": " + value + "\r\n";
    text += "\r\n";
    return text;
}

void checkResponse(const HttpResponseHead &response)
{
    if (response.status != 101)
        throw ProtocolError("the server answered the HTTP upgrade with status " + std::to_string(response.status));
    const auto upgrade = response.header("upgrade");
    if (!upgrade || !equalsIgnoringCase(*upgrade, "websocket"))
        throw ProtocolError("the server's upgrade answer lacks \"Upgrade: websocket\"");
    if (!response.headerHasToken("connection", "upgrade"))
        throw ProtocolError("the server's upgrade answer lacks \"Connection: Upgrade\"");
}

asio::awaitable<StreamPtr> connect(StreamPtr lower, Options options)
{
    const std::string text = request(options);
    co_await lower->write(asio::buffer(text));
    std::string rest;
    try {
        const std::string head = co_await readHttpHead(*lower, rest);
        checkResponse(parseHttpResponseHead(head));
    } catch (const ProtocolError &e) {
        throw StreamError(e.what());
    }
    // With no bytes left over after the head, the lower stream needs no wrapper.
    if (rest.empty())
        co_return lower;
    co_return std::make_unique<PrefixedStream>(std::move(rest), std::move(lower));
}

} // namespace norvane::coreservice::httpupgrade
