// Walking, fitting, filtering and merging blocks of extension records.
#include "halvard/proto/ext.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace halvard::ext {

void Records::iterator::settle() {
    done_ = true;
    if (block_.size() < pos_ || block_.size() - pos_ < 2) {
        return;
    }
    const std::size_t len = block_[pos_ + 1];
    if (block_.size() - pos_ - 2 < len) {
        return;
    }
    current_ = Record{block_[pos_], block_.subspan(pos_ + 2, len)};
    done_ = false;
}

Records records(ByteView block) {
    return Records(block);
}

ByteView fit(ByteView block, std::size_t max) {
    std::size_t size = 0;
    for (const Record rec : records(block)) {
        if (rec.wire_size() > max - size) {
            break;
        }
        size += rec.wire_size();
    }
    return block.first(size);
}

Bytes without(ByteView block, std::uint8_t type) {
    Bytes out;
    out.reserve(block.size());
    for (const Record rec : records(block)) {
        if (rec.type != type) {
            out.push_back(rec.type);
            out.push_back(static_cast<std::uint8_t>(rec.data.size()));
            out.insert(out.end(), rec.data.begin(), rec.data.end());
        }
    }
    return out;
}

void merge(Bytes& stored, ByteView incoming) {
    // The pairs point into `stored` and `incoming`; both outlive the rewrite below because the
    // new block is built in a separate buffer.
    std::vector<Record> list;
    for (const Record rec : records(stored)) {
        list.push_back(rec);
    }
    for (const Record rec : records(incoming)) {
        auto same = std::find_if(list.begin(), list.end(),
                                 [&](const Record& r) { return r.type == rec.type; });
        if (same != list.end()) {
            same->data = rec.data;
        } else {
            list.push_back(rec);
        }
    }
    std::stable_sort(list.begin(), list.end(),
                     [](const Record& a, const Record& b) { return a.type < b.type; });
    Bytes out;
    std::size_t total = 0;
    for (const Record& rec : list) {
        total += rec.wire_size();
    }
    out.reserve(total);
    for (const Record& rec : list) {
        out.push_back(rec.type);
        out.push_back(static_cast<std::uint8_t>(rec.data.size()));
        out.insert(out.end(), rec.data.begin(), rec.data.end());
    }
    stored = std::move(out);
}

}  // namespace halvard::ext
