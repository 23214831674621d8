// Tables of end-to-end cases: the files before a run, its arguments and
// standard input, and everything expected after it.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "run.h"

// A file expected after the run, with its exact bytes, or expected absent.
struct fileafter {
    std::string name;
    std::optional<std::string> bytes;
};

// One run and all that it must leave. Tables name every field, in this order:
// {.name = ..., .files = ..., .args = ..., .input = ..., .out = ..., .err = ...,
//  .status = ..., .after = ...}.
struct clicase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files; // put before the run
    std::vector<std::string> args;
    std::string input;            // standard input
    std::string out;              // standard output, whole
    std::string err;              // standard error, whole
    int status;                   // as runresult gives it
    std::vector<fileafter> after; // files checked after the run
};

// Checks the files that a run left in the scratch folder s against after.
inline void expectafter(const scratch& s, const std::vector<fileafter>& after) {
    for (const fileafter& f : after) {
        if (f.bytes) {
            ASSERT_TRUE(s.exists(f.name)) << f.name;
            EXPECT_TRUE(s.get(f.name) == *f.bytes) << f.name << " differs";
        } else {
            EXPECT_FALSE(s.exists(f.name)) << f.name << " should not exist";
        }
    }
}

// Runs one case in a fresh scratch folder and checks all that it left.
inline void checkcase(const std::string& prog, const clicase& c) {
    SCOPED_TRACE(c.name);
    scratch s;
    for (const auto& [name, bytes] : c.files) {
        s.put(name, bytes);
    }
    runresult r = runprog(prog, c.args, c.input, s.dir);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
    expectafter(s, c.after);
}
