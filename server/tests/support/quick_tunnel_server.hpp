// The real program as an operator runs it with the tunnel on, against the stand-in cloudflared
// (cloudflared_standin.hpp) first on its PATH, which opens a quick tunnel at a URL of the
// test's choosing. Shared by the end-to-end and the fault tests of the tunnel.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cloudflared_standin.hpp"
#include "e2e_server.hpp"

namespace halvard::test {

// The program in `folder` named `name`, on a port of the system's choosing, router setup off;
// the stand-in goes into folder/bin. No server when the stand-in could not be set up.
struct QuickTunnelServer {
    QuickTunnelServer(const std::filesystem::path& folder, const std::string& name,
                      const std::string& url) {
        const std::filesystem::path bin = folder / "bin";
        std::filesystem::create_directories(bin);
        standin = StandIn::create(bin, quick_tunnel_script(url));
        if (standin) {
            server.emplace(folder, "name = " + name + "\n[network]\ntunnel = true\nupnp = false\n",
                           std::vector<std::string>{"--port", "0"},
                           ServerProcess::Env{{"PATH", path_with(*standin)}});
        }
    }

    std::optional<StandIn> standin;
    std::optional<ServerProcess> server;
};

}  // namespace halvard::test
