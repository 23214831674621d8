// What a program's end leaves of its key line: the dialogue reads a password
// from a pipe in a child made by fork, whose key line lies in memory shared
// with the test, and the child then ends as the test says.
#pragma once

#ifndef _WIN32
#include <cstdint>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "key/dialogue.h"
#include "key/keyline.h"

// What the child left behind.
struct keyatend {
    int waitstatus;      // the child's wait status
    std::string witness; // the key line's first 21 bytes, copied before the end
    int left;            // bytes of the key line not wiped at the end
    bool pastwiped;      // a byte behind the key line was wiped too
};

// Builds the key line of "correct horse battery" (24 bytes wide) in a child,
// with standard output and error on the null device, then calls end with that
// descriptor; end must not return. Returns what the child left, or a wait
// status of -1 when the child could not be made.
inline keyatend keylineatend(void (*end)(int nul)) {
    keyatend k{-1, "", 0, false};
    auto* shared = static_cast<std::uint8_t*>(
        mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (shared == MAP_FAILED) {
        return k;
    }
    std::memset(shared, 0xEE, 4096);
    const std::string pw = "correct horse battery\n";
    int in[2];
    if (pipe(in) != 0) {
        munmap(shared, 4096);
        return k;
    }
    bool written = write(in[1], pw.data(), pw.size()) == static_cast<ssize_t>(pw.size());
    close(in[1]);
    if (!written) {
        close(in[0]);
        munmap(shared, 4096);
        return k;
    }
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        int nul = open("/dev/null", O_WRONLY);
        dup2(nul, 1);
        dup2(nul, 2);
        xgetcode(shared, 24);
        std::memcpy(shared + 2048, shared, keylen); // a witness of the key line
        end(nul);
        _exit(99); // not reached
    }
    close(in[0]);
    if (pid > 0 && waitpid(pid, &k.waitstatus, 0) != pid) {
        k.waitstatus = -1;
    }
    k.witness.assign(reinterpret_cast<char*>(shared + 2048), 21);
    for (int i = 0; i < keylen; i++) {
        k.left += shared[i] != 0 ? 1 : 0;
    }
    k.pastwiped = shared[keylen] != 0xEE;
    munmap(shared, 4096);
    return k;
}
#endif
