#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

// Reads the members of a nested options object ("tls", "transport"): ConfigReader's checks with the
// object's path in front of each key, so errors name the outbound and the whole key:
// `outbound "node-1": tls.alpn must be a string or a list of strings, not an integer`. Absent and
// null members read as absent.
namespace norvane::coreservice {

class OptionReader
{
public:
    // where names the outbound; prefix is the object's path ("tls.", "transport.").
    OptionReader(const boost::json::object &object, std::string where, std::string prefix)
        : m_object(object)
        , m_where(std::move(where))
        , m_prefix(std::move(prefix))
    {
    }

    [[nodiscard]] std::optional<std::string> string(std::string_view key) const;
    [[nodiscard]] std::optional<bool> boolean(std::string_view key) const;
    [[nodiscard]] std::optional<std::int64_t> integer(std::string_view key) const;
    [[nodiscard]] const boost::json::object *object(std::string_view key) const;
    // A string or a list of strings (the format allows either for lists).
    [[nodiscard]] std::vector<std::string> stringList(std::string_view key) const;
    // An object whose values are strings or lists of strings (HTTP headers): each list becomes one
    // entry per value.
    [[nodiscard]] std::vector<std::pair<std::string, std::string>> headers(std::string_view key) const;

    [[noreturn]] void fail(std::string_view key, const std::string &problem) const;

private:
    [[nodiscard]] const boost::json::value *get(std::string_view key) const;
    [[noreturn]] void wrongType(std::string_view key, const char *expected, const boost::json::value &v) const;

    const boost::json::object &m_object;
    std::string m_where;
    std::string m_prefix;
};

} // namespace norvane::coreservice
