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

}  // namespace halvard::config
