// Runs the built programs as real processes, in a scratch folder of their own,
// and gathers everything they leave: standard output and error, exit status.
#pragma once

#include <string>
#include <vector>

// What a finished run left behind.
struct runresult {
    std::string out;
    std::string err;
    int status; // the exit status, or minus the number of the signal that ended it
};

// How standard input is given to the program.
enum class stdinmode {
    piped,  // the given bytes through a pipe, then its end
    closed, // no standard input at all (descriptor 0 closed)
};

// Runs prog with args in the folder cwd, feeding input to its standard input.
runresult runprog(const std::string& prog, const std::vector<std::string>& args,
                  const std::string& input, const std::string& cwd,
                  stdinmode mode = stdinmode::piped);

// A scratch folder made for one test and removed with everything in it after.
struct scratch {
    std::string dir;
    scratch();
    ~scratch();
    scratch(const scratch&) = delete;
    scratch& operator=(const scratch&) = delete;

    std::string path(const std::string& name) const;
    void put(const std::string& name, const std::string& bytes) const;
    std::string get(const std::string& name) const;
    bool exists(const std::string& name) const;
};

// The paths of the programs under test.
std::string encryptbin();
std::string decryptbin();
