// Feeds random bytes to everything norvane-core parses from the outside: the control socket's request
// lines (with the configurations and profiles that core.checkConfig and core.convert read), the
// payloads of Clash rule providers and single Clash rule lines, and the mixed port's HTTP proxy
// request heads, SOCKS5 addresses, and the responses and chunked bodies it passes on for plain HTTP
// requests.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core-service/clashconverter.h"
#include "core-service/clashrules.h"
#include "core-service/coreconfig.h"
#include "core-service/jsonrpc.h"
#include "core-service/proxyprotocol.h"
#include "core-service/serviceerrors.h"

using namespace norvane::coreservice;

namespace {

void contentMethods(const RpcRequest &request)
{
    if (!request.params.is_object())
        return;
    const auto *content = request.params.get_object().if_contains("content");
    if (!content || !content->is_string())
        return;
    const std::string_view text(content->get_string().data(), content->get_string().size());
    try {
        if (request.method == "core.convert")
            (void)convertProfile(text);
        else
            (void)parseCoreConfig(text);
    } catch (const ConfigError &) {
    }
}

bool isJson(const std::string &line)
{
    boost::json::error_code ec;
    (void)boost::json::parse(line, ec);
    return !ec;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view input(reinterpret_cast<const char *>(data), size);

    // The control socket: one request per line.
    std::size_t start = 0;
    while (start <= input.size()) {
        const std::size_t nl = input.find('\n', start);
        const std::string_view line = input.substr(start,
                                                   nl == std::string_view::npos ? std::string_view::npos : nl - start);
        const ParsedLine parsed = parseRequestLine(line);
        if (parsed.request) {
            // The id is echoed in the answer, which must be JSON whatever the id was.
            if (!isJson(resultLine(parsed.request->id, nullptr)))
                __builtin_trap();
            contentMethods(*parsed.request);
        } else if (!parsed.errorResponse || parsed.errorResponse->back() != '\n' || !isJson(*parsed.errorResponse)) {
            __builtin_trap(); // every line gets a request or a complete error line
        }
        if (nl == std::string_view::npos)
            break;
        start = nl + 1;
    }

    // The whole input as a configuration and as a profile.
    try {
        (void)parseCoreConfig(input);
    } catch (const ConfigError &) {
    }
    try {
        // A profile that may name files: every one of them reads as the input again.
        ConversionOptions options;
        options.readLocalFile = [input](const std::string &) { return std::optional<std::string>(std::string(input)); };
        (void)convertProfileWithWarnings(input, options);
    } catch (const ConfigError &) {
    }

    // The whole input as a rule provider's payload, and its first line as a rule.
    for (const char *format : {"yaml", "text"}) {
        try {
            const auto entries = clashPayloadEntries(input, format, 100000);
            for (const char *behavior : {"domain", "ipcidr", "classical"})
                (void)convertClashPayload(entries, behavior);
        } catch (const ConfigError &) {
        }
    }
    try {
        ClashRuleContext route;
        route.geoTag = [](const std::string &kind, const std::string &code) { return kind + "-" + code; };
        route.providerTag = [](const std::string &p) { return std::optional<std::string>(p); };
        (void)convertClashCondition(splitClashRule(input.substr(0, input.find('\n')), true), route);
    } catch (const ConfigError &) {
    }

    // The mixed port.
    try {
        (void)parseHttpProxyRequest(input);
    } catch (const ProtocolError &) {
    }
    try {
        (void)parseSocksAddress(data, size);
    } catch (const ProtocolError &) {
    }
    try {
        (void)responseBodyFraming(input, false);
        const std::string head = closingResponseHead(input);
        if (!head.ends_with("Connection: close\r\n\r\n"))
            __builtin_trap();
    } catch (const ProtocolError &) {
    }
    // A chunked body fed whole and fed in pieces must end at the same byte.
    try {
        ChunkedBodyScanner whole;
        const std::size_t wholeUsed = whole.consume(input);
        ChunkedBodyScanner pieces;
        std::size_t used = 0;
        for (std::size_t at = 0; at < input.size() && !pieces.done(); at += 7)
            used += pieces.consume(input.substr(at, 7));
        if (whole.done() != pieces.done() || (whole.done() && used != wholeUsed) || wholeUsed > input.size())
            __builtin_trap();
    } catch (const ProtocolError &) {
    }
    return 0;
}
