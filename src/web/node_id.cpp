/*
 * Produces the machine's serial text from a network interface's hardware address, or from random
 * bytes when no interface has a usable one. machineSerial drives the steps and turns any standard
 * exception below it into "unknown", so the provider and the random source may throw freely.
 */
#include "web/node_id.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "core/logger.hpp"

namespace orva {
namespace {

std::optional<NodeId> parseHardwareAddress(const std::string& text) {
    NodeId node{};
    // Six pairs and five colons make 17 characters. Pair i starts at i * 3, so the last one takes
    // positions 15 and 16; whatever follows is ignored.
    if (text.size() < 17) return std::nullopt;
    for (std::size_t i = 0; i < node.size(); ++i) {
        const std::string pair = text.substr(i * 3, 2);
        if (i < 5 && text[i * 3 + 2] != ':') return std::nullopt;
        if (!std::all_of(pair.begin(), pair.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
            return std::nullopt;
        node[i] = static_cast<std::uint8_t>(std::stoi(pair, nullptr, 16));
    }
    return node;
}

const NodeId& processRandomNode() {
    // Initialised once even with concurrent callers, so later calls give the same node; if the
    // initialiser throws, the next call tries again.
    static const NodeId node = [] {
        NodeId value{};
        if (RAND_bytes(value.data(), static_cast<int>(value.size())) != 1) {
            throw std::runtime_error("the random source failed");
        }
        value[0] |= 0x01;  // multicast bit: no real interface has this address
        return value;
    }();
    return node;
}

}  // namespace

SysfsNodeIdProvider::SysfsNodeIdProvider(std::filesystem::path sysClassNet) : root_(std::move(sysClassNet)) {}

std::optional<NodeId> SysfsNodeIdProvider::hardwareAddress() {
    std::error_code ec;
    std::vector<std::string> names;
    // With the error code, a directory that cannot be opened gives an empty loop instead of an
    // exception, and the result is none.
    for (const auto& entry : std::filesystem::directory_iterator(root_, ec)) {
        const std::string name = entry.path().filename().string();
        if (name != "lo") names.push_back(name);
    }
    // Directory order is unspecified; sorting makes the choice repeatable while the interfaces
    // stay the same.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        std::ifstream in(root_ / name / "address");
        std::string text;
        if (!std::getline(in, text)) continue;
        auto node = parseHardwareAddress(text);
        if (node && std::any_of(node->begin(), node->end(), [](std::uint8_t b) { return b != 0; })) return node;
    }
    return std::nullopt;
}

std::string nodeIdText(const NodeId& node) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < node.size(); ++i) {
        if (i) out += ':';
        // High half first, so the byte 0x0A becomes "0a".
        out += digits[node[i] >> 4];
        out += digits[node[i] & 0x0F];
    }
    return out;
}

std::string machineSerial(NodeIdProvider& provider) {
    try {
        const auto node = provider.hardwareAddress();
        return nodeIdText(node ? *node : processRandomNode());
    } catch (const std::exception& e) {
        logger().warning(std::string("Could not get machine serial: ") + e.what());
        return "unknown";
    }
}

}  // namespace orva
