// The console texts as the README and the manual pages give them to users,
// written out here letter for letter: every other test compares the console
// with the constants of the programs' own table of texts, and so passes a
// text that the programs and that table both have wrong. Each text comes from
// a real run of the program, under the condition that makes it (a second run
// holding dst, a src cut while the run waits, memory or a read that fails),
// with everything else the run shows and leaves.
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cases.h"
#include "run.h"
#include "run/messages.h"
#include "seam.h"

namespace {

const std::string pw = "correct horse battery";
const std::string pwline = pw + "\n";
// Longer than the 24 lines of the page of a 200-byte file.
const std::string longpw = "correct horse battery staple";

// What the run needs besides its files, arguments and standard input.
enum class condition {
    none,
    bigsrc,  // big is a sparse file of 215,811,704 bytes
    heldby,  // another encrypt, of notes.txt into d, waits at its prompt
    cutsrc,  // src, the first argument, is cut once the prompt has shown
    socket,  // sock is a socket, bound and listening
    failshim // the library failshim makes the failure named in the case
};

struct textcase {
    bool encside;
    condition when;
    std::string failure; // for failshim: the variable=value that names the failure
    std::size_t cutto;   // for cutsrc: the size that src is cut to
    bool posixonly;      // Linux names (/dev/...), sockets or the library of Linux
    clicase run;
};

// The texts of the README and the manual pages, each as one real run shows it.
TEST(Texts, TheConsoleTextsAreTheOnesThatTheDocumentsGive) {
    const std::string plain200 = randstring(200, 41);   // one page of 24 x 9
    const std::string plain10k = randstring(10000, 42); // two pages of 80 x 63
    const std::string notes = randstring(25000, 43);    // the manual page's example
    const std::string enc200 = encryptrun(plain200, longpw + "\n");
    const std::string enc10k = encryptrun(plain10k, pwline);
    const std::string notesenc = encryptrun(notes, pwline); // three records of 100 x 84
    const std::string firstpage = plain10k.substr(0, 5040);
    const std::size_t record1 = 8 + 5 + 5040; // "2,80,63," and the first record
    const std::string nul = nulldevice();
    const std::string folder = windowsprograms() ? " : Permission denied\n" : " : Is a directory\n";

    const std::string prompt = "\nPlease enter your password\n";
    std::string accepted = prompt; // the prompt and the 25 lines that follow the password
    for (int n = 0; n < 25; n++) {
        accepted += " \n";
    }
    const std::string nopassword = "No password was given before the end of input - abort\n";
    const std::string size200 = "The input file size is 200\n"
                                "The width and height are (24,9)\n"
                                "The last block is 200 bytes\n";
    const std::string size25000 = "The input file size is 25000\n"
                                  "The width and height are (100,84)\n"
                                  "The last block is 8200 bytes\n";
    // clang-format off
    const textcase cases[] = {
        // Usage, between two empty lines.
        {true, condition::none, "", 0, false,
         {.name = "encrypt: usage", .files = {}, .args = {}, .input = "",
          .out = "\nUsage is: encrypt src dst\n\n", .err = "", .status = 1, .after = {}}},
        {false, condition::none, "", 0, false,
         {.name = "decrypt: usage", .files = {{"a", enc10k}}, .args = {"a"}, .input = "",
          .out = "\nUsage is: decrypt src dst\n\n", .err = "", .status = 1, .after = {{"a", enc10k}}}},
        // A file that cannot be opened: the name, then the system's text on standard error.
        {true, condition::none, "", 0, false,
         {.name = "encrypt: src missing", .files = {}, .args = {"notes.txt", "notes.enc"},
          .input = pwline, .out = "\nnotes.txt", .err = " : No such file or directory\n", .status = 1,
          .after = {{"notes.enc", std::nullopt}}}},
        {true, condition::socket, "", 0, true,
         {.name = "encrypt: src a socket", .files = {}, .args = {"sock", "b"}, .input = pwline,
          .out = "\nsock", .err = " : No such device or address\n", .status = 1,
          .after = {{"b", std::nullopt}}}},
        {false, condition::none, "", 0, false,
         {.name = "decrypt: src a folder", .files = {}, .args = {".", "b"}, .input = pwline,
          .out = "\n.", .err = folder, .status = 1, .after = {{"b", std::nullopt}}}},
        {false, condition::none, "", 0, false,
         {.name = "decrypt: same file", .files = {{"a", enc10k}}, .args = {"a", "./a"}, .input = pwline,
          .out = "Input and output are the same file - abort\n", .err = "", .status = 1,
          .after = {{"a", enc10k}}}},
        {true, condition::heldby, "", 0, false,
         {.name = "encrypt: dst that another run holds", .files = {{"notes.txt", notes}},
          .args = {"notes.txt", "d"}, .input = pwline,
          .out = "The output file is in use by another run - abort\n", .err = "", .status = 1,
          .after = {}}},
        {false, condition::heldby, "", 0, false,
         {.name = "decrypt: src that another run writes", .files = {{"notes.txt", notes}},
          .args = {"d", "x"}, .input = pwline,
          .out = "The input file is being written by another run - abort\n", .err = "", .status = 1,
          .after = {{"x", std::nullopt}}}},
        {true, condition::none, "", 0, false,
         {.name = "encrypt: the null device as src", .files = {}, .args = {nul, "b"}, .input = pwline,
          .out = "The input file is not a regular file - abort\n", .err = "", .status = 1,
          .after = {{"b", std::nullopt}}}},
        {false, condition::none, "", 0, false,
         {.name = "decrypt: the null device as src", .files = {}, .args = {nul, "b"}, .input = pwline,
          .out = "The input file is a device - abort\n", .err = "", .status = 1,
          .after = {{"b", std::nullopt}}}},
        // Standard output is a pipe, and /dev/stdout opens that pipe.
        {true, condition::none, "", 0, true,
         {.name = "encrypt: dst standard output", .files = {{"a", plain200}},
          .args = {"a", "/dev/stdout"}, .input = pwline,
          .out = "", .err = "The console output goes into the output file - abort\n", .status = 1,
          .after = {{"a", plain200}}}},
        {false, condition::none, "", 0, true,
         {.name = "decrypt: src standard output", .files = {}, .args = {"/dev/stdout", "b"},
          .input = pwline,
          .out = "", .err = "The console output goes into the input file - abort\n", .status = 1,
          .after = {{"b", std::nullopt}}}},
        // Standard input is a pipe, and /dev/stdin opens that pipe.
        {false, condition::none, "", 0, true,
         {.name = "decrypt: src standard input", .files = {}, .args = {"/dev/stdin", "b"},
          .input = enc10k,
          .out = "The password would be read from the input file - abort\n", .err = "", .status = 1,
          .after = {{"b", std::nullopt}}}},
        {true, condition::none, "", 0, true,
         {.name = "encrypt: dst standard input", .files = {{"a", plain200}},
          .args = {"a", "/dev/stdin"}, .input = pwline,
          .out = "The password would be read from the output file - abort\n", .err = "",
          .status = 1, .after = {{"a", plain200}}}},
        // The reports on the input, the prompt and the end of input, as the
        // manual page shows them and as the README does.
        {true, condition::none, "", 0, false,
         {.name = "encrypt: the manual page's reports", .files = {{"notes.txt", notes}},
          .args = {"notes.txt", "notes.enc"}, .input = "",
          .out = size25000 + prompt + nopassword, .err = "", .status = 1,
          .after = {{"notes.enc", "2,100,84,"}}}},
        {true, condition::none, "", 0, false,
         {.name = "encrypt: the README's reports", .files = {{"report.pdf", randstring(48211, 44)}},
          .args = {"report.pdf", "report.enc"}, .input = "",
          .out = "The input file size is 48211\n"
                 "The width and height are (100,97)\n"
                 "The last block is 9411 bytes\n" + prompt + nopassword,
          .err = "", .status = 1, .after = {{"report.enc", "2,100,97,"}}}},
        {true, condition::bigsrc, "", 0, false,
         {.name = "encrypt: a short last block", .files = {}, .args = {"big", "b"}, .input = "",
          .out = "The input file size is 215811704\n"
                 "It was necessary to use a short last block\n"
                 "To correct this change the input file size\n"
                 "Otherwise there is a minor security compromise\n"
                 "The width and height are (49,49)\n"
                 "The last block is 220 bytes\n" + prompt + nopassword,
          .err = "", .status = 1, .after = {{"b", "2,49,49,"}}}},
        {true, condition::none, "", 0, false,
         {.name = "encrypt: too small", .files = {{"a", plain200.substr(0, 199)}}, .args = {"a", "b"},
          .input = pwline, .out = "The input file size is 199\nInput file is too small\n", .err = "",
          .status = 1, .after = {{"b", ""}}}},
        // The dialogue.
        {true, condition::none, "", 0, false,
         {.name = "encrypt: an insecure password", .files = {{"a", plain200}}, .args = {"a", "b"},
          .input = "short\n",
          .out = size200 + prompt +
                 "Insecure password, try a longer one.\n"
                 "For security do not use a name or word in any dictionary.\n"
                 "For example use something like \"Rusty old Gondolaz\"\n" + prompt + nopassword,
          .err = "", .status = 1, .after = {{"b", "2,24,9,"}}}},
        {false, condition::none, "", 0, false,
         {.name = "decrypt: password too long", .files = {{"a", enc10k}}, .args = {"a", "b"},
          .input = std::string(101, 'p') + "\n",
          .out = prompt + "Password too long - abort\n", .err = "", .status = 1, .after = {{"b", ""}}}},
        {false, condition::none, "", 0, false,
         {.name = "decrypt: the tail of a password, one block", .files = {{"a", enc200}},
          .args = {"a", "b"}, .input = longpw + "\n",
          .out = accepted + "Warning: tail of password ignored\n" + "\nFinished block number 1\n",
          .err = "", .status = 0, .after = {{"b", plain200}}}},
        // The header and the records.
        {false, condition::none, "", 0, false,
         {.name = "decrypt: two blocks", .files = {{"a", enc10k}}, .args = {"a", "b"}, .input = pwline,
          .out = accepted + "\nFinished block number 1\n" + "\nFinished block number 2\n", .err = "",
          .status = 0, .after = {{"b", plain10k}}}},
        {false, condition::none, "", 0, false,
         {.name = "decrypt: another version", .files = {{"a", "1,24,9,"}}, .args = {"a", "b"},
          .input = pwline, .out = "Input file is version incompatible\n", .err = "", .status = 1,
          .after = {{"b", ""}}}},
        {false, condition::none, "", 0, false,
         {.name = "decrypt: a damaged header", .files = {{"a", "2,1,9,"}}, .args = {"a", "b"},
          .input = pwline, .out = "Input file header is damaged - abort\n", .err = "", .status = 1,
          .after = {{"b", ""}}}},
        {false, condition::none, "", 0, false,
         {.name = "decrypt: cut inside a page", .files = {{"a", enc10k.substr(0, record1 + 100)}},
          .args = {"a", "b"}, .input = pwline,
          .out = accepted + "\nFinished block number 1\n" + "Error: unexpected end of file\n",
          .err = "", .status = 1, .after = {{"b", firstpage}}}},
        {false, condition::none, "", 0, false,
         {.name = "decrypt: a damaged count",
          .files = {{"a", enc10k.substr(0, record1) + "x" + enc10k.substr(record1 + 1)}},
          .args = {"a", "b"}, .input = pwline,
          .out = accepted + "\nFinished block number 1\n" + "Error: damaged block record - abort\n",
          .err = "", .status = 1, .after = {{"b", firstpage}}}},
        // The ends of a run in its block loop. The README and the manual
        // pages name too little memory but give no text for it: this is the
        // programs' own.
        {true, condition::failshim, "PAGECRYPT_FAIL_NEW=1", 0, true,
         {.name = "encrypt: no memory for the blocks", .files = {{"a", plain200}}, .args = {"a", "b"},
          .input = longpw + "\n",
          .out = size200 + accepted + "Warning: tail of password ignored\n" +
                 "Not enough memory for the blocks - abort\n",
          .err = "", .status = 1, .after = {{"b", "2,24,9,"}}}},
        {true, condition::cutsrc, "", 100, false,
         {.name = "encrypt: src cut while the run waits", .files = {{"notes.txt", notes}},
          .args = {"notes.txt", "notes.enc"}, .input = pwline,
          .out = size25000 + accepted, .err = "notes.txt: The input file changed while it was read\n",
          .status = 1, .after = {{"notes.enc", "2,100,84,"}}}},
        {false, condition::cutsrc, "", 9 + 8405, false,
         {.name = "decrypt: src cut while the run waits", .files = {{"notes.enc", notesenc}},
          .args = {"notes.enc", "notes.txt"}, .input = pwline,
          .out = accepted + "\nFinished block number 1\n",
          .err = "notes.enc: The input file changed while it was read\n", .status = 1,
          .after = {{"notes.txt", notes.substr(0, 8400)}}}},
        {true, condition::failshim, "PAGECRYPT_FAIL_READ=3,1", 0, true,
         {.name = "encrypt: src that cannot be read", .files = {{"notes.txt", notes}},
          .args = {"notes.txt", "notes.enc"}, .input = pwline,
          .out = size25000 + accepted, .err = "notes.txt: Input/output error\n", .status = 1,
          .after = {{"notes.enc", "2,100,84,"}}}},
        {false, condition::none, "", 0, true,
         {.name = "decrypt: dst that takes no byte", .files = {{"a", enc10k}}, .args = {"a", "/dev/full"},
          .input = pwline, .out = accepted, .err = "/dev/full: No space left on device\n",
          .status = 255, .after = {}}},
    };
    // clang-format on
    for (const textcase& c : cases) {
        SCOPED_TRACE(c.run.name);
        if (c.posixonly && windowsprograms()) {
            std::cout << c.run.name
                      << ": not run, Windows has no /dev names, sockets by name or Linux "
                         "libraries\n";
            continue;
        }
        std::string why;
        if (c.when == condition::failshim && !(why = noshim()).empty()) {
            std::cout << c.run.name << ": not run, " << why << "\n";
            continue;
        }
        scratch s;
        for (const auto& [name, bytes] : c.run.files) {
            s.put(name, bytes);
        }
        const std::string prog = c.encside ? encryptbin() : decryptbin();
        const auto runit = [&] { return runprog(prog, c.run.args, c.run.input, s.dir); };
        runresult r{};
        runopts o;
        // The run waits at whatever prompt the program has, so that a wrong
        // prompt fails the case instead of holding it for ever.
        o.when = msg_prompt;
        o.holdinput = true;
        switch (c.when) {
        case condition::none:
            r = runit();
            break;
        case condition::bigsrc:
            s.sparse("big", 215811704);
            r = runit();
            break;
        case condition::heldby: {
            o.act = [&](pid_t) { r = runit(); };
            const runresult holder = runprog(encryptbin(), {"notes.txt", "d"}, pwline, s.dir, o);
            EXPECT_EQ(holder.status, 0) << "the run that held d: " << holder.err;
            break;
        }
        case condition::cutsrc:
            o.act = [&](pid_t) { std::filesystem::resize_file(s.path(c.run.args[0]), c.cutto); };
            r = runprog(prog, c.run.args, c.run.input, s.dir, o);
            break;
        case condition::socket: {
            sockaddr_un at{};
            at.sun_family = AF_UNIX;
            const std::string name = s.path("sock");
            if (name.size() >= sizeof at.sun_path) {
                std::cout << c.run.name << ": not run, the scratch folder's name is too long "
                          << "for a socket's\n";
                continue;
            }
            std::memcpy(at.sun_path, name.c_str(), name.size() + 1);
            const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
            ASSERT_EQ(listen(fd, 1), 0);
            r = runit();
            close(fd);
            break;
        }
        case condition::failshim: {
            const std::size_t eq = c.failure.find('=');
            const std::string var = c.failure.substr(0, eq);
            failing f(var.c_str(), c.failure.substr(eq + 1));
            r = runit();
            break;
        }
        }
        EXPECT_EQ(r.out, c.run.out);
        EXPECT_EQ(r.err, c.run.err);
        EXPECT_EQ(r.status, c.run.status);
        expectafter(s, c.run.after);
    }
}

} // namespace
