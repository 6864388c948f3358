// Random config.json texts: decoding either fails with a TypeError (which the load turns into
// defaults and a log line) or gives settings that survive a save and a load unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "storage/coreconfigstorage.h"
#include "util/errors.h"

using namespace norvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray text(reinterpret_cast<const char *>(data), qsizetype(size));
    SingboxConfig c;
    try {
        c = CoreConfigStorage::decode(text);
    } catch (const TypeError &) {
        return 0;
    }
    // What the app writes back it reads back the same (the written form is canonical).
    const std::string written = json::toPretty(CoreConfigStorage::encode(c));
    const SingboxConfig back = CoreConfigStorage::decode(QByteArray::fromStdString(written));
    if (json::toPretty(CoreConfigStorage::encode(back)) != written)
        std::abort();
    return 0;
}
