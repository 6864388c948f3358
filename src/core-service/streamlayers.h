#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json.hpp>

#include "core-service/outbound.h"
#include "core-service/stream.h"

// The layers between a proxy protocol and the network, as one outbound's options name them: the
// connection to the server (TCP, or the "detour" outbound), then "tls" when enabled, then the
// "transport" ("ws", "httpupgrade", "grpc"; none means the raw stream). Built once per outbound when
// a configuration is checked, so that the expensive parts (a TLS context with the trust store loaded,
// a pinned certificate) are shared by all of its connections.
namespace norvane::coreservice {

class StreamLayers
{
public:
    virtual ~StreamLayers() = default;

    // Reads "server", "server_port", "detour", "tls" and "transport" of one outbound. Throws ConfigError
    // naming where and the key at fault.
    static std::shared_ptr<const StreamLayers> fromOptions(const boost::json::object &outbound,
                                                           const std::string &where);

    // Opens the stack up to (not including) the protocol's framing. earlyData, when the transport can
    // carry it in its handshake (WebSocket early data), is sent there and consumed; otherwise it is
    // left for the caller to write. Throws DialFailure naming the layer that failed ("TLS handshake
    // with b:443 failed: certificate verify failed: ..."); the protocol's outbound names itself in
    // front of it.
    virtual asio::awaitable<StreamPtr> dial(const DialContext &context, std::string *earlyData = nullptr) const = 0;

    [[nodiscard]] virtual const Destination &server() const = 0;
    [[nodiscard]] virtual bool tlsEnabled() const = 0;
    // "" for the raw stream, else the transport's type.
    [[nodiscard]] virtual std::string_view transportType() const = 0;
    [[nodiscard]] virtual std::string_view detour() const = 0;
};

using StreamLayersPtr = std::shared_ptr<const StreamLayers>;

// Why an outbound's layers ask for something this build cannot carry (TLS REALITY, a "quic" or
// "http" transport); nullopt when they do not. Such an outbound still passes the check (StreamLayers
// builds, and every dial fails with this reason).
[[nodiscard]] std::optional<std::string> streamLayersUnsupportedReason(const boost::json::object &outbound);

} // namespace norvane::coreservice
