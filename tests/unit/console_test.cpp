// The programs at a console of Windows: the prompt shown once, the typed text
// behind a run that ends at the prompt thrown away, so that the next program
// reading the console gets none of it. The programs run as children on the
// console of this test, which types at it by writing its input records and
// reads what it shows from its screen buffer.
#include <io.h>
#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run/messages.h"
#include "testutil.h"
#include "winprocess.h"

namespace {

// The console's input or screen.
HANDLE console(const wchar_t* name) {
    return CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       &inheritable, OPEN_EXISTING, 0, nullptr);
}

// Why a test skips where it finds no console: wine gives a program one only
// when it is started on a terminal (tests/unit/inconsole.sh makes one).
const char noconsole[] = "no console: wine gives a program one only on a terminal";

struct consoletest : testing::Test {
    HANDLE in = console(L"CONIN$");
    HANDLE out = console(L"CONOUT$");
    DWORD mode = 0;

    std::filesystem::path folder = tempname(); // the runs' working folder
    std::filesystem::path back = std::filesystem::current_path();

    void SetUp() override {
        if (in == INVALID_HANDLE_VALUE || GetConsoleMode(in, &mode) == 0) {
            GTEST_SKIP() << noconsole;
        }
        FlushConsoleInputBuffer(in);
        clearscreen();
        std::filesystem::create_directory(folder);
        std::filesystem::current_path(folder);
    }

    void TearDown() override {
        if (in != INVALID_HANDLE_VALUE && mode != 0) {
            SetConsoleMode(in, mode);
        }
        std::error_code ec;
        std::filesystem::current_path(back, ec);
        std::filesystem::remove_all(folder, ec);
    }

    ~consoletest() override {
        CloseHandle(in);
        CloseHandle(out);
    }

    consoletest() = default;
    consoletest(const consoletest&) = delete;
    consoletest& operator=(const consoletest&) = delete;

    // Types keys at the console: each character pressed and let go; CR is the
    // Enter key, and a character below 32 other than CR is Ctrl with its letter.
    void type(const std::wstring& keys) const {
        std::vector<INPUT_RECORD> records;
        for (const wchar_t c : keys) {
            INPUT_RECORD r{};
            r.EventType = KEY_EVENT;
            KEY_EVENT_RECORD& k = r.Event.KeyEvent;
            k.wRepeatCount = 1;
            k.uChar.UnicodeChar = c;
            if (c == L'\r') {
                k.wVirtualKeyCode = VK_RETURN;
            } else if (c < 32) {
                k.wVirtualKeyCode = static_cast<WORD>('A' + c - 1);
                k.dwControlKeyState = LEFT_CTRL_PRESSED;
            } else {
                k.wVirtualKeyCode = static_cast<WORD>(VkKeyScanW(c) & 0xFF);
            }
            k.bKeyDown = TRUE;
            records.push_back(r);
            k.bKeyDown = FALSE;
            records.push_back(r);
        }
        DWORD done = 0;
        ASSERT_NE(WriteConsoleInputW(in, records.data(), static_cast<DWORD>(records.size()), &done),
                  0);
        ASSERT_EQ(done, records.size());
    }

    // Blanks the screen and puts the cursor at its top left.
    void clearscreen() const {
        CONSOLE_SCREEN_BUFFER_INFO info{};
        ASSERT_NE(GetConsoleScreenBufferInfo(out, &info), 0);
        DWORD done = 0;
        const DWORD cells = static_cast<DWORD>(info.dwSize.X) * static_cast<DWORD>(info.dwSize.Y);
        FillConsoleOutputCharacterW(out, L' ', cells, COORD{0, 0}, &done);
        SetConsoleCursorPosition(out, COORD{0, 0});
    }

    // The lines the screen shows down to the cursor's, each without the
    // blanks at its end and with a line end.
    std::string screen() const {
        CONSOLE_SCREEN_BUFFER_INFO info{};
        GetConsoleScreenBufferInfo(out, &info);
        std::string shown;
        for (SHORT y = 0; y < info.dwCursorPosition.Y; y++) {
            std::wstring row(static_cast<std::size_t>(info.dwSize.X), L' ');
            DWORD got = 0;
            ReadConsoleOutputCharacterW(out, row.data(), static_cast<DWORD>(row.size()),
                                        COORD{0, y}, &got);
            row.resize(row.find_last_not_of(L' ') + 1);
            shown += std::string(row.begin(), row.end()) + "\n";
        }
        return shown;
    }

    // What a program reading the console after a run gets of what was typed
    // before it ended: the lines read up to a marker typed now, which is
    // read too, so that nothing is left for the next test.
    std::string leftbehind() const {
        type(L"marker\r");
        SetConsoleMode(in, ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT);
        std::string left;
        for (int n = 0; n < 100; n++) {
            wchar_t buf[256] = {};
            DWORD got = 0;
            // Whatever is left, the marker's keys are there to be read:
            // a console that holds none is a marker gone astray.
            if (WaitForSingleObject(in, 10000) != WAIT_OBJECT_0 ||
                ReadConsoleW(in, buf, 255, &got, nullptr) == 0) {
                ADD_FAILURE() << "the marker typed after the run was not read";
                break;
            }
            const std::string line(buf, buf + got);
            const std::string marker = "marker\r\n";
            if (line.size() >= marker.size() &&
                line.compare(line.size() - marker.size(), marker.size(), marker) == 0) {
                left += line.substr(0, line.size() - marker.size());
                break;
            }
            left += line;
        }
        return left;
    }

    // Starts the program of this build with the arguments, standard input on
    // the console, standard output on stdoutto (the console, or a file) and
    // standard error on the console; its process, or null.
    HANDLE start(const wchar_t* program, const std::wstring& args, HANDLE stdoutto) const {
        return startprogram(program, args, in, stdoutto, out);
    }

    // Waits for a process that start started to end; as waitprogram.
    static long wait(HANDLE process) {
        return waitprogram(process);
    }

    // Runs the program as start does, to its end; its exit status, or -1 when
    // it cannot be started or does not end in 60 s.
    long run(const wchar_t* program, const std::wstring& args, HANDLE stdoutto) const {
        HANDLE process = start(program, args, stdoutto);
        return process == nullptr ? -1 : wait(process);
    }

    // Waits until the screen shows text; false after 20 s.
    bool waitfor(const std::string& text) const {
        for (int n = 0; n < 1000; n++) {
            if (screen().find(text) != std::string::npos) {
                return true;
            }
            Sleep(20);
        }
        return false;
    }
};

// The dialogue of a short password and then the end of the input (Ctrl-Z at
// the start of a line), as a console shows it.
std::string shortthenend() {
    return std::string(msg_prompt) + "\n" + msg_insecure1 + "\n" + msg_insecure2 + "\n" +
           msg_insecure3 + "\n" + msg_prompt + "\n" + msg_nopassword + "\n";
}

// Guards against the copy of the dialogue to the console going out also when
// standard output is the console itself, which shows every line twice, and
// against no copy when standard output is a file: the console shows each
// line once either way.
TEST_F(consoletest, TheDialogueShowsOnceOnTheConsole) {
    namedfile src(L"console-src.bin", "2,24,9,");
    for (bool tofile : {false, true}) {
        SCOPED_TRACE(tofile ? "stdout a file" : "stdout the console");
        clearscreen();
        type(L"short\r\x1a\r");
        HANDLE file = tofile ? CreateFileW(L"console-out.txt", GENERIC_WRITE, FILE_SHARE_READ,
                                           &inheritable, CREATE_ALWAYS, 0, nullptr)
                             : out;
        EXPECT_EQ(run(L"decrypt", L"console-src.bin console-dst.bin", file), 1);
        EXPECT_EQ(screen(), shortthenend());
        EXPECT_EQ(leftbehind(), "");
        if (tofile) {
            CloseHandle(file);
            EXPECT_EQ(readall(L"console-out.txt"), shortthenend());
        }
    }
}

// Guards against leaving what was typed behind a password for the next
// program that reads the console, as cmd's set /p right after the run would:
// the rest of the line and the lines typed ahead, when the run ends at the
// prompt.
TEST_F(consoletest, WhatIsTypedBehindIsThrownAwayWhenTheRunEndsAtThePrompt) {
    namedfile src(L"console-src.bin", "2,24,9,");
    struct endcase {
        const char* name;
        std::wstring keys;
        const char* message;
    };
    const endcase cases[] = {
        {.name = "password too long",
         .keys = std::wstring(101, L'x') + L"rest of the line\rdir\r",
         .message = msg_toolong},
        {.name = "end of input", .keys = L"\x1arest of the line\rdir\r", .message = msg_nopassword},
    };
    for (const endcase& c : cases) {
        SCOPED_TRACE(c.name);
        clearscreen();
        type(c.keys);
        EXPECT_EQ(run(L"decrypt", L"console-src.bin console-dst.bin", out), 1);
        EXPECT_EQ(screen(), std::string(msg_prompt) + "\n" + c.message + "\n");
        EXPECT_EQ(leftbehind(), "");
    }
}

// This test's answer to Ctrl-C and Ctrl-Break, which reach every program on
// the console: the test goes on.
BOOL WINAPI carryon(DWORD event) {
    (void)event;
    return TRUE;
}

// Guards against a Ctrl-C at the prompt that leaves the console's echo off
// for the programs after the run. Ctrl-Break, which the same handler answers,
// cannot be sent under wine (GenerateConsoleCtrlEvent refuses it); nor can
// what the handler throws away be shown there: the read that the event
// breaks off takes the next key typed at the console, even once the run has
// ended, and a key typed before the event is handed to it with the rest of
// its line kept for the next read.
TEST_F(consoletest, CtrlCAtThePromptRestoresTheConsole) {
    namedfile src(L"console-src.bin", "2,24,9,");
    ASSERT_NE(SetConsoleCtrlHandler(carryon, TRUE), 0);
    HANDLE process = start(L"decrypt", L"console-src.bin console-dst.bin", out);
    ASSERT_NE(process, nullptr);
    EXPECT_TRUE(waitfor(msg_prompt + 1));
    if (GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) == 0) {
        ADD_FAILURE() << "Ctrl-C was not sent, Win32 error " << GetLastError();
        TerminateProcess(process, 1);
    }
    // STATUS_CONTROL_C_EXIT on Windows, 0 under wine.
    EXPECT_NE(wait(process), -1) << "the run did not end";
    DWORD after = 0;
    GetConsoleMode(in, &after);
    EXPECT_EQ(after, mode) << "the console's mode is not the one before the run";
    SetConsoleCtrlHandler(carryon, FALSE);
}

} // namespace
