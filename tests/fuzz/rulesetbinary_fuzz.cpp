// Feeds random bytes to the binary rule-set decoder, as files and (wrapped in the container, so the
// fuzzer reaches the items without having to produce valid zlib) as bodies; whatever decodes must
// also look up, compile, and survive being written and read again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "core-service/rules/binaryformat.h"
#include "core-service/rules/matcher.h"

using namespace norvane::coreservice::rules;

namespace {

void exercise(const RuleSetContent &content)
{
    for (const RuleSpec &rule : content.rules) {
        for (const char *host : {"example.com", "a.b.c.d.e", "", "x", "\xC3\xA9.cn"})
            (void)rule.domains.contains(host);
        (void)rule.domains.entries();
        (void)rule.ipCidr.contains(boost::asio::ip::make_address("10.1.2.3"));
        (void)rule.ipCidr.blocks();
    }
    try {
        (void)compileRuleSet("fuzz", content);
    } catch (const RuleSetError &) {
        // expressions RE2 refuses
    }
    try {
        const std::string again = encodeBinaryRuleSet(content);
        (void)decodeBinaryRuleSet(again);
    } catch (const RuleSetError &) {
        std::abort(); // what was read must be writable and readable again
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    std::string file;
    if (input.starts_with("SRS")) {
        file = std::string(input);
    } else if (!input.empty()) {
        file = std::string("SRS") + char(1 + static_cast<unsigned char>(input[0]) % 4) + deflateZlib(input.substr(1));
    }
    try {
        exercise(decodeBinaryRuleSet(file));
    } catch (const RuleSetError &) {
    }
    return 0;
}
