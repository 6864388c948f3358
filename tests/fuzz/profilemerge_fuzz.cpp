// Random profile texts merged with every kind of settings: the merge either fails with a TypeError
// or gives a compact JSON object that merging again leaves exactly as it is.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "services/profilemerge.h"
#include "util/errors.h"
#include "util/json.h"

using namespace norvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    // The first two bytes choose the settings.
    const uint8_t a = data[0];
    const uint8_t b = data[1];
    SingboxConfig s;
    if (a & 0x01)
        s.portEnabled = bool(a & 0x02);
    if (a & 0x04)
        s.systemProxy = true;
    if (a & 0x08)
        s.tun = TunConfig{bool(a & 0x10)};
    if (a & 0x20)
        s.allowLan = true;
    if (a & 0x40)
        s.mixedPort = 1000 + b;
    if (a & 0x80)
        s.ipv6 = bool(b & 0x01);
    if (b & 0x02)
        s.logLevel = LogLevel(b >> 2 & 0x03);
    if (b & 0x10)
        s.externalController = bool(b & 0x20);
    if (b & 0x40)
        s.mode = Mode((b >> 6) % 3);
    if (b & 0x80)
        s.externalControllerAddr = QStringLiteral("127.0.0.1:19090");
    const TunStack stack = TunStack(b % 3);

    const std::string_view text(reinterpret_cast<const char *>(data + 2), size - 2);
    std::string merged;
    try {
        merged = mergeProfileConfig(text, s, stack);
    } catch (const TypeError &) {
        return 0; // the failure the merge names: not JSON, not an object, or a member of the wrong type
    }
    // The result is JSON, and the app's own parts are already in place.
    const std::string again = mergeProfileConfig(merged, s, stack);
    if (again != merged)
        std::abort();
    return 0;
}
