// Seeds from the router answers the UPnP tests use (server/tests/fixtures/upnp), found beside
// this file so that a target needs no path from its caller.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_common.hpp"

namespace halvard::fuzz {

// Each fixture whose name contains `part`, behind the given tag byte.
inline std::vector<Seed> fixture_seeds(std::string_view part, std::uint8_t tag,
                                       bool tagged = true) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::path(__FILE__).parent_path() / "../../server/tests/fixtures/upnp";
    std::vector<Seed> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        if (entry.path().filename().string().find(part) == std::string::npos) {
            continue;
        }
        std::ifstream in(entry.path(), std::ios::binary);
        Seed s;
        if (tagged) {
            s.push_back(tag);
        }
        s.insert(s.end(), std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        out.push_back(std::move(s));
    }
    return out;
}

}  // namespace halvard::fuzz
