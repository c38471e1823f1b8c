// Helpers for the hash tables that hold per-request records.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace mno {

// A table that a burst of entries grew and that is now mostly empty gives its
// bucket array back; small tables are left alone. Cheap enough to call after
// every removal: it rehashes only when the table is a quarter full or less.
template <class Table>
void ShrinkIfSparse(Table& table) {
    constexpr std::size_t kMinShrinkBuckets = 1024;
    if (table.bucket_count() > kMinShrinkBuckets && table.size() < table.bucket_count() / 4) table.rehash(0);
}

// Hash of a table keyed by std::string that is searched with a string_view
// (together with std::equal_to<>): a lookup builds no string.
struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

}  // namespace mno
