// Runs the built programs as real processes, in a scratch folder of their own,
// and gathers everything they leave: standard output and error, exit status.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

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

// The argument vector that execv takes for prog with args: pointers into the
// strings given, which must outlive it, closed by a null pointer.
std::vector<char*> execargs(const std::string& prog, const std::vector<std::string>& args);

// Runs prog with args in the folder cwd, feeding input to its standard input.
// Throws std::system_error, with the system's text, when the run cannot be
// started or followed (a pipe, fork, a step of the child before the program
// runs, waitpid); the child is then killed and reaped.
runresult runprog(const std::string& prog, const std::vector<std::string>& args,
                  const std::string& input, const std::string& cwd,
                  stdinmode mode = stdinmode::piped);

// Finer control of a run, for tests of odd buffering, signals and huge outputs.
struct runopts {
    stdinmode mode = stdinmode::piped;
    bool outnull = false;     // standard output on /dev/null (out stays empty)
    std::size_t inchunk = 0;  // bytes per write to standard input (0: what the pipe takes)
    std::size_t outchunk = 0; // bytes per read of standard output (0: 64 KiB)
    int outpipe = 0;          // capacity of the standard output pipe (0: the system's)
    std::string when;         // text on standard output that calls act, once
    std::function<void(pid_t)> act;
    bool holdinput = false; // standard input is sent only once `when` has appeared
    int asuser = -1;        // run the program as this user and group id, with no other groups
};

// Runs prog as above, with the given options.
runresult runprog(const std::string& prog, const std::vector<std::string>& args,
                  const std::string& input, const std::string& cwd, const runopts& opts);

// In a child after fork: takes the user and group id user, with no other
// groups, as a run of the programs as another user does. Only calls that are
// safe after a fork; false when one of them fails.
bool becomeuser(int user);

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
    // Sets the file name, made empty first where there is none, to size
    // bytes: what it gains is a hole that takes no room on the disk. The size
    // is taken whole, past 2 GiB too, however wide the test program's own
    // file offsets are.
    void sparse(const std::string& name, long long size) const;
};

// Encrypts src with the built encrypt, the given standard input answering its
// dialogue, and returns the file it wrote; throws when the run fails.
std::string encryptrun(const std::string& src, const std::string& input);

// The paths of the programs under test: those in the environment variables
// PAGECRYPT_ENCRYPT and PAGECRYPT_DECRYPT when they are set and not empty
// (full paths, since each run starts in a scratch folder; a wrapper script
// will do), else the programs of this build.
std::string encryptbin();
std::string decryptbin();

// A copy of the program prog in the folder dir, under the given name, with
// everything its start runs, for a run as another user: such a run then needs
// nothing of the checkout, whose folders that user may not enter (a private
// parent folder, as root's home is). Where prog is a program of this build
// started through an emulator, the copy is a wrapper of its own that starts a
// copy of the program through a copy of the emulator's script, all of them in
// dir. Everything copied may be read and run by every user. Returns the
// copy's path.
std::string reachablecopy(const std::string& prog, const std::string& dir, const std::string& name);

// The programs of this build, whatever the environment names.
std::string builtencryptbin();
std::string builtdecryptbin();

// Whether the programs under test are the Windows programs, run under wine by
// the wrappers that PAGECRYPT_ENCRYPT and PAGECRYPT_DECRYPT name: the
// environment variable PAGECRYPT_WINDOWS is 1. Tests that need what Windows
// lacks (pseudo-terminals, named pipes, /dev/full, /proc, file size limits,
// links and file modes set by POSIX calls) skip themselves then, and where
// Windows reports a failure with another system text, the test expects it.
bool windowsprograms();

// Whether the programs of this build, and the tests themselves, run under
// qemu-user (a cross build for Linux on ARM). qemu starts threads of its own
// for the program it runs and cannot start a program of its target from
// within one; tests that need either skip themselves or take another way
// there.
bool qemuprograms();
