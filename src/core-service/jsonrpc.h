#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json.hpp>

// The wire format of the control socket: JSON-RPC 2.0, one JSON text per line in both directions.
// parseRequestLine turns one received line into a request or into the error response that must be
// sent back; it never throws, whatever the bytes are.
namespace norvane::coreservice {

namespace json = boost::json;

struct RpcRequest
{
    std::string method;
    json::value params; // object, array, or null when absent
    json::value id;     // number, string or null
    bool hasId = false; // a request without "id" is a notification and gets no answer
};

struct ParsedLine
{
    std::optional<RpcRequest> request;
    // Set when the line is not a usable request: the complete error response line to send.
    std::optional<std::string> errorResponse;
};

// What a method answers: a JSON value, or JSON text written directly by a method whose answer is large
// and regular enough that building a value first would cost more than the writing (the answer of
// "core.queryProxies" lists every member of every group).
class RpcResult
{
public:
    template <typename T>
    requires std::constructible_from<json::value, T>
    RpcResult(T &&value) // NOLINT(google-explicit-constructor): any value is a result
        : m_value(std::forward<T>(value))
    {
    }
    // text must be one complete JSON text.
    [[nodiscard]] static RpcResult fromJsonText(std::string text)
    {
        RpcResult r(nullptr);
        r.m_text = std::move(text);
        return r;
    }
    [[nodiscard]] const json::value &value() const { return m_value; }
    [[nodiscard]] const std::optional<std::string> &jsonText() const { return m_text; }

private:
    json::value m_value;
    std::optional<std::string> m_text;
};

// Requests nest very little; anything deeper is refused as a parse error.
inline constexpr std::size_t maxRequestDepth = 64;

[[nodiscard]] ParsedLine parseRequestLine(std::string_view line);

// Response and notification lines, each ending in a newline.
[[nodiscard]] std::string resultLine(const json::value &id, const json::value &result);
[[nodiscard]] std::string answerLine(const json::value &id, const RpcResult &result);
[[nodiscard]] std::string errorLine(const json::value &id, std::int64_t code, std::string_view message);
[[nodiscard]] std::string notificationLine(std::string_view method, const json::value &params);

// Strict parse of a JSON text with a nesting limit. Throws std::invalid_argument with the reason.
// storage: where the document lives (a monotonic resource for a document that is read once and
// dropped, which makes dropping it cheap).
[[nodiscard]] json::value parseJsonStrict(std::string_view text, std::size_t maxDepth, json::storage_ptr storage = {});

} // namespace norvane::coreservice
