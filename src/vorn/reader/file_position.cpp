/*
 * Formats the exact position as a decimal string, with the sign placed before the digits.
 */
#include "vorn/reader/file_position.h"

#include <algorithm>

namespace vorn {

std::string FilePosition::text() const {
    const __int128 v = value();
    // Negating in unsigned arithmetic keeps the most negative value exact; digits come lowest
    // first, then the sign, and the string is then reversed.
    unsigned __int128 magnitude = v < 0 ? -static_cast<unsigned __int128>(v) : static_cast<unsigned __int128>(v);
    std::string out;
    do {
        out.push_back(static_cast<char>('0' + static_cast<int>(magnitude % 10)));
        magnitude /= 10;
    } while (magnitude != 0);
    if (v < 0) out.push_back('-');
    std::reverse(out.begin(), out.end());
    return out;
}

}  // namespace vorn
