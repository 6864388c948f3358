// Feeds random text to the rule-set source decoder; whatever it accepts must compile (or be refused
// cleanly) and read back to the same content from its own output.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core-service/rules/matcher.h"
#include "core-service/rules/sourceformat.h"

using namespace norvane::coreservice::rules;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    RuleSetContent content;
    try {
        content = parseRuleSetSource(input);
    } catch (const RuleSetError &) {
        return 0;
    }
    try {
        (void)compileRuleSet("fuzz", content);
    } catch (const RuleSetError &) {
    }
    try {
        if (!(parseRuleSetSource(boost::json::serialize(ruleSetSourceJson(content))) == content))
            std::abort();
    } catch (const RuleSetError &) {
        std::abort();
    }
    return 0;
}
