/*
 * Parses JSON through Boost.JSON's basic_parser with a handler of its own, writes values back
 * compactly or in a two-space indented form, and reads typed members for decoders. parse() runs
 * StrictHandler over the whole text in one call. The handler builds values on a value_stack,
 * re-reads doubles from their literal text so they round correctly, and sets flags that parse()
 * turns into specific TypeError texts. appendPretty and appendNumber write each number so it reads
 * back as the same kind, and the opt and as accessors share wrongType for their failure messages.
 */
#include "util/json.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <boost/json/basic_parser_impl.hpp>

#include "util/errors.h"

namespace norvane::json {

using boost::json::basic_parser;
using boost::json::error;
using boost::json::error_code;
using boost::json::parse_options;
using boost::json::serialize;
using boost::json::value_stack;

namespace {

// Builds values the way boost::json::parser does, and can refuse integer literals that overflowed
// 64 bits (the base parser hands those over as doubles).
class StrictHandler
{
public:
    // basic_parser requires its handler to declare these limits; they match Boost.JSON's own
    // containers.
    constexpr static std::size_t max_object_size = object::max_size();
    constexpr static std::size_t max_array_size = array::max_size();
    constexpr static std::size_t max_key_size = string::max_size();
    constexpr static std::size_t max_string_size = string::max_size();

    bool rejectOversizedIntegers = false;
    bool numberHasFractionOrExponent = false;
    bool oversizedInteger = false;
    bool numberOutOfRange = false;
    std::string numberText; // the literal being read, gathered over the parts of a split input
    value_stack st;

    bool on_document_begin(error_code &) { return true; }
    bool on_document_end(error_code &) { return true; }
    bool on_object_begin(error_code &) { return true; }
    bool on_object_end(std::size_t n, error_code &)
    {
        st.push_object(n);
        return true;
    }
    bool on_array_begin(error_code &) { return true; }
    bool on_array_end(std::size_t n, error_code &)
    {
        st.push_array(n);
        return true;
    }
    bool on_key_part(string_view s, std::size_t, error_code &)
    {
        st.push_chars(s);
        return true;
    }
    bool on_key(string_view s, std::size_t, error_code &)
    {
        st.push_key(s);
        return true;
    }
    bool on_string_part(string_view s, std::size_t, error_code &)
    {
        st.push_chars(s);
        return true;
    }
    bool on_string(string_view s, std::size_t, error_code &)
    {
        st.push_string(s);
        return true;
    }
    bool on_number_part(string_view s, error_code &)
    {
        noteNumberText(s);
        numberText.append(s.data(), s.size());
        return true;
    }
    // The literal fitted an integer, so the text gathered for a possible double and the fraction
    // flag are dropped.
    bool on_int64(std::int64_t i, string_view, error_code &)
    {
        numberHasFractionOrExponent = false;
        numberText.clear();
        st.push_int64(i);
        return true;
    }
    bool on_uint64(std::uint64_t u, string_view, error_code &)
    {
        numberHasFractionOrExponent = false;
        numberText.clear();
        st.push_uint64(u);
        return true;
    }
    bool on_double(double d, string_view s, error_code &ec)
    {
        noteNumberText(s);
        numberText.append(s.data(), s.size());
        // A literal with no '.', 'e' or 'E' reached on_double only because the integer overflowed
        // 64 bits, as 18446744073709551616 does.
        const bool integral = !numberHasFractionOrExponent;
        numberHasFractionOrExponent = false;
        if (integral && rejectOversizedIntegers) {
            oversizedInteger = true;
            ec = error::not_number;
            return false;
        }
        // The base parser's conversion is fast but not correctly rounded: about a third of the
        // numbers with 17 significant digits come out one unit off, so a value would drift with
        // every read and write. from_chars rounds correctly; the base value stays for what it
        // cannot convert.
        double precise = 0;
        const auto [end, problem] = std::from_chars(numberText.data(), numberText.data() + numberText.size(), precise);
        // The precise value is taken only when from_chars read the whole literal; a range error or
        // a partial read leaves the base value in d.
        if (problem == std::errc() && end == numberText.data() + numberText.size())
            d = precise;
        numberText.clear();
        // A number beyond the range of a double has no JSON form to write back: refuse it here
        // rather than write a document that cannot be read again.
        if (!std::isfinite(d)) {
            // parse() reads this flag to replace the generic not_number text with its own.
            numberOutOfRange = true;
            ec = error::not_number;
            return false;
        }
        st.push_double(d);
        return true;
    }
    bool on_bool(bool b, error_code &)
    {
        st.push_bool(b);
        return true;
    }
    bool on_null(error_code &)
    {
        st.push_null();
        return true;
    }
    bool on_comment_part(string_view, error_code &) { return true; }
    bool on_comment(string_view, error_code &) { return true; }

private:
    void noteNumberText(string_view s)
    {
        // Marks the literal as non-integral; the mark is checked once the literal ends in
        // on_double.
        for (char c : s) {
            if (c == '.' || c == 'e' || c == 'E')
                numberHasFractionOrExponent = true;
        }
    }
};

void appendNumber(std::string &out, const value &v)
{
    // 64 bytes hold the shortest round-trip form of any 64-bit integer or double.
    char buf[64];
    if (v.is_int64()) {
        auto r = std::to_chars(buf, buf + sizeof buf, v.get_int64());
        out.append(buf, r.ptr);
    } else if (v.is_uint64()) {
        auto r = std::to_chars(buf, buf + sizeof buf, v.get_uint64());
        out.append(buf, r.ptr);
    } else {
        const double d = v.get_double();
        if (!std::isfinite(d)) {
            // JSON has no infinity; the nearest honest text is null.
            out += "null";
            return;
        }
        // to_chars without a precision gives the shortest text that reads back to the same double:
        // 3.0 writes as 3, to which .0 is added below, and 1e20 writes as 1e+20, which needs
        // nothing.
        auto r = std::to_chars(buf, buf + sizeof buf, d);
        std::string_view text(buf, std::size_t(r.ptr - buf));
        out += text;
        // Keep a double a double when it is read back.
        if (text.find_first_of(".eE") == std::string_view::npos)
            out += ".0";
    }
}

void appendString(std::string &out, string_view s)
{
    // serialize of a string view adds the quotes and the escapes JSON requires.
    out += serialize(s);
}

void appendPretty(std::string &out, const value &v, int depth)
{
    // Two spaces per level; depth is the level of the container being written.
    auto indent = [&out](int level) { out.append(std::size_t(level) * 2, ' '); };
    switch (v.kind()) {
    case kind::object: {
        const object &o = v.get_object();
        if (o.empty()) {
            out += "{}";
            return;
        }
        // A non-empty object puts each member on its own line one level deeper and closes at its
        // own level, so {"a":[1]} becomes {, "a": [, 1, ], } over five lines.
        out += "{\n";
        bool first = true;
        for (const auto &kv : o) {
            if (!first)
                out += ",\n";
            first = false;
            indent(depth + 1);
            appendString(out, kv.key());
            out += ": ";
            // Recursion follows the value's nesting; values made by parse() are bounded by
            // maxDepth.
            appendPretty(out, kv.value(), depth + 1);
        }
        out += '\n';
        indent(depth);
        out += '}';
        return;
    }
    case kind::array: {
        const array &a = v.get_array();
        if (a.empty()) {
            out += "[]";
            return;
        }
        out += "[\n";
        bool first = true;
        for (const auto &e : a) {
            if (!first)
                out += ",\n";
            first = false;
            indent(depth + 1);
            appendPretty(out, e, depth + 1);
        }
        out += '\n';
        indent(depth);
        out += ']';
        return;
    }
    case kind::string: appendString(out, v.get_string()); return;
    case kind::int64:
    case kind::uint64:
    case kind::double_: appendNumber(out, v); return;
    case kind::bool_: out += v.get_bool() ? "true" : "false"; return;
    case kind::null: out += "null"; return;
    }
}

[[noreturn]] void wrongType(std::string_view key, const char *expected, const value &got)
{
    // Gives texts like "port" must be a number, not a string, using the key and kindName()'s
    // words.
    throw TypeError(QStringLiteral("\"%1\" must be %2, not %3")
                        .arg(QString::fromUtf8(key.data(), qsizetype(key.size())), QLatin1String(expected),
                             QLatin1String(kindName(got.kind()))));
}

} // namespace

value parse(std::string_view text, const ParseOptions &options)
{
    // Only the three bytes of a UTF-8 byte-order mark are dropped, and only when asked; otherwise
    // they make the text invalid JSON.
    if (options.allowBom && text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF")
        text.remove_prefix(3);
    parse_options po;
    po.max_depth = options.maxDepth;
    basic_parser<StrictHandler> p(po);
    p.handler().rejectOversizedIntegers = options.rejectOversizedIntegers;
    // The value_stack has to be reset before any value is pushed onto it.
    p.handler().st.reset();
    error_code ec;
    // false tells the parser the text is complete, so a truncated document fails instead of
    // waiting for more input.
    const std::size_t n = p.write_some(false, text.data(), text.size(), ec);
    // Text left after one complete value, such as the second {} in {} {}, counts as extra data.
    if (!ec && n < text.size())
        ec = error::extra_data;
    if (ec) {
        // The handler's flags are checked first, so its two number refusals get their own texts
        // rather than the generic not_number message.
        if (p.handler().oversizedInteger)
            throw TypeError(QStringLiteral("integer too large for 64 bits"));
        if (p.handler().numberOutOfRange)
            throw TypeError(QStringLiteral("number out of range"));
        throw TypeError(QString::fromStdString(ec.message()));
    }
    return p.handler().st.release();
}

value parse(const QByteArray &text, const ParseOptions &options)
{
    // Views the array's bytes for the duration of the call.
    return parse(std::string_view(text.constData(), std::size_t(text.size())), options);
}

std::string toCompact(const value &v)
{
    return serialize(v);
}

std::string toPretty(const value &v)
{
    std::string out;
    appendPretty(out, v, 0);
    return out;
}

void eraseKeepOrder(object &obj, std::string_view key)
{
    obj.stable_erase(key);
}

const char *kindName(kind k)
{
    switch (k) {
    case kind::object: return "an object";
    case kind::array: return "an array";
    case kind::string: return "a string";
    case kind::int64:
    case kind::uint64:
    case kind::double_: return "a number";
    case kind::bool_: return "a boolean";
    case kind::null: return "null";
    }
    // Reached only for a kind value outside the enum.
    return "unknown";
}

const value *member(const object &obj, std::string_view key)
{
    return obj.if_contains(key);
}

std::optional<QString> optString(const object &obj, std::string_view key)
{
    const value *v = obj.if_contains(key);
    // An explicit null is treated as absent, so {"name": null} and {} both give nullopt.
    if (!v || v->is_null())
        return std::nullopt;
    if (!v->is_string())
        wrongType(key, "a string", *v);
    return toQString(v->get_string());
}

std::optional<bool> optBool(const object &obj, std::string_view key)
{
    const value *v = obj.if_contains(key);
    if (!v || v->is_null())
        return std::nullopt;
    if (!v->is_bool())
        wrongType(key, "a boolean", *v);
    return v->get_bool();
}

std::optional<qint64> optInteger(const object &obj, std::string_view key)
{
    const value *v = obj.if_contains(key);
    if (!v || v->is_null())
        return std::nullopt;
    if (!isNumber(*v))
        wrongType(key, "a number", *v);
    // Fractions are dropped, not refused: 2.7 gives 2 and -2.7 gives -2.
    return truncateNumber(*v);
}

const object *optObject(const object &obj, std::string_view key)
{
    const value *v = obj.if_contains(key);
    if (!v || v->is_null())
        return nullptr;
    if (!v->is_object())
        wrongType(key, "an object", *v);
    return &v->get_object();
}

const array *optArray(const object &obj, std::string_view key)
{
    const value *v = obj.if_contains(key);
    if (!v || v->is_null())
        return nullptr;
    if (!v->is_array())
        wrongType(key, "an array", *v);
    return &v->get_array();
}

const object &asObject(const value &v, std::string_view what)
{
    if (!v.is_object())
        wrongType(what, "an object", v);
    return v.get_object();
}

object &asObject(value &v, std::string_view what)
{
    if (!v.is_object())
        wrongType(what, "an object", v);
    return v.get_object();
}

const array &asArray(const value &v, std::string_view what)
{
    if (!v.is_array())
        wrongType(what, "an array", v);
    return v.get_array();
}

QString asString(const value &v, std::string_view what)
{
    if (!v.is_string())
        wrongType(what, "a string", v);
    return toQString(v.get_string());
}

qint64 truncateNumber(const value &v)
{
    if (v.is_int64())
        return v.get_int64();
    if (v.is_uint64()) {
        const auto u = v.get_uint64();
        // Values above the qint64 maximum clamp to it: 18446744073709551615 gives
        // 9223372036854775807.
        return u > std::uint64_t(std::numeric_limits<qint64>::max()) ? std::numeric_limits<qint64>::max() : qint64(u);
    }
    if (v.is_double()) {
        const double d = std::trunc(v.get_double());
        // A NaN double gives 0.
        if (std::isnan(d))
            return 0;
        // 9.2233720368547758e18 is 2^63, the first double beyond the qint64 range; converting it
        // or anything larger would be undefined, so the result saturates.
        if (d >= 9.2233720368547758e18)
            return std::numeric_limits<qint64>::max();
        if (d <= -9.2233720368547758e18)
            return std::numeric_limits<qint64>::min();
        return qint64(d);
    }
    // Non-number kinds throw rather than pick a value.
    throw TypeError(QStringLiteral("expected a number, got %1").arg(QLatin1String(kindName(v.kind()))));
}

bool isInteger(const value &v)
{
    if (v.is_int64())
        return true;
    // A uint64 counts only while it still fits qint64.
    if (v.is_uint64())
        return v.get_uint64() <= std::uint64_t(std::numeric_limits<qint64>::max());
    if (v.is_double()) {
        const double d = v.get_double();
        // 3.0 counts as an integer; 3.5, infinities, NaN, and 2^63 or -2^63 or beyond do not.
        return std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.2233720368547758e18;
    }
    return false;
}

} // namespace norvane::json
