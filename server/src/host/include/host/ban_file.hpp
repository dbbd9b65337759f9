// Bans that survive a restart. The bans file holds one ban a line: the address, "udp" or
// "tunnel" (a tunnel friend's own address, as its tunnel saw it), the UTC date and time, and
// the player's name. It is replaced whole, through a temporary file beside it that is put on
// disk first and then renamed over it, so a crash leaves the old list or the new one. A line
// that cannot be read costs one warning and itself; the others still apply.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "session/server.hpp"

namespace halvard {

class WsHub;

namespace bans_file {

std::string to_text(std::span<const Ban> bans);

struct Read {
    std::vector<Ban> bans;
    std::vector<std::string> warnings;  // "line 3: not a ban: ..."
};
Read parse(std::string_view text);

// Whether `path` is there but cannot be read (a folder, or no right to read it).
bool unreadable(const std::filesystem::path& path);
// The file's bans; a missing file holds none, a file that cannot be read gives one warning.
Read load(const std::filesystem::path& path);
// Replaces the file whole, but never one that is there and cannot be read; the reason when it
// did not.
std::optional<std::string> save(const std::filesystem::path& path, std::span<const Ban> bans);
// The temporary file beside `path` that `save` writes first.
std::filesystem::path temporary_of(const std::filesystem::path& path);

// "2027-01-03 09:58:01": the wall clock now, in UTC.
std::string utc_now();

}  // namespace bans_file

// What the loop does with the server's bans beyond the server itself: new bans get their time
// and, for a tunnel friend, the friend's own address from the bridge; with a bans file, the
// list is read at start and written after every change.
class BanKeeper {
public:
    explicit BanKeeper(std::optional<std::filesystem::path> file) : file_(std::move(file)) {}

    // At start: the file's bans into the server, each tunnel friend's at a stand-in taken for
    // it. The lines to print about the file.
    std::vector<std::string> restore(Server& server, WsHub* bridge) const;
    // After a command changed the bans: the line to print when the file could not be written.
    std::optional<std::string> changed(Server& server, WsHub* bridge) const;

private:
    std::optional<std::filesystem::path> file_;
};

}  // namespace halvard
