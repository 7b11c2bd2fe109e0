#pragma once

// How a fuzz target reports a broken invariant: a message and an abort,
// which libFuzzer records as a crash with its input.

#include <cstdio>
#include <cstdlib>
#include <string>

[[noreturn]] inline void violated(const char* what, const std::string& detail = {})
{
    std::fprintf(stderr, "invariant violated: %s %s\n", what, detail.c_str());
    std::abort();
}
