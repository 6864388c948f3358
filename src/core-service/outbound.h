#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json.hpp>

#include "core-service/destination.h"
#include "core-service/loglevel.h"
#include "core-service/packetconn.h"
#include "core-service/stream.h"

// An outbound that carries traffic itself (groups are resolved to one of these first): given a
// destination it opens a stream, or a datagram conversation, that reaches it. A protocol outbound
// builds its stack with dialServer (TCP or a detour), then the TLS and transport layers its options
// name, then its own framing. Every step of one dial shares the context's deadline.
namespace norvane::coreservice {

class DialFailure : public std::runtime_error
{
public:
    enum class Kind { blocked, refused, unreachable, timeout, unsupported, upstream, failed };
    DialFailure(Kind kind, const std::string &message)
        : std::runtime_error(message)
        , m_kind(kind)
    {
    }
    [[nodiscard]] Kind kind() const { return m_kind; }

private:
    Kind m_kind;
};

using Deadline = std::chrono::steady_clock::time_point;

class OutboundDirectory;

// What one dial needs from the running configuration.
struct DialContext
{
    Deadline deadline;
    // Looks up other outbounds, for "detour". Never null while a configuration runs.
    const OutboundDirectory *directory = nullptr;
    // Set on every socket the core opens for its own connections, so that they never loop back into
    // the TUN device (0: none).
    std::uint32_t socketMark = 0;
    // Where a protocol reports what goes wrong on a connection after its dial succeeded (a server
    // whose answers fail authentication, a wrong password), with the levels of event.log. Protocols
    // that keep it copy it into their stream. Empty: nowhere.
    LogFunction log;
};

class Outbound
{
public:
    Outbound(std::string tag, std::string type)
        : m_tag(std::move(tag))
        , m_type(std::move(type))
    {
    }
    virtual ~Outbound() = default;
    Outbound(const Outbound &) = delete;
    Outbound &operator=(const Outbound &) = delete;

    [[nodiscard]] const std::string &tag() const { return m_tag; }
    [[nodiscard]] const std::string &type() const { return m_type; }

    // Opens a stream to destination. Throws DialFailure, naming this outbound in its message.
    virtual asio::awaitable<StreamPtr> dialStream(Destination destination, const DialContext &context) = 0;
    // Opens a datagram conversation, first aimed at destination. Throws DialFailure; the default
    // refuses (kind unsupported).
    virtual asio::awaitable<PacketConnPtr> dialPacket(Destination destination, const DialContext &context);
    [[nodiscard]] virtual bool supportsUdp() const { return false; }

    // The outbound this one dials through ("detour"), empty for none.
    [[nodiscard]] virtual std::string_view detour() const { return {}; }

    // Why this build cannot carry this outbound's connections (every dial fails with it); empty when
    // it can. Such an outbound stays listed, and urltest groups never pick it.
    [[nodiscard]] virtual std::string_view unavailableReason() const { return {}; }

private:
    std::string m_tag;
    std::string m_type;
};

using OutboundPtr = std::shared_ptr<Outbound>;

// The outbounds of the running configuration by tag, groups resolved to their current member.
class OutboundDirectory
{
public:
    virtual ~OutboundDirectory() = default;
    // The leaf a tag leads to now; nullptr when there is none.
    [[nodiscard]] virtual OutboundPtr leaf(std::string_view tag) const = 0;
};

// Opens the connection to a proxy server that an outbound's protocol runs over: through the detour
// outbound when one is named, else a TCP connection made directly. Throws DialFailure.
asio::awaitable<StreamPtr> dialServer(const Destination &server, std::string_view detour, const DialContext &context);

// Builds the outbound described by one entry of the configuration's "outbounds" (a leaf type; groups
// are not built here). Throws ConfigError naming the outbound and the key at fault; an outbound of a
// type this build cannot carry is built as one whose dials fail with the reason (see
// unsupportedReason).
[[nodiscard]] OutboundPtr makeOutbound(const boost::json::object &options, const std::string &tag,
                                       const std::string &type);

// Why an outbound of this type, with these options, cannot be carried by this build; nullopt when it
// can.
[[nodiscard]] std::optional<std::string> unsupportedReason(const boost::json::object &options, const std::string &type);

} // namespace norvane::coreservice
