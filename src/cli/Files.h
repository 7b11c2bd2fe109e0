#pragma once

// The files the tool reads and writes, named in UTF-8 on every system.

#include <cstdio>
#include <memory>
#include <string>

namespace tarvo {
namespace cli {

// The whole file; throws std::runtime_error "PATH: cannot be read (REASON)".
std::string readFile(const std::string& path);

// Throws the Failure "cannot write PATH: REASON" unless path can be
// written (it is then created, or left as it was).
void requireWritable(const std::string& path);

// A file written a piece at a time, each piece in one write and flushed, so
// that a writer that is killed leaves every piece it put. "-" is standard
// output. A failed write throws the Failure "cannot write PATH: REASON".
class OutputFile {
public:
    explicit OutputFile(const std::string& path);
    void put(const std::string& text);
    // "climb.csv", or "standard output" for "-".
    std::string name() const;

private:
    [[noreturn]] void fail() const;

    std::string path;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file;
};

} // namespace cli
} // namespace tarvo
