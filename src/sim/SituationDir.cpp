/*
 * Checks a client's path in text form before anything touches the disk, then hands its components
 * to writeSituationFile(). Each refusal assigns its reason to why and yields false through the
 * comma operator. The overload taking a string wraps it in a function, so both follow the same
 * checks.
 */
#include "sim/SituationDir.h"

#include "sim/SituationFile.h"

#include <cstring>
#include <vector>

namespace tarvo {
namespace sim {

namespace {

// strchr also finds the terminating zero of its list, so '\0' has to be excluded first.
bool isSeparator(char c) { return c != '\0' && std::strchr(detail::situationSeparators, c) != nullptr; }

std::vector<std::string> split(const std::string& path)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    // Empty components are dropped: "a//b" gives "a" and "b". The last component ends at
    // path.size(), which moves start past it and ends the loop.
    while (start <= path.size()) {
        std::size_t end = path.find_first_of(detail::situationSeparators, start);
        if (end == std::string::npos)
            end = path.size();
        if (end > start)
            parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

} // namespace

bool SituationDir::write(const std::string& path, const std::string& content, std::string& why) const
{
    return write(path, [&content] { return content; }, why);
}

bool SituationDir::write(const std::string& path, const std::function<std::string()>& content,
                         std::string& why) const
{
    if (!enabled())
        return why = "situation saving is off (no situation directory)", false;
    if (path.empty() || isSeparator(path[0]))
        return why = "path must be relative to the situation directory", false;
    if (path.find('\0') != std::string::npos)
        return why = "path holds a zero byte", false;
    std::vector<std::string> parts = split(path);
    if (parts.empty() || isSeparator(path.back()))
        return why = "path names no file", false;
    for (const std::string& p : parts)
        if (p == "..")
            return why = "path leaves the situation directory", false;
    if (parts.back() == ".")
        return why = "path names no file", false;
    // A "." before the last component is let through, since the writer skips it.
    for (const std::string& p : parts)
        if (const char* refused = p == "." ? nullptr : detail::refusedComponent(p))
            return why = p + ": " + refused, false;
    return detail::writeSituationFile(root, parts, path, content(), why);
}

} // namespace sim
} // namespace tarvo
