/*
 * Writes content to a file below root, making missing directories on the way. The path comes split
 * into parts, and each is opened relative to the descriptor of the directory before it, the last
 * one as the file itself. A failure returns false with the reason in why; path serves only for
 * those messages.
 */
#include "sim/SituationFile.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvo {
namespace sim {
namespace detail {

namespace {

// Closes its descriptor on every return; a copy would close the same number twice.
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

} // namespace

const char situationSeparators[] = "/";

const char* refusedComponent(const std::string&) { return nullptr; }

bool writeSituationFile(const std::string& root, const std::vector<std::string>& parts, const std::string& path,
                        const std::string& content, std::string& why)
{
    // Walk down by directory descriptors, refusing symbolic links at every
    // step, so nothing can redirect the write between check and use.
    Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd < 0)
        return why = root + ": " + std::strerror(errno), false;
    // The last part is the file, so parts must not be empty: {"a", ".", "b"} enters a, skips the
    // dot and leaves b for the open below.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        if (parts[i] == ".")
            continue;
        int next = ::openat(dir.fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT) {
            // EEXIST means someone else made the entry meanwhile; the second openat decides
            // whether it is a real directory.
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
    // O_NONBLOCK keeps the open from hanging on a FIFO without a reader.
    Fd file(::openat(dir.fd, parts.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    if (file.fd < 0)
        return why = path + ": " + (errno == ELOOP ? "is a symbolic link" : std::strerror(errno)), false;
    struct stat st;
    if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode))
        return why = path + ": not a regular file", false;
    const char* p = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        // write() may take only part, so p and left advance by n.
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

} // namespace detail
} // namespace sim
} // namespace tarvo
