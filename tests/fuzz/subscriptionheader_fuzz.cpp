// Random "subscription-userinfo" header values: the parse never fails and always gives a record.
#include <cstddef>
#include <cstdint>

#include "domain/subscriptioninfo.h"

using namespace norvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString value = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    const SubscriptionInfo info = SubscriptionInfo::fromHeader(value);
    (void)info.toJson();
    return 0;
}
