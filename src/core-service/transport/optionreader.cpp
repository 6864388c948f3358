/*
 * Reads typed members of one JSON object of the configuration. A missing or null member reads as
 * absent. A member of the wrong kind throws ConfigError, whose text joins the outbound's name, the
 * object's prefix and the key. Every accessor looks its key up through get and reports a wrong
 * kind through wrongType. headers builds a nested reader so that errors name the full path of one
 * header.
 */
#include "core-service/transport/optionreader.h"

#include "core-service/configreader.h"

namespace norvane::coreservice {

namespace json = boost::json;

const json::value *OptionReader::get(std::string_view key) const
{
    const json::value *v = m_object.if_contains(key);
    // A null member is treated exactly as a missing one, so "key": null falls back to the caller's
    // default.
    return v && !v->is_null() ? v : nullptr;
}

void OptionReader::fail(std::string_view key, const std::string &problem) const
{
    throw ConfigError(m_where + ": " + m_prefix + std::string(key) + " " + problem);
}

void OptionReader::wrongType(std::string_view key, const char *expected, const json::value &v) const
{
    fail(key, std::string("must be ") + expected + ", not " + kindName(v.kind()));
}

std::optional<std::string> OptionReader::string(std::string_view key) const
{
    const json::value *v = get(key);
    if (!v)
        return std::nullopt;
    if (!v->is_string())
        wrongType(key, "a string", *v);
    return std::string(v->get_string());
}

std::optional<bool> OptionReader::boolean(std::string_view key) const
{
    const json::value *v = get(key);
    if (!v)
        return std::nullopt;
    if (!v->is_bool())
        wrongType(key, "a boolean", *v);
    return v->get_bool();
}

// A non-negative JSON number can be held as uint64. It is accepted up to INT64_MAX, so
// 9223372036854775808 is a type error, and so is a double such as 1.0.
std::optional<std::int64_t> OptionReader::integer(std::string_view key) const
{
    const json::value *v = get(key);
    if (!v)
        return std::nullopt;
    if (v->is_int64())
        return v->get_int64();
    if (v->is_uint64() && v->get_uint64() <= std::uint64_t(INT64_MAX))
        return std::int64_t(v->get_uint64());
    // wrongType is noreturn, so control cannot fall off the end of this function.
    wrongType(key, "an integer", *v);
}

const json::object *OptionReader::object(std::string_view key) const
{
    const json::value *v = get(key);
    if (!v)
        return nullptr;
    if (!v->is_object())
        wrongType(key, "an object", *v);
    return &v->get_object();
}

std::vector<std::string> OptionReader::stringList(std::string_view key) const
{
    const json::value *v = get(key);
    if (!v)
        return {};
    // A single string reads as a one-element list, so "h2" and ["h2"] give the same result.
    if (v->is_string())
        return {std::string(v->get_string())};
    if (!v->is_array())
        wrongType(key, "a string or a list of strings", *v);
    std::vector<std::string> out;
    for (const json::value &item : v->get_array()) {
        if (!item.is_string())
            wrongType(key, "a string or a list of strings", item);
        out.emplace_back(item.get_string());
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> OptionReader::headers(std::string_view key) const
{
    const json::object *headers = object(key);
    if (!headers)
        return {};
    std::vector<std::pair<std::string, std::string>> out;
    // The inner reader's prefix is the outer prefix plus the key. Under "transport." the key
    // "headers" gives errors such as "transport.headers.X-Name holds a line break".
    OptionReader inner(*headers, m_where, m_prefix + std::string(key) + ".");
    for (const auto &member : *headers) {
        const std::string name(member.key());
        // A header name or value with a line break would let the configuration inject whole lines
        // into the request.
        auto clean = [](std::string_view s) { return s.find_first_of("\r\n") == std::string_view::npos; };
        // A colon in the name would make the header line split at a different place.
        if (name.empty() || !clean(name) || name.find(':') != std::string::npos)
            fail(key, "has a header name that is not valid");
        // A list value gives one entry per element, in order and under the same name: {"X": ["a",
        // "b"]} yields ("X", "a") and ("X", "b").
        for (const std::string &value : inner.stringList(name)) {
            if (!clean(value))
                inner.fail(name, "holds a line break");
            out.emplace_back(name, value);
        }
    }
    return out;
}

} // namespace norvane::coreservice
