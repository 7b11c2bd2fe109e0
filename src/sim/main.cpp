// tarvo-sim: a stand-in for the simulator's remote-access plugin.

#include "sim/Simulator.h"
#include "sim/StopRequest.h"

#include <tarvo/Protocol.h>

#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace {

std::mutex outMutex;

void say(const std::string& line)
{
    std::lock_guard<std::mutex> hold(outMutex);
    std::cout << "tarvo-sim: " << line << std::endl;
}

// Lines from people at the terminal: "press CODE", "get NAME [INDEX]",
// "set NAME VALUE [INDEX]", "quit".
void console(tarvo::sim::Simulator& sim)
{
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string word, name;
        in >> word;
        try {
            if (word == "press") {
                long code = -1;
                if (!(in >> code) || code < 0 || code > 65535) {
                    say("usage: press CODE (0 to 65535)");
                    continue;
                }
                sim.pressHotkey(static_cast<std::uint16_t>(code));
                say("pressed hotkey " + std::to_string(code));
            } else if (word == "get" && in >> name) {
                int index = 0;
                in >> index;
                tarvo::sim::DatarefHandle ref = sim.datarefs().find(name);
                if (ref == tarvo::sim::noDataref) {
                    say("no dataref " + name);
                    continue;
                }
                if (sim.datarefs().info(ref).type == tarvo::TYPE_BYTE_ARRAY)
                    say(name + " = \"" + sim.datarefs().text(name) + "\"");
                else
                    say(name + "[" + std::to_string(index) + "] = " + std::to_string(sim.datarefs().number(name, index)));
            } else if (word == "set" && in >> name) {
                double value = 0;
                int index = 0;
                if (!(in >> value)) {
                    say("usage: set NAME VALUE [INDEX]");
                    continue;
                }
                in >> index;
                sim.datarefs().setNumber(name, value, index);
                say(name + "[" + std::to_string(index) + "] set");
            } else if (word == "quit" || word == "exit") {
                tarvo::sim::requestStop();
                return;
            } else if (!word.empty()) {
                say("commands: press CODE | get NAME [INDEX] | set NAME VALUE [INDEX] | quit");
            }
        } catch (const std::exception& e) {
            say(std::string("error: ") + e.what());
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    CLI::App app{"tarvo-sim: answers the remote-access plugin protocol with simulated datarefs"};
    tarvo::sim::Options options;
    options.port = 22610;
    options.channel = "tarvo";
    bool noChannel = false, noTcp = false;
    app.add_option("--port", options.port, "TCP port (0: any free port)")->capture_default_str();
    app.add_option("--bind", options.bindAddress, "IPv4 address to listen on")->capture_default_str();
    app.add_option("--channel", options.channel, "local channel name")->capture_default_str();
    app.add_flag("--no-channel", noChannel, "do not serve the local channel");
    app.add_flag("--no-tcp", noTcp, "do not serve TCP");
    app.add_option("--catalog", options.catalogFile,
                   "serve the datarefs of this list (DataRefs.txt of an installation) instead of the built-in one");
    app.add_option("--datarefs", options.datarefsFile, "JSON file of datarefs to serve besides or instead of catalogued ones");
    app.add_option("--situations", options.situationsDir, "directory where clients may save situations")
        ->check(CLI::ExistingDirectory);
    app.add_flag("--verbose", options.verbose, "log every request");
    CLI11_PARSE(app, argc, argv);
    if (noChannel)
        options.channel.clear();
    options.tcp = !noTcp;
    options.log = say;

    tarvo::sim::prepareStop();

    tarvo::sim::Simulator sim;
    try {
        sim.start(options);
    } catch (const std::exception& e) {
        std::cerr << "tarvo-sim: " << e.what() << std::endl;
        return 1;
    }
    say("serving " + sim.endpoints());

    std::thread(console, std::ref(sim)).detach();
    say("stopping on " + tarvo::sim::waitForStop());
    sim.stop();
    std::cout.flush();
    // The console thread may sit in a read of stdin; do not wait for it.
    std::_Exit(0);
}
