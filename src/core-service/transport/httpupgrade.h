#pragma once

#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core-service/stream.h"
#include "core-service/transport/httphead.h"

// The HTTP upgrade transport: the request and answer of a WebSocket upgrade without the key, after
// which the connection carries the proxied bytes raw, with no framing.
namespace norvane::coreservice::httpupgrade {

struct Options
{
    std::string path = "/";
    std::string host;
    std::vector<std::pair<std::string, std::string>> headers; // without Host
};

[[nodiscard]] std::string request(const Options &options);

// Throws ProtocolError saying what is wrong with the answer.
void checkResponse(const HttpResponseHead &response);

// Runs the upgrade over lower; bytes the server sent after its answer are the first of the stream.
// Throws StreamError.
asio::awaitable<StreamPtr> connect(StreamPtr lower, Options options);

} // namespace norvane::coreservice::httpupgrade
