// Where the settings file lives by default: beside the program, so a copied folder carries its
// settings with it. Kept apart so that code which never asks does not need the system layer.
#include "config/config.hpp"
#include "platform/os.hpp"

namespace halvard::config {

std::filesystem::path default_ini_path() {
    if (auto dir = os::executable_dir()) {
        return *dir / settings_file_name;
    }
    return std::filesystem::path(settings_file_name);
}

std::optional<std::filesystem::path> file_setting(std::string_view name) {
    return beside_settings({}, name);
}

std::optional<std::filesystem::path> beside_settings(const std::filesystem::path& settings_read,
                                                     std::string_view name) {
    if (name.empty()) {
        return std::nullopt;
    }
    // A full path (or one from the root, on Windows) stays as it is.
    const auto path = os::path_from_utf8(name);
    return settings_read.has_parent_path() ? settings_read.parent_path() / path : path;
}

}  // namespace halvard::config
