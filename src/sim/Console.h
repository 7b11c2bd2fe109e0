#pragma once

// Lines typed at the stand-in's terminal:
//
//   press CODE              presses a hotkey
//   get NAME [INDEX]        prints a dataref (a byte array as text, unless an index is given)
//   set NAME VALUE [INDEX]  changes one element
//   stall, resume           stops answering requests (still reading them), and answers again
//   drop                    ends every client connection
//   quit, exit              stops the stand-in
//
// Numbers are read as the tool reads them: whole numbers in decimal or 0x
// hex, reals such as 1.5 or -2e3, each the whole word; a value must fit the
// dataref's type.

#include <string>

namespace tarvo {
namespace sim {

class Simulator;

struct ConsoleAnswer {
    std::string text; // what to print; empty for an empty line
    bool quit = false;
};

ConsoleAnswer consoleLine(Simulator& sim, const std::string& line);

} // namespace sim
} // namespace tarvo
