// tarvo-sim: a stand-in for the simulator's remote-access plugin.

#include "sim/Console.h"
#include "sim/Listing.h"
#include "sim/Simulator.h"
#include "sim/StopRequest.h"

#include <tarvo/Protocol.h>
#include <tarvo/Version.h>

#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#if !defined(_WIN32)
#include <sys/resource.h>
#endif

namespace {

// A thousand clients need a descriptor each, past the usual soft limit.
void allowManyClients()
{
#if !defined(_WIN32)
    // A finite hard limit becomes the soft limit, so 1024 of 4096 turns into 4096; an unlimited
    // one gives 65536. The result of setrlimit is not checked, as the program can run with the
    // limit it has.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max == RLIM_INFINITY ? 65536 : files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
#endif
}

// Keeps lines whole when main, the console thread and the serving threads print at the same time.
std::mutex outMutex;

void say(const std::string& line)
{
    std::lock_guard<std::mutex> hold(outMutex);
    std::cout << "tarvo-sim: " << line << std::endl;
}

// Without --situations, situations are saved into a fresh folder of this
// run's own, as the simulator saves into its own folder. Empty when none
// can be made.
std::string ownSituationsFolder()
{
    std::error_code ec;
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec)
        return {};
    std::random_device random;
    // create_directory returns false for a folder that already exists, so a number in use leads to
    // another try and never to sharing a folder. After 16 tries the caller gets an empty path.
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::filesystem::path folder = base / ("tarvo-sim-situations-" + std::to_string(random() % 100000000));
        if (std::filesystem::create_directory(folder, ec)) {
            // Only this user may look inside.
            std::filesystem::permissions(folder, std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::replace, ec);
            return folder.string();
        }
    }
    return {};
}

// The checks of --port and --bind: an empty text when the value is good.
std::string portText(const std::string& text)
{
    // The length limit comes before std::stoul, which therefore sees 99999 at most and cannot
    // throw. "65536" passes this line and fails the range below; "+80" and "-1" fail here.
    bool digits = !text.empty() && text.size() <= 5 && text.find_first_not_of("0123456789") == std::string::npos;
    if (digits && std::stoul(text) <= 65535)
        return {};
    return "give a port from 0 to 65535 (0: any free port), not " + text;
}

std::string ipv4Text(const std::string& text)
{
    // Only a colon is looked for. Any other bad address passes here and is left for start() to
    // deal with.
    if (text.find(':') == std::string::npos)
        return {};
    return text + ": IPv6 is not supported; give an IPv4 address to listen on, e.g. 127.0.0.1 or 0.0.0.0 (all)";
}

// Lines from people at the terminal (see sim/Console.h).
void console(tarvo::sim::Simulator& sim)
{
    std::string line;
    // The end of standard input ends this thread without asking for a stop, so the program goes on
    // serving when its input is closed or empty.
    while (std::getline(std::cin, line)) {
        tarvo::sim::ConsoleAnswer answer = tarvo::sim::consoleLine(sim, line);
        if (!answer.text.empty())
            say(answer.text);
        if (answer.quit) {
            // Wakes main in waitForStop(), so quit takes the same way out as a signal.
            tarvo::sim::requestStop();
            return;
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    CLI::App app{"tarvo-sim: answers the remote-access plugin protocol with simulated datarefs"};
    app.set_version_flag("--version", "tarvo-sim " TARVO_VERSION_STRING, "print the version and exit");
    tarvo::sim::Options options;
    // Set before the options are declared, because capture_default_str() takes the values for the
    // help text at that moment.
    options.port = 22610;
    options.channel = "tarvo";
    bool noChannel = false, noTcp = false;
    app.add_option("--port", options.port, "TCP port (0: any free port)")
        ->check(portText, "")
        ->capture_default_str();
    app.add_option("--bind", options.bindAddress, "IPv4 address to listen on")
        ->check(ipv4Text, "")
        ->capture_default_str();
    app.add_option("--channel", options.channel, "local channel name")->capture_default_str();
    app.add_flag("--no-channel", noChannel, "do not serve the local channel");
    app.add_flag("--no-tcp", noTcp, "do not serve TCP");
    app.add_option("--catalog", options.catalogFile, "serve the datarefs of this DataRefs.txt instead")->type_name("FILE");
    app.add_option("--datarefs", options.datarefsFile, "JSON datarefs laid over the catalogue's")->type_name("FILE");
    app.add_option("--situations", options.situationsDir, "directory where clients may save situations")
        ->check(CLI::ExistingDirectory);
    app.add_flag("--verbose", options.verbose, "log every request");
    // The option is read in MiB and shifted back after parsing: the default of 256u << 20 bytes
    // shows as 256.
    std::size_t budgetMiB = options.memoryBudget >> 20;
    app.add_option("--memory-budget", budgetMiB, "MiB shared by all clients' requests and answers")
        ->type_name("MIB")
        ->check(CLI::Range(std::size_t(1), std::size_t(1) << 20).description(""))
        ->capture_default_str();
    double idleSeconds = 0;
    // The upper bound keeps the later conversion within int: 2e6 seconds are 2,000,000,000 ms,
    // below 2,147,483,647.
    app.add_option("--idle-timeout", idleSeconds, "end a connection silent this long (default: never)")
        ->type_name("SECONDS")
        ->check(CLI::Range(0.0, 2e6).description(""));
    auto* replay = app.add_option("--replay", options.replayFile,
                                  "serve the datarefs recorded in FILE (by tarvo record) as time runs")
                       ->type_name("FILE");
    app.add_flag("--loop", options.replayLoop, "start the replay again after its last row")->needs(replay);
    app.add_option("--speed", options.replaySpeed, "replay X recorded seconds per second (default 1)")
        ->type_name("X")
        ->needs(replay);
    bool list = false, json = false;
    app.add_flag("--list", list, "print every dataref it would serve (type, size, writability) and exit");
    app.add_flag("--json", json, "with --list: as JSON");
    app.footer("\nLines on standard input: press CODE | get NAME [INDEX] | set NAME VALUE [INDEX] |\n"
               "  stall (read, never answer) | resume | drop (end every client) | quit\n"
               "\nExit codes:\n"
               "  0  stopped: quit, SIGINT or SIGTERM (on Windows Ctrl-C, Ctrl-Break or the console\n"
               "     closing)\n"
               "  1  could not start: a bad dataref file, a port or channel taken\n"
               "  2  usage error: a bad command line\n");
    try {
        app.parse(argc, argv);
        // Depends on two options together, so it waits until both are parsed. Throwing a
        // ValidationError inside the try gives it the same message form and exit code as CLI11's
        // own errors.
        if (!noChannel && options.channel.empty())
            throw CLI::ValidationError("--channel", "the channel name must not be empty; --no-channel serves TCP only");
        std::error_code ec;
        // With ec given, a missing file does not throw and counts as no folder. It is then
        // reported by start() with exit code 1, not as a usage error.
        if (!options.replayFile.empty() && std::filesystem::is_directory(options.replayFile, ec))
            throw CLI::ValidationError("--replay", options.replayFile + " is a folder; give a file written by tarvo record");
    } catch (const CLI::ParseError& e) {
        // --help and --version also arrive here as exceptions; exit() prints their text and
        // returns 0, which stays 0 while every other code becomes 2.
        app.failure_message([](const CLI::App*, const CLI::Error& error) {
            return std::string("tarvo-sim: ") + error.what() + "\nRun with --help for more information.\n";
        });
        // CLI11's own codes (105, 109, ...) say nothing to a script.
        return app.exit(e) == 0 ? 0 : 2;
    }
    // Listing comes before the situations folder, the signal setup and the endpoints, so it leaves
    // nothing behind and works while another instance holds the port.
    if (list) {
        try {
            std::vector<tarvo::sim::DatarefDefinition> all = tarvo::sim::loadDatarefs(options)->snapshot();
            std::cout << (json ? tarvo::sim::listJson(all) : tarvo::sim::listText(all)) << std::flush;
            return 0;
        } catch (const std::exception& e) {
            std::cerr << "tarvo-sim: " << e.what() << std::endl;
            return 1;
        }
    }
    options.memoryBudget = budgetMiB << 20;
    // Adding 0.5 rounds to the nearest millisecond. An idle time of 0.0004 s gives 0.9 and so 0,
    // which would mean never; the next check makes it 1.
    options.idleTimeoutMs = static_cast<int>(idleSeconds * 1000 + 0.5);
    if (idleSeconds > 0 && options.idleTimeoutMs == 0)
        options.idleTimeoutMs = 1;
    // An empty name is how Options says that no local channel is wanted, which is why an empty
    // --channel was refused above.
    if (noChannel)
        options.channel.clear();
    options.tcp = !noTcp;
    options.log = say;
    // Remembered because situationsDir is filled in next, and only a folder made here may be
    // removed at the end.
    bool ownSituations = options.situationsDir.empty();
    if (ownSituations)
        options.situationsDir = ownSituationsFolder();

    // Must precede sim.start() and the console thread, which are where threads begin.
    tarvo::sim::prepareStop();
    allowManyClients();

    tarvo::sim::Simulator sim;
    try {
        sim.start(options);
    } catch (const std::exception& e) {
        std::cerr << "tarvo-sim: " << e.what() << std::endl;
        return 1;
    }
    say("serving " + sim.endpoints() +
        (options.situationsDir.empty() ? "" : "; situations are saved in " + options.situationsDir));

    // Detached because a blocked read of standard input cannot be joined. The reference to sim
    // stays valid, since main leaves through _Exit without destroying it.
    std::thread(console, std::ref(sim)).detach();
    say("stopping on " + tarvo::sim::waitForStop());
    sim.stop();
    if (ownSituations && !options.situationsDir.empty()) {
        // Kept when something was saved there.
        std::error_code ec;
        // remove() deletes a directory only when it is empty; otherwise it sets ec and leaves the
        // folder alone.
        std::filesystem::remove(options.situationsDir, ec);
    }
    // _Exit flushes no streams, so buffered output has to go out here.
    std::cout.flush();
    // The console thread may sit in a read of stdin; do not wait for it.
    std::_Exit(0);
}
