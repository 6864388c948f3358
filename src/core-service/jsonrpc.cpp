#include "core-service/jsonrpc.h"

#include <cmath>
#include <stdexcept>

#include "core-service/serviceerrors.h"

namespace norvane::coreservice {

json::value parseJsonStrict(std::string_view text, std::size_t maxDepth, json::storage_ptr storage)
{
    json::parse_options options;
    options.max_depth = maxDepth;
    json::error_code ec;
    json::value v = json::parse(json::string_view(text.data(), text.size()), ec, std::move(storage), options);
    if (ec)
        throw std::invalid_argument(ec.message());
    return v;
}

namespace {

std::string withNewline(std::string s)
{
    s.push_back('\n');
    return s;
}

// A number too large for a double reads as infinity, which has no JSON form: echoing it would
// make the answer unreadable, so such an id is as unusable as an object.
bool isValidId(const json::value &id)
{
    return id.is_null() || id.is_string() || id.is_int64() || id.is_uint64()
        || (id.is_double() && std::isfinite(id.get_double()));
}

} // namespace

std::string resultLine(const json::value &id, const json::value &result)
{
    // Written around the serialized result rather than copying it into a response object: a result
    // can hold tens of thousands of group members.
    std::string line = R"({"jsonrpc":"2.0","result":)";
    line += json::serialize(result);
    line += R"(,"id":)";
    line += json::serialize(id);
    line += "}\n";
    return line;
}

std::string answerLine(const json::value &id, const RpcResult &result)
{
    if (!result.jsonText())
        return resultLine(id, result.value());
    std::string line;
    line.reserve(result.jsonText()->size() + 64);
    line += R"({"jsonrpc":"2.0","result":)";
    line += *result.jsonText();
    line += R"(,"id":)";
    line += json::serialize(id);
    line += "}\n";
    return line;
}

std::string errorLine(const json::value &id, std::int64_t code, std::string_view message)
{
    json::object error;
    error["code"] = code;
    error["message"] = json::string_view(message.data(), message.size());
    json::object response;
    response["jsonrpc"] = "2.0";
    response["error"] = std::move(error);
    response["id"] = id;
    return withNewline(json::serialize(response));
}

std::string notificationLine(std::string_view method, const json::value &params)
{
    json::object n;
    n["jsonrpc"] = "2.0";
    n["method"] = json::string_view(method.data(), method.size());
    n["params"] = params;
    return withNewline(json::serialize(n));
}

ParsedLine parseRequestLine(std::string_view line)
{
    ParsedLine out;
    json::value message;
    try {
        message = parseJsonStrict(line, maxRequestDepth);
    } catch (const std::exception &e) {
        out.errorResponse = errorLine(nullptr, rpccode::parseError, std::string("Parse error: ") + e.what());
        return out;
    }
    if (message.is_array()) {
        out.errorResponse = errorLine(nullptr, rpccode::invalidRequest,
                                      "Invalid Request: batch requests are not supported");
        return out;
    }
    if (!message.is_object()) {
        out.errorResponse = errorLine(nullptr, rpccode::invalidRequest,
                                      "Invalid Request: a request must be a JSON object");
        return out;
    }
    json::object &obj = message.get_object();
    // The id is echoed in the error whenever it is usable, so the caller can match it.
    json::value id = nullptr;
    const json::value *idMember = obj.if_contains("id");
    if (idMember && isValidId(*idMember))
        id = *idMember;
    auto invalid = [&](std::string_view why) {
        out.errorResponse = errorLine(id, rpccode::invalidRequest, std::string("Invalid Request: ") + std::string(why));
        return out;
    };
    if (idMember && !isValidId(*idMember))
        return invalid("\"id\" must be a string, null or a number within a double's range");
    const json::value *version = obj.if_contains("jsonrpc");
    if (!version || !version->is_string() || version->get_string() != "2.0")
        return invalid("\"jsonrpc\" must be \"2.0\"");
    const json::value *method = obj.if_contains("method");
    if (!method || !method->is_string())
        return invalid("\"method\" must be a string");
    json::value *params = obj.if_contains("params");
    if (params && !params->is_object() && !params->is_array())
        return invalid("\"params\" must be an object or an array");

    RpcRequest request;
    request.method = std::string(method->get_string());
    // Moved, not copied: the params of a start hold a whole configuration.
    request.params = params ? std::move(*params) : json::value(nullptr);
    request.id = id;
    request.hasId = idMember != nullptr;
    out.request = std::move(request);
    return out;
}

} // namespace norvane::coreservice
