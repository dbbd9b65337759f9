// A stand-in for cloudflared, for tests of the tunnel runner and of the whole program.
//
// The stand-in is a copy of the running test program, named like cloudflared, in a directory
// of its own together with a script. A test program whose main() first calls
// run_if_standin() acts on that script when it is started under the cloudflared name: it
// records its arguments, its process id (and TUNNEL_TOKEN, if that reached it) beside itself,
// prints the script's lines on standard error, and then exits with a code or stays until it
// is ended.
// That works the same on Linux and on Windows, where a shell script could not be started.
//
// Script lines:
//   say TEXT   one line on standard error
//   sleep MS   a pause
//   exit N     exit with code N
//   stay       wait (at most a minute) until terminated
//   hold S     (Linux) leave behind a process that keeps standard error open for S seconds
//              after the stand-in has ended, as a program that cloudflared started could; its
//              id goes beside the stand-in. On Windows the job object ends such a process with
//              cloudflared, so there the line does nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/os.hpp"
#include "platform/process.hpp"
#include "platform/program_names.hpp"

namespace halvard::test {

inline constexpr const char* standin_script = "standin-script.txt";
inline constexpr const char* standin_args = "standin-args.txt";
inline constexpr const char* standin_token = "standin-token.txt";
inline constexpr const char* standin_pid = "standin-pid.txt";
inline constexpr const char* standin_holder = "standin-holder.txt";

class StandIn {
public:
    // Puts the stand-in and its script into `dir`.
    static std::optional<StandIn> create(const std::filesystem::path& dir,
                                         const std::vector<std::string>& script) {
        StandIn s;
        s.dir_ = dir;
        s.program_ = dir / std::string(cloudflared_program_name);
        auto self = os::executable_path();
        if (!self) {
            return std::nullopt;
        }
        std::error_code ec;
#ifdef _WIN32
        // A copy: a link would be the running test program itself, which Windows will not
        // let the test delete afterwards.
        std::filesystem::copy_file(*self, s.program_,
                                   std::filesystem::copy_options::overwrite_existing, ec);
#else
        std::filesystem::create_hard_link(*self, s.program_, ec);
        if (ec) {
            ec.clear();
            std::filesystem::copy_file(*self, s.program_,
                                       std::filesystem::copy_options::overwrite_existing, ec);
        }
#endif
        if (ec) {
            return std::nullopt;
        }
        std::ofstream f(dir / standin_script, std::ios::binary | std::ios::trunc);
        for (const auto& line : script) {
            f << line << '\n';
        }
        if (!f) {
            return std::nullopt;
        }
        return s;
    }

    const std::filesystem::path& program() const { return program_; }
    const std::filesystem::path& dir() const { return dir_; }

    // What it was started with, once it has started (none before).
    std::optional<std::vector<std::string>> args() const {
        auto text = read(standin_args);
        if (!text) {
            return std::nullopt;
        }
        std::vector<std::string> out;
        std::istringstream in(*text);
        for (std::string line; std::getline(in, line);) {
            out.push_back(line);
        }
        return out;
    }
    // TUNNEL_TOKEN as it saw it; none when the variable was not set.
    std::optional<std::string> token() const { return read(standin_token); }
    // Its process id, once it has started.
    std::optional<std::int64_t> pid() const { return id_in(standin_pid); }
    // The id of the process that a "hold" line left behind, once it runs.
    std::optional<std::int64_t> holder_pid() const { return id_in(standin_holder); }

private:
    std::optional<std::int64_t> id_in(const char* name) const {
        auto text = read(name);
        if (!text || text->find('\n') == std::string::npos) {
            return std::nullopt;
        }
        return std::stoll(*text);
    }
    std::optional<std::string> read(const char* name) const {
        std::ifstream f(dir_ / name, std::ios::binary);
        if (!f) {
            return std::nullopt;
        }
        std::ostringstream s;
        s << f.rdbuf();
        return s.str();
    }

    std::filesystem::path dir_;
    std::filesystem::path program_;
};

// The script of a stand-in that opens a quick tunnel at `url` and keeps it until it is ended.
inline std::vector<std::string> quick_tunnel_script(const std::string& url) {
    return {"say INF Requesting new quick Tunnel on trycloudflare.com...",
            "say INF |  " + url + "  |",
            "say INF Registered tunnel connection connIndex=0 location=test", "stay"};
}

// PATH for a program that is to find `standin` first and then what this program finds.
inline std::string path_with(const StandIn& standin) {
    return os::path_to_utf8(standin.dir()) + os::path_list_separator() +
           os::env_var("PATH").value_or("");
}

// In the test program's main(): when this program is a stand-in, act it out and give the exit
// code; otherwise none, and the tests run.
inline std::optional<int> run_if_standin(int argc, char** argv) {
    auto self = os::executable_path();
    if (!self || self->filename() != std::filesystem::path(std::string(cloudflared_program_name))) {
        return std::nullopt;
    }
    const auto dir = self->parent_path();
    std::ifstream script(dir / standin_script, std::ios::binary);
    if (!script) {
        return std::nullopt;
    }

    {
        // Written whole under a temporary name, so a reader never sees half of it.
        const auto tmp = dir / "standin-args.tmp";
        std::ofstream a(tmp, std::ios::binary | std::ios::trunc);
        for (const auto& arg : os::arguments(argc, argv)) {
            a << arg << '\n';
        }
        a.close();
        if (auto token = os::env_var("TUNNEL_TOKEN")) {
            std::ofstream t(dir / standin_token, std::ios::binary | std::ios::trunc);
            t << *token;
        }
        std::ofstream(dir / standin_pid, std::ios::binary | std::ios::trunc)
            << process::current_id() << '\n';
        std::error_code ec;
        std::filesystem::rename(tmp, dir / standin_args, ec);
    }

    for (std::string line; std::getline(script, line);) {
        if (line.rfind("say ", 0) == 0) {
            std::fputs((line.substr(4) + "\n").c_str(), stderr);
            std::fflush(stderr);
        } else if (line.rfind("sleep ", 0) == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(line.c_str() + 6)));
        } else if (line.rfind("exit ", 0) == 0) {
            return std::atoi(line.c_str() + 5);
        } else if (line.rfind("hold ", 0) == 0) {
#ifndef _WIN32
            // The shell's background job inherits standard error and outlives us; no
            // parent-death signal reaches it, as none reaches what cloudflared starts.
            const std::string job = "sleep " + std::to_string(std::atoi(line.c_str() + 5)) +
                                    " & echo $! > '" + (dir / standin_holder).string() + "'";
            if (std::system(job.c_str()) != 0) {
                return 1;
            }
#endif
        } else if (line == "stay") {
            for (int i = 0; i < 600; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            return 0;
        }
    }
    return 0;
}

// The whole main() of a test program that may be started as the stand-in: started under the
// cloudflared name it is the stand-in, otherwise it runs its tests.
inline int standin_or_tests(int argc, char** argv) {
    if (auto code = run_if_standin(argc, argv)) {
        return *code;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

}  // namespace halvard::test
