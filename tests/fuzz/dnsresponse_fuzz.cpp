// Feeds random bytes to the DNS response reader, as answers to an A and an AAAA question.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core-service/dns/dnsmessage.h"

using namespace norvane::coreservice::dns;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    for (const std::uint16_t type : {typeA, typeAAAA}) {
        try {
            (void)parseResponse(input, "a.test", type);
        } catch (const DnsError &) {
        }
    }
    return 0;
}
