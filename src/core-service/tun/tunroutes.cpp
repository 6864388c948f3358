/*
 * Turns TunOptions into the policy rules and device routes of auto_route, writes what was
 * installed as a JSON record, and reads that record back to undo it. planRoutes builds, for each
 * family the device has an address of, the bypass-mark rule, the exclusion rules, an optional
 * suppress rule and the capture rules. routesRecordJson and parseRoutesRecord round-trip the
 * record kept at routesRecordPath, and removeInstalled deletes the rules and the device through
 * Netlink. removeLeftoverRoutes runs at start and clears what a record from an earlier core names.
 */
#include "core-service/tun/tunroutes.h"

#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <boost/json.hpp>

#include "core-service/privileges.h"

namespace norvane::coreservice::tun {

namespace json = boost::json;

RoutePlan planRoutes(const TunOptions &options, const std::vector<Cidr> &bypass)
{
    RoutePlan plan;
    // Without auto_route nothing is planned, neither rules nor routes.
    if (!options.autoRoute)
        return plan;
    for (const Cidr *own : {options.address4(), options.address6()}) {
        if (!own)
            continue;
        const bool v6 = own->network.is_v6();
        const int family = v6 ? AF_INET6 : AF_INET;
        auto sameFamily = [v6](const Cidr &c) { return c.network.is_v6() == v6; };
        // The mark rule takes the lowest priority, so the core's own sockets match it before any
        // exclusion or capture rule.
        plan.rules.push_back({family, firstRulePriority, mainTable, bypassMark, std::nullopt, std::nullopt});
        std::vector<Cidr> excluded;
        for (const Cidr &c : options.routeExcludeAddresses)
            if (sameFamily(c))
                excluded.push_back(c);
        for (const Cidr &c : bypass)
            if (sameFamily(c))
                excluded.push_back(c);
        // Link-local IPv6 belongs to each link; sending it into the device would cut neighbours off.
        if (v6)
            excluded.push_back(*Cidr::parse("fe80::/10"));
        for (const Cidr &c : excluded) {
            RuleSpec rule{family, firstRulePriority + 1, mainTable, 0, c, std::nullopt};
            // A block listed both as an exclusion and in bypass becomes a single rule; the check
            // compares whole RuleSpecs.
            if (std::find(plan.rules.begin(), plan.rules.end(), rule) == plan.rules.end())
                plan.rules.push_back(rule);
        }
        // suppress_prefixlength 0 makes a lookup in main count only when it finds a route more
        // specific than the default. Leaving this rule out under strict_route sends LAN-bound
        // traffic into the device as well.
        if (!options.strictRoute)
            plan.rules.push_back({family, firstRulePriority + 2, mainTable, 0, std::nullopt, 0u});
        std::vector<Cidr> captured;
        for (const Cidr &c : options.routeAddresses)
            if (sameFamily(c))
                captured.push_back(c);
        if (captured.empty()) {
            plan.rules.push_back({family, firstRulePriority + 3, routeTable, 0, std::nullopt, std::nullopt});
            plan.routes.push_back(*Cidr::parse(v6 ? "::/0" : "0.0.0.0/0"));
        } else {
            for (const Cidr &c : captured) {
                plan.rules.push_back({family, firstRulePriority + 3, routeTable, 0, c, std::nullopt});
                plan.routes.push_back(c);
            }
        }
    }
    return plan;
}

std::string routesRecordJson(const InstalledRoutes &installed)
{
    json::array rules;
    for (const RuleSpec &r : installed.rules) {
        json::object o;
        o["family"] = r.family == AF_INET6 ? 6 : 4;
        o["priority"] = r.priority;
        o["table"] = r.table;
        // A mark of 0 is left out, and parseRoutesRecord reads a missing mark as 0, so the two
        // agree.
        if (r.mark)
            o["mark"] = r.mark;
        if (r.destination)
            o["to"] = r.destination->network.to_string() + "/" + std::to_string(r.destination->prefix);
        if (r.suppressPrefixLength)
            o["suppress_prefixlength"] = *r.suppressPrefixLength;
        rules.push_back(std::move(o));
    }
    json::object record;
    record["interface"] = installed.interfaceName;
    record["rules"] = std::move(rules);
    return json::serialize(record);
}

std::optional<InstalledRoutes> parseRoutesRecord(const std::string &text)
{
    boost::system::error_code ec;
    const json::value v = json::parse(text, ec);
    if (ec || !v.is_object())
        return std::nullopt;
    const json::object &o = v.get_object();
    InstalledRoutes installed;
    if (const auto *name = o.if_contains("interface"); name && name->is_string())
        installed.interfaceName = std::string(name->get_string());
    const auto *rules = o.if_contains("rules");
    // A missing rules array, or any malformed rule, rejects the whole record rather than keeping
    // part of it; a missing interface only leaves the name empty.
    if (!rules || !rules->is_array())
        return std::nullopt;
    // Accepts a JSON number stored as signed or unsigned 64-bit within 0..0xffffffff. Anything
    // else, such as a negative number, counts as absent.
    auto number = [](const json::object &r, const char *key) -> std::optional<std::uint32_t> {
        const auto *v = r.if_contains(key);
        if (!v)
            return std::nullopt;
        if (v->is_int64() && v->get_int64() >= 0 && v->get_int64() <= 0xffffffffll)
            return std::uint32_t(v->get_int64());
        if (v->is_uint64() && v->get_uint64() <= 0xffffffffull)
            return std::uint32_t(v->get_uint64());
        return std::nullopt;
    };
    for (const json::value &e : rules->get_array()) {
        if (!e.is_object())
            return std::nullopt;
        const json::object &r = e.get_object();
        RuleSpec rule;
        const auto family = number(r, "family");
        const auto priority = number(r, "priority");
        const auto table = number(r, "table");
        if (!family || (*family != 4 && *family != 6) || !priority || !table)
            return std::nullopt;
        rule.family = *family == 6 ? AF_INET6 : AF_INET;
        rule.priority = *priority;
        rule.table = *table;
        rule.mark = number(r, "mark").value_or(0);
        rule.suppressPrefixLength = number(r, "suppress_prefixlength");
        if (const auto *to = r.if_contains("to")) {
            if (!to->is_string())
                return std::nullopt;
            rule.destination = Cidr::parse(std::string(to->get_string()));
            if (!rule.destination)
                return std::nullopt;
        }
        installed.rules.push_back(std::move(rule));
    }
    return installed;
}

std::string routesRecordPath(const std::string &home)
{
    return home + "/tun-routes.json";
}

std::vector<std::string> removeInstalled(Netlink &netlink, const InstalledRoutes &installed)
{
    std::vector<std::string> problems;
    for (const RuleSpec &rule : installed.rules) {
        const int error = netlink.deleteRule(rule);
        // ENOENT means the rule is already gone and counts as done. Other errors are collected,
        // and the loop goes on with the remaining rules.
        if (error != 0 && error != ENOENT)
            problems.push_back("cannot remove the routing rule at priority " + std::to_string(rule.priority) + ": "
                               + std::strerror(error));
    }
    // The device is deleted only while a link of that name exists; ENODEV covers it vanishing
    // between the check and the delete.
    if (!installed.interfaceName.empty() && ::if_nametoindex(installed.interfaceName.c_str()) != 0) {
        const int error = netlink.deleteLink(installed.interfaceName);
        if (error != 0 && error != ENODEV)
            problems.push_back("cannot remove the device " + installed.interfaceName + ": " + std::strerror(error));
    }
    return problems;
}

std::string removeLeftoverRoutes(const std::string &home)
{
    const Privileges privileges = Privileges::current();
    const std::string path = routesRecordPath(home);
    const auto text = readFileAsUser(privileges, path);
    // No record text means nothing to clean up: the result is empty and no file is touched.
    if (!text)
        return {};
    const auto installed = parseRoutesRecord(*text);
    std::string line;
    if (!installed) {
        line = "removed an unreadable record of TUN routes";
    } else {
        try {
            Netlink netlink;
            // The device of a killed core is gone with it; one of the same name now belongs to someone
            // else and stays.
            InstalledRoutes rulesOnly = *installed;
            // With the name cleared, removeInstalled skips the device and removes only the rules.
            rulesOnly.interfaceName.clear();
            const auto problems = removeInstalled(netlink, rulesOnly);
            line = "removed the routing rules a stopped TUN inbound left behind";
            for (const std::string &p : problems)
                line += "; " + p;
        } catch (const std::exception &e) {
            // When this throws, the function returns before the record is removed, so the record
            // stays for a later start.
            return std::string("cannot remove the routing rules a stopped TUN inbound left behind: ") + e.what();
        }
    }
    removeFileAsUser(privileges, path);
    return line;
}

} // namespace norvane::coreservice::tun
