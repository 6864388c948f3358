/*
 * Wraps one JSON object with typed getters. Each getter takes a key and treats a missing key and a
 * null value alike as absent, giving nullopt, an empty list or nullptr. A value of another type
 * throws ConfigError through fail, which prefixes the message with where(). kindName names the
 * type found in those messages, and port builds on integer, which accepts int64 values and uint64
 * values up to INT64_MAX.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "core-service/serviceerrors.h"

// Reads the members of one configuration object with the type checks every part of the configuration
// needs; each error is a ConfigError that names the object (its tag or path) and the key at fault, never
// the value, which may be a password.
namespace norvane::coreservice {

namespace json = boost::json;

// "a string", "an integer", ...: how an error names what it found.
inline const char *kindName(json::kind k)
{
    // Both integer kinds read as "an integer"; a double, even 1.0, reads as "a number".
    switch (k) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "a boolean";
    case json::kind::int64:
    case json::kind::uint64: return "an integer";
    case json::kind::double_: return "a number";
    case json::kind::string: return "a string";
    case json::kind::array: return "an array";
    case json::kind::object: return "an object";
    }
    return "a value";
}

class ConfigReader
{
public:
    // Holds a reference to obj, so the object must outlive the reader and every pointer returned
    // by object() or array().
    ConfigReader(const json::object &obj, std::string where)
        : m_obj(obj)
        , m_where(std::move(where))
    {
    }

    [[nodiscard]] const std::string &where() const { return m_where; }

    // Every error passes through here and reads "<where>: <message>".
    [[noreturn]] void fail(const std::string &message) const { throw ConfigError(m_where + ": " + message); }

    [[noreturn]] void wrongType(std::string_view key, const char *expected, const json::value &got) const
    {
        // For example: "port must be an integer, not a string".
        fail(std::string(key) + " must be " + expected + ", not " + kindName(got.kind()));
    }

    [[nodiscard]] const json::value *get(std::string_view key) const
    {
        const json::value *v = m_obj.if_contains(json::string_view(key.data(), key.size()));
        // A JSON null counts as absent, so "key": null reads the same as a missing key.
        return v && !v->is_null() ? v : nullptr;
    }

    [[nodiscard]] std::optional<std::string> string(std::string_view key) const
    {
        const json::value *v = get(key);
        if (!v)
            return std::nullopt;
        if (!v->is_string())
            wrongType(key, "a string", *v);
        return std::string(v->get_string());
    }

    [[nodiscard]] std::optional<bool> boolean(std::string_view key) const
    {
        const json::value *v = get(key);
        if (!v)
            return std::nullopt;
        if (!v->is_bool())
            wrongType(key, "a boolean", *v);
        return v->get_bool();
    }

    [[nodiscard]] std::optional<std::int64_t> integer(std::string_view key) const
    {
        const json::value *v = get(key);
        if (!v)
            return std::nullopt;
        // Both integer kinds are accepted. A uint64 above INT64_MAX fails as out of range, and a
        // double such as 8080.0 fails as the wrong type.
        if (v->is_int64())
            return v->get_int64();
        if (v->is_uint64()) {
            if (v->get_uint64() > std::uint64_t(INT64_MAX))
                fail(std::string(key) + " is out of range");
            return std::int64_t(v->get_uint64());
        }
        // wrongType never returns, so no return is needed after it.
        wrongType(key, "an integer", *v);
    }

    [[nodiscard]] std::optional<std::uint16_t> port(std::string_view key) const
    {
        const auto v = integer(key);
        if (!v)
            return std::nullopt;
        // Allows 0 to 65535; the message includes the number read.
        if (*v < 0 || *v > 65535)
            fail(std::string(key) + " " + std::to_string(*v) + " is out of range (0-65535)");
        return static_cast<std::uint16_t>(*v);
    }

    // A string or an array of strings; the format allows both wherever a list is expected.
    [[nodiscard]] std::vector<std::string> stringList(std::string_view key) const
    {
        const json::value *v = get(key);
        if (!v)
            return {};
        // A single string becomes a one-element list, so "a" reads as ["a"]; an absent key gives
        // an empty list.
        if (v->is_string())
            return {std::string(v->get_string())};
        if (!v->is_array())
            wrongType(key, "a string or an array of strings", *v);
        std::vector<std::string> out;
        for (const json::value &e : v->get_array()) {
            // Any non-string element rejects the whole list.
            if (!e.is_string())
                fail(std::string(key) + " must hold only strings, not " + kindName(e.kind()));
            out.emplace_back(e.get_string());
        }
        return out;
    }

    [[nodiscard]] const json::object *object(std::string_view key) const
    {
        // Returns a pointer into the wrapped object, or nullptr when the key is absent.
        const json::value *v = get(key);
        if (!v)
            return nullptr;
        if (!v->is_object())
            wrongType(key, "an object", *v);
        return &v->get_object();
    }

    [[nodiscard]] const json::array *array(std::string_view key) const
    {
        const json::value *v = get(key);
        if (!v)
            return nullptr;
        if (!v->is_array())
            wrongType(key, "an array", *v);
        return &v->get_array();
    }

private:
    const json::object &m_obj;
    std::string m_where;
};

} // namespace norvane::coreservice
