#pragma once

// The operating system's half of SituationDir, in posix/ and windows/.

#include <string>
#include <vector>

namespace tarvo {
namespace sim {
namespace detail {

// The characters that separate a path's components.
extern const char situationSeparators[];

// Why part cannot name a file or directory of its own, or nullptr.
const char* refusedComponent(const std::string& part);

// Writes content to the file parts.back() below root, through the
// directories before it (created when missing, "." skipped), refusing
// symbolic links at every step. path is the whole path, for messages.
bool writeSituationFile(const std::string& root, const std::vector<std::string>& parts, const std::string& path,
                        const std::string& content, std::string& why);

} // namespace detail
} // namespace sim
} // namespace tarvo
