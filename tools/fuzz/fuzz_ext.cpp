// Extension blocks: ext::merge over a fuzzed series of incoming blocks, keep_only, without and
// fit on arbitrary blocks. Checked against what the blocks mean rather than how the functions
// walk them: a merged block holds one record per type, in type order, each the last one
// received; filtering keeps exactly the whole records asked for, in order; fitting keeps the
// longest prefix of whole records within the limit.
#include <array>
#include <map>
#include <optional>

#include <halvard/proto/ext.hpp>

#include "fuzz_common.hpp"
#include "session/server.hpp"

namespace halvard {
namespace {

// The whole records of a block, as the reading side sees them.
std::vector<std::pair<std::uint8_t, Bytes>> whole_records(ByteView block) {
    std::vector<std::pair<std::uint8_t, Bytes>> out;
    std::size_t at = 0;
    while (block.size() - at >= 2 && block.size() - at - 2 >= block[at + 1]) {
        const std::size_t len = block[at + 1];
        out.emplace_back(block[at],
                         Bytes(block.begin() + static_cast<std::ptrdiff_t>(at + 2),
                               block.begin() + static_cast<std::ptrdiff_t>(at + 2 + len)));
        at += 2 + len;
    }
    return out;
}

Bytes block_of(const std::vector<std::pair<std::uint8_t, Bytes>>& records) {
    Bytes out;
    for (const auto& [type, data] : records) {
        out.push_back(type);
        out.push_back(static_cast<std::uint8_t>(data.size()));
        out.insert(out.end(), data.begin(), data.end());
    }
    return out;
}

void check_filters(ByteView block, fuzz::Input& in) {
    const auto records = whole_records(block);

    // The same records through the library's own range.
    std::size_t i = 0;
    for (const ext::Record rec : ext::records(block)) {
        FUZZ_CHECK(i < records.size() && rec.type == records[i].first &&
                   std::equal(rec.data.begin(), rec.data.end(), records[i].second.begin(),
                              records[i].second.end()));
        ++i;
    }
    FUZZ_CHECK(i == records.size());

    std::array<std::uint8_t, 8> type_buf{};
    const std::size_t n_types = in.u8() % (type_buf.size() + 1);
    for (std::size_t k = 0; k < n_types; ++k) {
        type_buf[k] = in.u8();
    }
    const std::span<const std::uint8_t> types(type_buf.data(), n_types);
    std::vector<std::pair<std::uint8_t, Bytes>> wanted;
    for (const auto& r : records) {
        if (std::find(types.begin(), types.end(), r.first) != types.end()) {
            wanted.push_back(r);
        }
    }
    Bytes kept(block.begin(), block.end());
    keep_only(kept, types);
    FUZZ_CHECK(kept == block_of(wanted));

    const std::uint8_t dropped = in.u8();
    std::vector<std::pair<std::uint8_t, Bytes>> others;
    for (const auto& r : records) {
        if (r.first != dropped) {
            others.push_back(r);
        }
    }
    FUZZ_CHECK(ext::without(block, dropped) == block_of(others));

    const std::size_t max = in.u16() % 1200;
    const ByteView fitted = ext::fit(block, max);
    std::size_t size = 0;
    std::size_t n = 0;
    while (n < records.size() && size + 2 + records[n].second.size() <= max) {
        size += 2 + records[n].second.size();
        ++n;
    }
    FUZZ_CHECK(fitted.data() == block.data() || fitted.empty());
    FUZZ_CHECK(fitted.size() == size);
}

void one_input(fuzz::Input& in) {
    // A series of (length, block) pairs merged into one stored block.
    Bytes stored;
    std::map<std::uint8_t, Bytes> latest;
    const std::size_t rounds = 1 + in.u8() % 8;
    for (std::size_t r = 0; r < rounds && !in.empty(); ++r) {
        const auto incoming = in.bytes(in.u16() % 600);
        check_filters(incoming, in);
        for (const auto& [type, data] : whole_records(incoming)) {
            latest[type] = data;
        }
        ext::merge(stored, incoming);
        std::vector<std::pair<std::uint8_t, Bytes>> want(latest.begin(), latest.end());
        FUZZ_CHECK(stored == block_of(want));
    }
    check_filters(stored, in);
}

}  // namespace
}  // namespace halvard

std::vector<halvard::fuzz::Seed> fuzz_seeds() {
    using halvard::fuzz::Seed;
    return {
        // Two rounds: records 1, 4 and 200, then a newer 4 and a cut-off record.
        Seed{2, 9, 0, 0x01, 0x02, 0xAA, 0xBB, 0x04, 0x00, 0xC8, 0x01, 0x7F, 2, 1,    4,
             0, 0, 7, 0,    0x04, 0x01, 0x11, 0x09, 0x05, 0x01, 2,    8,    9, 0x20, 0x00},
        Seed{1,    12,   0,    0x06, 0x01, 0x07, 0x07, 0x03, 0x01, 0x10, 0x00,
             0x05, 0x01, 0x01, 0x09, 3,    5,    6,    7,    6,    0x80, 0x03},
    };
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    halvard::fuzz::Input in(data, size);
    halvard::one_input(in);
    return 0;
}
