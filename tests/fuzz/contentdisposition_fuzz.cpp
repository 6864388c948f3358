// Random "content-disposition" header values: the file name look-up never fails, and what it gives
// is never empty.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "services/subscriptionservice.h"

using namespace norvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString value = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    const std::optional<QString> name = SubscriptionService::extractFilename(value);
    if (name && name->isEmpty())
        std::abort();
    return 0;
}
