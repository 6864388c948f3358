// Random settings.json texts: decoding either fails with a TypeError or gives a record whose
// written form decodes to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "storage/appstoredconfig.h"
#include "util/errors.h"

using namespace norvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    json::value v;
    try {
        v = json::parse(std::string_view(reinterpret_cast<const char *>(data), size));
    } catch (const TypeError &) {
        return 0;
    }
    if (!v.is_object())
        return 0;
    AppStoredConfig c;
    try {
        c = AppStoredConfig::fromJson(v.get_object());
    } catch (const TypeError &) {
        return 0;
    }
    const std::string written = json::toCompact(c.toJson());
    const AppStoredConfig back = AppStoredConfig::fromJson(json::parse(written).get_object());
    if (json::toCompact(back.toJson()) != written)
        std::abort();
    return 0;
}
