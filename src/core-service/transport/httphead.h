#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// HTTP/1.1 response heads as the upgrade handshakes of the WebSocket and HTTP upgrade transports see
// them, parsed into a status and headers (readHttpHead in outbounddialer.h reads one off a stream).
namespace norvane::coreservice {

struct HttpResponseHead
{
    int status = 0;
    // In order; names in lower case, values without surrounding blanks.
    std::vector<std::pair<std::string, std::string>> headers;

    // The first value of a header by its lower-case name.
    [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
    // Whether a comma-separated header holds token, compared without regard to case.
    [[nodiscard]] bool headerHasToken(std::string_view name, std::string_view token) const;
};

// head runs up to and including the blank line. Throws ProtocolError (proxyprotocol.h).
[[nodiscard]] HttpResponseHead parseHttpResponseHead(std::string_view head);

[[nodiscard]] bool equalsIgnoringCase(std::string_view a, std::string_view b);

} // namespace norvane::coreservice
