#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <QString>
#include <boost/json.hpp>

// JSON for configurations and the core link. Boost.JSON keeps key order, validates UTF-8 strictly and
// parses without recursion; these helpers add the rules the app relies on everywhere: a deliberate
// nesting limit, a byte-order mark tolerated in files people edit, the two-space indented form of the
// settings files, order-keeping removal, and typed member access that fails with a TypeError.
namespace norvane::json {

using boost::json::array;
using boost::json::kind;
using boost::json::object;
using boost::json::string;
using boost::json::string_view;
using boost::json::value;

struct ParseOptions
{
    // Configurations are shallow; anything this deep is hostile or broken.
    std::size_t maxDepth = 512;
    // Accept and drop a UTF-8 byte-order mark at the start (files users may have edited).
    bool allowBom = false;
    // Treat an integer literal that does not fit 64 bits as an error instead of rounding it to a double.
    bool rejectOversizedIntegers = false;
};

// Parses a complete JSON text. Throws norvane::TypeError whose text names the problem.
[[nodiscard]] value parse(std::string_view text, const ParseOptions &options = {});
[[nodiscard]] value parse(const QByteArray &text, const ParseOptions &options = {});
[[nodiscard]] inline value parse(const char *text, const ParseOptions &options = {})
{
    return parse(std::string_view(text), options);
}
[[nodiscard]] inline value parse(const std::string &text, const ParseOptions &options = {})
{
    return parse(std::string_view(text), options);
}

// Compact form: no spaces, no line breaks.
[[nodiscard]] std::string toCompact(const value &v);
// Indented form of the settings files: two spaces per level, "key": value, empty containers as {} and [].
[[nodiscard]] std::string toPretty(const value &v);

// Removes a key and keeps the order of the remaining members (object::erase moves the last member
// into the hole).
void eraseKeepOrder(object &obj, std::string_view key);

// Conversions between Qt text and JSON text.
[[nodiscard]] inline QString toQString(string_view s)
{
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}
[[nodiscard]] inline string fromQString(const QString &s)
{
    const QByteArray utf8 = s.toUtf8();
    return string(string_view(utf8.constData(), std::size_t(utf8.size())));
}
[[nodiscard]] inline value valueOf(const QString &s)
{
    return value(fromQString(s));
}

// The JSON type name used in error texts ("object", "string", ...).
[[nodiscard]] const char *kindName(kind k);

// Typed member access for decoders. A member that is absent or null gives nullopt; a member of
// another type throws norvane::TypeError naming the key and the expected type.
[[nodiscard]] const value *member(const object &obj, std::string_view key);
[[nodiscard]] std::optional<QString> optString(const object &obj, std::string_view key);
[[nodiscard]] std::optional<bool> optBool(const object &obj, std::string_view key);
// Any JSON number, truncated toward zero to a 64-bit integer.
[[nodiscard]] std::optional<qint64> optInteger(const object &obj, std::string_view key);
[[nodiscard]] const object *optObject(const object &obj, std::string_view key);
[[nodiscard]] const array *optArray(const object &obj, std::string_view key);

// Requires the value to be of the given type; throws norvane::TypeError otherwise.
[[nodiscard]] const object &asObject(const value &v, std::string_view what = "value");
[[nodiscard]] object &asObject(value &v, std::string_view what = "value");
[[nodiscard]] const array &asArray(const value &v, std::string_view what = "value");
[[nodiscard]] QString asString(const value &v, std::string_view what = "value");

// A JSON number truncated toward zero; saturates at the 64-bit range.
[[nodiscard]] qint64 truncateNumber(const value &v);
[[nodiscard]] inline bool isNumber(const value &v)
{
    return v.is_int64() || v.is_uint64() || v.is_double();
}
// A JSON integer (no fraction) that fits 64 bits signed; a double with an integral value counts too.
[[nodiscard]] bool isInteger(const value &v);

} // namespace norvane::json
