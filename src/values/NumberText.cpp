/*
 * Parses whole texts with std::from_chars, which ignores the locale and skips no leading spaces.
 * Both parsers deal with the sign first and set the result on success alone.
 */
#include "values/NumberText.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace tarvo {
namespace values {

bool parseInteger(const std::string& text, long long& value)
{
    const char* first = text.data();
    const char* last = text.data() + text.size();
    bool negative = false;
    if (first != last && (*first == '-' || *first == '+'))
        negative = *first++ == '-';
    int base = 10;
    // A bare "0x" stays decimal and is refused, as parsing stops at the x.
    if (last - first > 2 && first[0] == '0' && (first[1] == 'x' || first[1] == 'X')) {
        base = 16;
        first += 2;
    }
    // from_chars would take a second sign after the first.
    if (first == last || *first == '-' || *first == '+')
        return false;
    unsigned long long magnitude = 0;
    auto r = std::from_chars(first, last, magnitude, base);
    if (r.ec != std::errc() || r.ptr != last)
        return false;
    constexpr unsigned long long largest = static_cast<unsigned long long>(std::numeric_limits<long long>::max());
    if (negative) {
        // The negative range reaches one further: -9223372036854775808 has the magnitude largest +
        // 1, which no long long holds, so min() is assigned without a negation.
        if (magnitude > largest + 1)
            return false;
        value = magnitude == largest + 1 ? std::numeric_limits<long long>::min() : -static_cast<long long>(magnitude);
    } else {
        if (magnitude > largest)
            return false;
        value = static_cast<long long>(magnitude);
    }
    return true;
}

bool parseReal(const std::string& text, double& value)
{
    const char* first = text.data();
    const char* last = text.data() + text.size();
    // from_chars accepts a minus but no plus, so one plus is skipped here; "+-1" and "++1" are
    // refused.
    if (first != last && *first == '+' && ++first != last && *first == '-')
        return false;
    if (first == last || *first == '+')
        return false;
    double v = 0;
    auto r = std::from_chars(first, last, v);
    if (r.ec != std::errc() || r.ptr != last || !std::isfinite(v))
        return false;
    value = v;
    return true;
}

bool fitsFloat(double value)
{
    return std::isfinite(value) && std::fabs(value) <= static_cast<double>(std::numeric_limits<float>::max());
}

} // namespace values
} // namespace tarvo
