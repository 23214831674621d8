// Runs the built programs as real processes, in a scratch folder of their own,
// and gathers everything they leave: standard output and error, exit status.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/types.h>

// What a finished run left behind.
struct runresult {
    std::string out;
    std::string err;
    int status; // the exit status, or minus the number of the signal that ended it
};

// The argument vector that execv takes for prog with args: pointers into the
// strings given, which must outlive it, closed by a null pointer.
std::vector<char*> execargs(const std::string& prog, const std::vector<std::string>& args);

// Where a standard stream of a run comes from or goes to.
struct stdstream {
    enum kind {
        pipe,     // a pipe that the runner writes the input into, or reads to its end
        closed,   // none: the program starts with the descriptor closed
        file,     // the file name (in the run's folder, unless the name is absolute)
        terminal, // standard output or error: a pseudo-terminal, read to its end
        asout,    // standard error: the very open file of standard output (2>&1)
    } how = pipe;
    std::string name;
    int flags = 0; // for a file, beside its mode of access: O_TRUNC or O_APPEND
};

// A stream of the kind how, which names no file.
stdstream streamof(stdstream::kind how);

// The file name as a stream: opened for reading as standard input, and for
// writing as standard output or error, made where it is missing (as a shell
// makes it, with the bits 0666 less the umask), with the flags given.
stdstream filestream(const std::string& name, int flags = 0);

// A limit of the system that the program starts under, soft and hard alike.
struct runlimit {
    int resource = -1; // RLIMIT_AS, RLIMIT_NPROC, ...; -1 for none
    rlim_t value = RLIM_INFINITY;
};

// How a run is started and followed: its standard streams, what the child
// does before the program starts, and for tests of odd buffering, signals and
// huge outputs, how its pipes are served.
struct runopts {
    stdstream in;             // standard input: by default the given bytes through a pipe
    stdstream out;            // standard output: by default a pipe, read into out
    stdstream err;            // standard error: by default a pipe, read into err
    int fd3 = -1;             // a descriptor of the test's, given to the program as its 3
    std::size_t inchunk = 0;  // bytes per write to standard input (0: what the pipe takes)
    std::size_t outchunk = 0; // bytes per read of standard output (0: 64 KiB)
    int outpipe = 0;          // capacity of the standard output pipe (0: the system's)
    std::string when;         // text on standard output that calls act, once
    std::function<void(pid_t)> act;
    bool holdinput = false; // standard input is sent only once `when` has appeared (on a pipe)
    int asuser = -1;        // run the program as this user and group id, with no other groups
    std::vector<int> cpus;  // the processors the program is held to (empty: those of the test)
    runlimit limit;         // set in the child, after it has taken the user
    bool traced = false;    // traced by the starting thread (PTRACE_TRACEME): it stops at its exec
};

// Runs prog with args in the folder cwd, feeding input to its standard input.
// Throws std::system_error, with the system's text, when the run cannot be
// started or followed (a pipe, a file of its streams, fork, a step of the
// child before the program runs, waitpid); the child is then killed and reaped.
runresult runprog(const std::string& prog, const std::vector<std::string>& args,
                  const std::string& input, const std::string& cwd, const runopts& opts = {});

// A run started and let go, for a test that acts on the running program
// (traces it, reads what the system shows of it) before it waits for the end.
// Its pipes are served only by finish, so that a program let go for long has
// its standard output and error best on files. A run that is not finished
// when this goes is killed and reaped; a test that reaps the program itself
// sets pid to -1.
struct startedrun {
    pid_t pid = -1;

    // Starts prog as runprog does, to be fed bytes on its standard input, and
    // returns once the program runs.
    startedrun(const std::string& prog, const std::vector<std::string>& args, std::string bytes,
               const std::string& cwd, runopts options);
    startedrun(startedrun&& other) noexcept;
    startedrun(const startedrun&) = delete;
    startedrun& operator=(const startedrun&) = delete;
    startedrun& operator=(startedrun&&) = delete;
    ~startedrun();

    // Feeds the input, gathers the output of the pipes until they close, and
    // waits for the program to end; throws as runprog does.
    runresult finish();

    std::string input;
    runopts opts;
    int in = -1; // the test's ends of the pipes, -1 where there is none
    int out = -1;
    int err = -1;
};

// In a child after fork: takes the user and group id user, with no other
// groups, as a run of the programs as another user does. Only calls that are
// safe after a fork; false when one of them fails.
bool becomeuser(int user);

// A scratch folder made for one test and removed with everything in it after:
// in the system's folder for temporary files, or in the folder parent.
struct scratch {
    std::string dir;
    scratch();
    explicit scratch(const std::string& parent);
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

// The environment variable name for the runs started while this lives: set
// to value, or unset; as it was before afterwards.
struct scopedenv {
    std::string name;
    std::optional<std::string> before;
    scopedenv(std::string var, const std::optional<std::string>& value);
    ~scopedenv();
    scopedenv(const scopedenv&) = delete;
    scopedenv& operator=(const scopedenv&) = delete;
};

// Encrypts src with the built encrypt, the given standard input answering its
// dialogue, and returns the file it wrote; throws when the run fails.
std::string encryptrun(const std::string& src, const std::string& input);

// Whether the file name in the scratch folder s holds an encrypted file of
// want: the decrypt under test, the given standard input answering its
// dialogue, restores it whole (into .check, which is removed again).
bool decryptsto(const scratch& s, const std::string& name, const std::string& want,
                const std::string& input);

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

// The device that takes every byte and holds none, by the name that the
// programs under test know it by: NUL for the Windows programs.
std::string nulldevice();

// Whether the programs of this build, and the tests themselves, run under
// qemu-user (a cross build for Linux on ARM). qemu starts threads of its own
// for the program it runs and cannot start a program of its target from
// within one; tests that need either skip themselves or take another way
// there.
bool qemuprograms();
