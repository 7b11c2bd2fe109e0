#pragma once

// The tool's commands as one table. Each command declares its arguments and
// options on its CLI11 subcommand, then checks what was given and calls its
// work (Commands.h, Record.h). main.cpp registers and runs every command the
// same way; the help texts come from Help.h.

#include "Commands.h"
#include "Failure.h"

#include <memory>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace tarvo {
namespace cli {

class Command {
public:
    virtual ~Command() = default;
    virtual void declare(CLI::App& command) = 0;
    // Failures leave as exceptions for reportCurrentFailure.
    virtual int run(Common& common) = 0;
};

struct CommandEntry {
    const char* name;
    // Talks to the simulator: the endpoint and the time limit are read
    // before it runs, and its help says how the tool finds the simulator.
    bool connects;
    std::unique_ptr<Command> (*make)();
};

// In the order `tarvo --help` lists them.
const std::vector<CommandEntry>& commandTable();

// Null when no command has that name.
const CommandEntry* findCommand(const std::string& name);

// The Failure (usage) for a word that names no command: "unknown command
// 'gte'; did you mean 'get'?" when one is close, with the commands as hint.
Failure unknownCommand(const std::string& word);

// "the commands: get, set, ...", as a hint.
std::string commandsHint();

} // namespace cli
} // namespace tarvo
