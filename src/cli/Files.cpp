/*
 * Reads a whole file into a string, and writes files or standard output piece by piece. A failed
 * read throws std::runtime_error, a failed write a Failure with EXIT_OTHER; both take the reason
 * from errno. Streams held in a unique_ptr are closed on every way out, exceptions included.
 */
#include "Files.h"

#include "Failure.h"
#include "os/System.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tarvo {
namespace cli {

namespace {

// Deleter for stdout, which must stay open after an OutputFile on "-" is gone.
int noClose(std::FILE*) { return 0; }

// Call it straight after the call that failed, before anything else can change errno.
[[noreturn]] void cannotWrite(const std::string& path)
{
    throw Failure(EXIT_OTHER, "cannot write " + path + ": " + std::strerror(errno));
}

} // namespace

std::string readFile(const std::string& path)
{
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(openFile(path, "rb"), &std::fclose);
    if (!file)
        throw std::runtime_error(path + ": cannot be read (" + std::strerror(errno) + ")");
    std::string text;
    char buffer[65536];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0)
        text.append(buffer, n);
    // fread gives 0 both at the end and on an error; only ferror tells a complete file from a
    // broken read.
    if (std::ferror(file.get()))
        throw std::runtime_error(path + ": cannot be read (" + std::strerror(errno) + ")");
    return text;
}

void requireWritable(const std::string& path)
{
    // Appending leaves a file that exists as it is; a folder refuses it.
    std::FILE* file = openFile(path, "ab");
    if (!file)
        cannotWrite(path);
    std::fclose(file);
}

OutputFile::OutputFile(const std::string& path)
    : path(path), file(path == "-" ? stdout : openFile(path, "wb"), path == "-" ? &noClose : &std::fclose)
{
    if (!file)
        fail();
    // Unbuffered, so that each piece leaves in the one write its fwrite makes.
    std::setvbuf(file.get(), nullptr, _IONBF, 0);
}

void OutputFile::put(const std::string& text)
{
    // An empty text passes: 0 bytes written equals its size.
    if (std::fwrite(text.data(), 1, text.size(), file.get()) != text.size() || std::fflush(file.get()) != 0)
        fail();
}

std::string OutputFile::name() const { return path == "-" ? "standard output" : path; }

void OutputFile::fail() const { cannotWrite(name()); }

} // namespace cli
} // namespace tarvo
