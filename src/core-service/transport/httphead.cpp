/*
 * Parses an HTTP response head into a status code and an ordered list of headers, and answers
 * lookups on it. The status comes from parseHttpStatus. Each CRLF-ended line after the first is
 * split at its first colon, and the name is lower-cased; both parts are trimmed. Parsing stops at
 * the blank line. header and headerHasToken match names exactly, so callers pass lower-case names.
 */
#include "core-service/transport/httphead.h"

#include <algorithm>
#include <cctype>

#include "core-service/proxyprotocol.h"

namespace norvane::coreservice {

namespace {

// Only spaces and tabs count as blanks; a stray CR or other whitespace stays in the view.
std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

} // namespace

// Strings of different lengths are unequal at once. The cast to unsigned char keeps bytes above
// 127 from reaching tolower as negative values.
bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::optional<std::string_view> HttpResponseHead::header(std::string_view name) const
{
    for (const auto &[key, value] : headers) {
        if (key == name)
            return std::string_view(value);
    }
    return std::nullopt;
}

// Every header with the name is searched, not only the first. Example: "keep-alive, Upgrade"
// splits into "keep-alive" and " Upgrade", which trims to "Upgrade" and matches "upgrade".
bool HttpResponseHead::headerHasToken(std::string_view name, std::string_view token) const
{
    for (const auto &[key, value] : headers) {
        if (key != name)
            continue;
        std::string_view rest = value;
        while (!rest.empty()) {
            const std::size_t comma = rest.find(',');
            // With no comma left, substr(0, npos) takes the rest of the value as the last item.
            if (equalsIgnoringCase(trim(rest.substr(0, comma)), token))
                return true;
            if (comma == std::string_view::npos)
                break;
            rest.remove_prefix(comma + 1);
        }
    }
    return false;
}

HttpResponseHead parseHttpResponseHead(std::string_view head)
{
    HttpResponseHead out;
    out.status = parseHttpStatus(head);
    // The first line is the status line, already read by parseHttpStatus, so header lines start
    // after its CRLF.
    std::size_t pos = head.find("\r\n");
    if (pos == std::string_view::npos)
        throw ProtocolError("malformed HTTP response");
    pos += 2;
    // A head whose last line ends in CRLF but has no blank line ends this loop at the end of the
    // text and is still accepted.
    while (pos < head.size()) {
        const std::size_t end = head.find("\r\n", pos);
        if (end == std::string_view::npos)
            throw ProtocolError("malformed HTTP response");
        const std::string_view line = head.substr(pos, end - pos);
        pos = end + 2;
        if (line.empty())
            break;
        const std::size_t colon = line.find(':');
        // A colon at position 0 would give an empty header name.
        if (colon == std::string_view::npos || colon == 0)
            throw ProtocolError("malformed HTTP header line");
        std::string name(trim(line.substr(0, colon)));
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        out.headers.emplace_back(std::move(name), std::string(trim(line.substr(colon + 1))));
    }
    return out;
}

} // namespace norvane::coreservice
