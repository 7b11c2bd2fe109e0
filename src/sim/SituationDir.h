#pragma once

// Where saved situations may go: files strictly inside one directory. A
// path that is absolute, climbs out with "..", or passes through a symbolic
// link is refused, so a client can never write elsewhere.

#include <functional>
#include <string>

namespace tarvo {
namespace sim {

class SituationDir {
public:
    SituationDir() = default; // refuses everything
    explicit SituationDir(std::string directory) : root(std::move(directory)) {}

    bool enabled() const { return !root.empty(); }
    const std::string& directory() const { return root; }

    // Writes content to the file at relative path below the directory,
    // creating missing subdirectories. False with a reason in why when the
    // path is refused or the write fails.
    bool write(const std::string& path, const std::string& content, std::string& why) const;
    // As above, with the content made only once the path is accepted: a
    // refused request costs no snapshot of the whole store.
    bool write(const std::string& path, const std::function<std::string()>& content, std::string& why) const;

private:
    std::string root;
};

} // namespace sim
} // namespace tarvo
