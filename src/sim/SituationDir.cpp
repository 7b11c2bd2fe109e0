#include "sim/SituationDir.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvo {
namespace sim {

namespace {

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

std::vector<std::string> split(const std::string& path)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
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
    if (!enabled())
        return why = "situation saving is off (no situation directory)", false;
    if (path.empty() || path[0] == '/')
        return why = "path must be relative to the situation directory", false;
    if (path.find('\0') != std::string::npos)
        return why = "path holds a zero byte", false;
    std::vector<std::string> parts = split(path);
    if (parts.empty() || path.back() == '/')
        return why = "path names no file", false;
    for (const std::string& p : parts)
        if (p == "..")
            return why = "path leaves the situation directory", false;
    if (parts.back() == ".")
        return why = "path names no file", false;

    // Walk down by directory descriptors, refusing symbolic links at every
    // step, so nothing can redirect the write between check and use.
    Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0)
        return why = root + ": " + std::strerror(errno), false;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        if (parts[i] == ".")
            continue;
        int next = ::openat(dir.fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT) {
            if (::mkdirat(dir.fd, parts[i].c_str(), 0755) != 0 && errno != EEXIST)
                return why = parts[i] + ": " + std::strerror(errno), false;
            next = ::openat(dir.fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (next < 0)
            return why = parts[i] + ": " + (errno == ELOOP || errno == ENOTDIR ? "not a plain directory"
                                                                               : std::strerror(errno)),
                   false;
        ::close(dir.fd);
        dir.fd = next;
    }
    Fd file(::openat(dir.fd, parts.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    if (file.fd < 0)
        return why = path + ": " + (errno == ELOOP ? "is a symbolic link" : std::strerror(errno)), false;
    struct stat st;
    if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode))
        return why = path + ": not a regular file", false;
    const char* p = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        ssize_t n = ::write(file.fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return why = path + ": " + std::strerror(errno), false;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace sim
} // namespace tarvo
