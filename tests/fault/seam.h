// Helpers of the tests that run the programs with the library failshim in
// front of the C library, which makes a chosen call of the system fail.
#pragma once

#include <cstdlib>
#include <string>

#include "fault.h"
#include "run.h"

// Why the library cannot be loaded into the runs of the programs here, or ""
// when it can.
inline std::string noshim() {
    if (windowsprograms()) {
        return "the Windows programs do not load a library of Linux";
    }
    if (qemuprograms()) {
        return "the programs run under qemu-user, whose own process would load the library, "
               "built for this machine and not for the programs";
    }
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return "the programs are built with a sanitizer, whose run-time library must be loaded "
           "before any other";
#else
    return "";
#endif
}

// The library in front of the C library for the runs started while this
// lives, with the failure that the variable var asks for.
struct failing {
    const char* var;
    failing(const char* name, const std::string& value) : var(name) {
        setenv("LD_PRELOAD", FAILSHIM, 1);
        setenv(var, value.c_str(), 1);
    }
    ~failing() {
        unsetenv(var);
        unsetenv("LD_PRELOAD");
    }
    failing(const failing&) = delete;
    failing& operator=(const failing&) = delete;
};

// Whether the file name in the scratch folder holds an encrypted file of want:
// decrypt restores it under faultpw.
inline bool decryptsto(const scratch& s, const std::string& name, const std::string& want) {
    return decryptsto(s, name, want, faultpw + "\n");
}
