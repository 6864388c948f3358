#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

// Failures of the core service. A RpcFailure travels back to the caller as a JSON-RPC error object; a
// ConfigError is a configuration problem whose text names the offending tag or key.
namespace norvane::coreservice {

namespace rpccode {
inline constexpr std::int64_t parseError = -32700;
inline constexpr std::int64_t invalidRequest = -32600;
inline constexpr std::int64_t methodNotFound = -32601;
inline constexpr std::int64_t invalidParams = -32602;
inline constexpr std::int64_t internalError = -32603;
// Operation failures (the request was well formed, the work could not be done).
inline constexpr std::int64_t operationFailed = -32000;
} // namespace rpccode

class RpcFailure : public std::runtime_error
{
public:
    RpcFailure(std::int64_t code, const std::string &message)
        : std::runtime_error(message)
        , m_code(code)
    {
    }
    [[nodiscard]] std::int64_t code() const { return m_code; }

private:
    std::int64_t m_code;
};

class ConfigError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

} // namespace norvane::coreservice
