// Extension records: typed byte strings (type, length, data) that ride behind the fixed records.
//
// A block is records back to back; the first record that is not whole ends it. The server
// keeps one record of each type per player and per vehicle and passes most of them on opaque.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>

#include "halvard/proto/wire.hpp"

namespace halvard::ext {

// Types the server reads itself; all others it only stores and passes on.
inline constexpr std::uint8_t traffic_caps = 6;  // in State tails, never stored
inline constexpr std::uint8_t take_over = 7;     // in VehicleUpdate tails, never stored

struct Record {
    std::uint8_t type = 0;
    ByteView data;
    // Bytes the record occupies in its block (header included).
    std::size_t wire_size() const { return 2 + data.size(); }
};

// A range over the whole records of a block; views, no copies.
class Records {
public:
    class iterator {
    public:
        // Records are made on the fly, so this is a single-pass iterator.
        using value_type = Record;
        using reference = Record;
        using pointer = void;
        using difference_type = std::ptrdiff_t;
        using iterator_category = std::input_iterator_tag;

        iterator() = default;
        iterator(ByteView block, std::size_t pos) : block_(block), pos_(pos) { settle(); }

        Record operator*() const { return current_; }
        iterator& operator++() {
            pos_ += current_.wire_size();
            settle();
            return *this;
        }
        iterator operator++(int) {
            iterator old = *this;
            ++*this;
            return old;
        }
        friend bool operator==(const iterator& a, const iterator& b) {
            return a.done_ == b.done_ && (a.done_ || a.pos_ == b.pos_);
        }
        // Offset of the current record in the block.
        std::size_t offset() const { return pos_; }

    private:
        void settle();
        ByteView block_;
        std::size_t pos_ = 0;
        Record current_;
        bool done_ = true;
    };

    explicit Records(ByteView block) : block_(block) {}
    iterator begin() const { return iterator(block_, 0); }
    iterator end() const { return iterator(); }

private:
    ByteView block_;
};

Records records(ByteView block);

// The longest prefix of whole records that is at most `max` bytes; a view into `block`.
ByteView fit(ByteView block, std::size_t max);

// A copy of the whole records of `block` whose type is not `type`.
Bytes without(ByteView block, std::uint8_t type);

// Brings `stored` up to date with `incoming`: one record per type, sorted by type.
void merge(Bytes& stored, ByteView incoming);

}  // namespace halvard::ext
