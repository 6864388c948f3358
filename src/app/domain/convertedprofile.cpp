/*
 * Reads a conversion warning leniently: each text member falls back to empty when absent or not a
 * string, and only a non-object value is refused.
 */
#include "domain/convertedprofile.h"

namespace norvane {

std::optional<ConversionWarning> ConversionWarning::fromJson(const json::value &v)
{
    if (!v.is_object())
        return std::nullopt;
    const json::object &o = v.get_object();
    auto text = [&o](const char *key) {
        const json::value *m = o.if_contains(key);
        return m && m->is_string() ? json::toQString(m->get_string()) : QString();
    };
    ConversionWarning w;
    w.kind = text("kind");
    w.name = text("name");
    w.reason = text("reason");
    w.message = text("message");
    // Only a count stored as a 64-bit integer is taken; any other kind keeps the default 1.
    if (const json::value *count = o.if_contains("count"); count && count->is_int64())
        w.count = count->get_int64();
    return w;
}

} // namespace norvane
