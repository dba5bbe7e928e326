// The shortest prefixes that tell entry ids apart, for listings that show
// ids short enough to read and long enough to type back.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vault {

// Listings never show fewer id characters than this, so that what a user
// copies today still works after a few more entries.
inline constexpr size_t kMinShownIdLength = 8;

// For each of ids, in their order, the length of its shortest prefix that is
// at least minLength long and that no other of ids begins with. An id
// shorter than minLength, or one that another id begins with whole (or
// that occurs twice), gets its own full length.
std::vector<size_t> UniquePrefixLengths(const std::vector<std::string>& ids,
                                        size_t minLength = kMinShownIdLength);

// The lengths UniquePrefixLengths gives the ids of wanted among ids, in
// wanted's order; an id that ids does not hold gets its full length. A few
// wanted among many ids are looked at alone, with no sort of them all.
std::vector<size_t> UniquePrefixLengthsOf(
    const std::vector<std::string>& ids,
    const std::vector<std::string_view>& wanted,
    size_t minLength = kMinShownIdLength);

}  // namespace vault
