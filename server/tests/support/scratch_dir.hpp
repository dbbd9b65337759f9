// A fresh directory under the build tree for one test, removed with everything in it when the
// test ends. Parallel test processes never share one.
#pragma once

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <thread>

namespace halvard::test {

class ScratchDir {
public:
    explicit ScratchDir(const std::string& name) {
        std::random_device rd;
        const auto tag = std::to_string(rd()) + std::to_string(rd());
        path_ = std::filesystem::path(HALVARD_BINARY_DIR) / "test-scratch" / (name + "-" + tag);
        std::filesystem::create_directories(path_);
    }
    ~ScratchDir() {
        // On Windows a program that has just ended may keep its file busy for a moment.
        for (int i = 0; i < 40; ++i) {
            std::error_code ec;
            std::filesystem::remove_all(path_, ec);
            if (!ec) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace halvard::test
