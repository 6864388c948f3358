/*
 * Builds synthetic subscription profiles as compact JSON text for the benchmarks. makeProfile
 * draws every random value from one generator with a fixed seed, so the same `bytes` always yields
 * the same text. It adds proxy outbounds until a running size estimate reaches the target, then
 * wraps them with a selector and a urltest group, DNS servers, the provider's local inbounds,
 * route rules and an experimental block. base64 serves only to encode the random 16-byte keys of
 * the shadowsocks entries.
 */
#pragma once

#include <random>
#include <string>

#include "util/json.h"

// A subscription profile of about `bytes` bytes as providers serve them: tens of thousands of
// outbounds with Chinese and emoji tags, a selector and a urltest over all of them, DNS servers,
// route rules, the provider's own local inbounds (which the merge replaces) and a Clash API block.
namespace bench {

// Each full group of three input bytes becomes four characters, one per 6-bit slice. One or two
// leftover bytes are padded with '='. For example, 16 bytes make five full groups (15 bytes) plus
// one leftover byte, giving 24 characters that end in "==".
inline std::string base64(const std::string &in)
{
    static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        // Each byte is cast to unsigned char before shifting, so bytes above 0x7F do not
        // sign-extend into the higher bits.
        const unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
        out += {table[v >> 18], table[(v >> 12) & 63], table[(v >> 6) & 63], table[v & 63]};
    }
    if (i + 1 == in.size()) {
        const unsigned v = (unsigned char)in[i] << 16;
        out += {table[v >> 18], table[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == in.size()) {
        const unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
        out += {table[v >> 18], table[(v >> 12) & 63], table[(v >> 6) & 63], '='};
    }
    return out;
}

inline std::string makeProfile(std::size_t bytes)
{
    namespace json = norvane::json;
    // Seed 7 keeps ports, keys, uuids and passwords the same on every run.
    std::mt19937 rng(7);
    const char *regions[] = {"🇭🇰 香港", "🇯🇵 日本", "🇺🇸 美国", "🇸🇬 新加坡", "🇹🇼 台湾", "🇰🇷 韩国", "🇩🇪 德国"};
    const char *types[] = {"shadowsocks", "trojan", "vmess", "hysteria2"};
    json::array outbounds;
    json::array tags;
    std::size_t approx = 0;
    for (int i = 0; approx < bytes; ++i) {
        json::object o;
        // The number counts within a region: i = 0..6 give number 1 in each of the seven regions,
        // and i = 7 gives region 0, number 2, so every tag is distinct.
        const std::string tag = std::string(regions[i % 7]) + " " + std::to_string(i / 7 + 1) + " 高速";
        o["type"] = types[i % 4];
        o["tag"] = tag;
        o["server"] = "n" + std::to_string(i) + ".example-provider.net";
        // Ports fall in 10000..59999.
        o["server_port"] = 10000 + int(rng() % 50000);
        // Keys as each protocol expects them, so that the profile passes the core's check.
        const auto hex = [&rng](int digits) {
            std::string s;
            for (int d = 0; d < digits; ++d)
                s += "0123456789abcdef"[rng() % 16];
            return s;
        };
        // The type rotates with i % 4. Index 0 (shadowsocks) gets a method and a base64 key of 16
        // random bytes. Index 2 (vmess) gets a uuid. Indexes 1 and 3 get a password, and every
        // non-shadowsocks entry gets a TLS block.
        if (i % 4 == 0) {
            o["method"] = "2022-blake3-aes-128-gcm";
            std::string key(16, '\0');
            for (char &b : key)
                b = char(rng());
            o["password"] = bench::base64(key);
        } else {
            if (i % 4 == 2) {
                o["uuid"] = hex(8) + "-" + hex(4) + "-4" + hex(3) + "-a" + hex(3) + "-" + hex(12);
                o["security"] = "auto";
            } else {
                o["password"] = "pw-" + std::to_string(rng());
            }
            o["tls"] = json::object{{"enabled", true},
                                    {"server_name", "sni" + std::to_string(i % 40) + ".example.com"}};
        }
        // The estimate adds each tag's second and third appearance, in the selector and urltest
        // lists: the tag plus two quotes and a comma, twice.
        approx += json::toCompact(o).size() + 2 * (tag.size() + 3);
        tags.push_back(json::value(tag));
        outbounds.push_back(std::move(o));
    }
    outbounds.insert(
        outbounds.begin(),
        json::value(json::object{{"type", "urltest"}, {"tag", "♻️ 自动选择"}, {"outbounds", tags}}));
    // This insert lands in front of the urltest inserted just before, so the selector comes first.
    outbounds.insert(outbounds.begin(),
                     json::value(json::object{{"type", "selector"}, {"tag", "🚀 节点选择"}, {"outbounds", tags}}));
    outbounds.push_back(json::object{{"type", "direct"}, {"tag", "direct"}});
    outbounds.push_back(json::object{{"type", "block"}, {"tag", "block"}});

    json::object root;
    root["log"] = json::object{{"level", "info"}, {"timestamp", true}};
    root["dns"] = json::object{
        {"servers",
         json::array{json::object{{"tag", "remote"}, {"address", "tls://8.8.8.8"}},
                     json::object{{"tag", "local"}, {"address", "223.5.5.5"}, {"detour", "direct"}}}},
        {"strategy", "prefer_ipv4"}};
    // These are the local inbounds the merge is expected to replace.
    root["inbounds"] = json::array{
        json::object{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", 2080}},
        json::object{{"type", "tun"}, {"tag", "tun-in"}, {"stack", "system"}}};
    root["outbounds"] = std::move(outbounds);
    json::array rules;
    // One ip_cidr rule comes first, then 300 domain_suffix rules.
    rules.push_back(
        json::object{{"ip_cidr", json::array{"127.0.0.0/8", "10.0.0.0/8", "192.168.0.0/16"}}, {"outbound", "direct"}});
    for (int i = 0; i < 300; ++i)
        rules.push_back(
            json::object{{"domain_suffix", json::array{"site" + std::to_string(i) + ".cn"}}, {"outbound", "direct"}});
    // The route's final outbound names the selector tag exactly as it was inserted above.
    root["route"] = json::object{{"rules", std::move(rules)}, {"final", "🚀 节点选择"}, {"auto_detect_interface", true}};
    root["experimental"] = json::object{
        {"clash_api", json::object{{"external_controller", "127.0.0.1:9090"}, {"secret", "s"}}},
        {"cache_file", json::object{{"enabled", true}}}};
    return json::toCompact(root);
}

} // namespace bench
