#pragma once

// A fresh directory below the system's temporary directory, removed with
// everything in it at the end.

#include "support/PeerTransport.h"

#include <atomic>
#include <filesystem>
#include <string>
#include <system_error>

namespace tarvo {
namespace sim {
namespace test {

class TempDir {
public:
    TempDir()
    {
        static std::atomic<int> counter{0};
        for (;;) {
            std::filesystem::path p = std::filesystem::temp_directory_path()
                                      / ("tarvo-sim-test-" + std::to_string(tarvo::test::detail::processId()) + "-"
                                         + std::to_string(counter++));
            if (std::filesystem::create_directory(p)) {
                path = p.string();
                return;
            }
        }
    }
    ~TempDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string path;
};

inline bool exists(const std::string& p)
{
    std::error_code ignored;
    return std::filesystem::exists(std::filesystem::symlink_status(p, ignored));
}

} // namespace test
} // namespace sim
} // namespace tarvo
