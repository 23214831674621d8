// Helpers of the in-process tests of the Windows build that run the programs
// of this build as children: a program started with the standard handles
// given, its end waited for, and files made and read by name.
#pragma once

#include <windows.h>

#include <string>

// Handles that the programs inherit.
inline SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};

// Starts the program of this build (encrypt or decrypt) next to the folder of
// this test program with the arguments and the standard handles in, out and
// err; its process, or null when it cannot be started.
inline HANDLE startprogram(const wchar_t* program, const std::wstring& args, HANDLE in, HANDLE out,
                           HANDLE err) {
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring path(self);
    path.resize(path.find_last_of(L"\\/") + 1);
    path += std::wstring(L"..\\") + program + L"\\" + program + L".exe";
    std::wstring command = L"\"" + path + L"\" " + args;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in;
    si.hStdOutput = out;
    si.hStdError = err;
    PROCESS_INFORMATION pi{};
    if (CreateProcessW(path.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                       &si, &pi) == 0) {
        return nullptr;
    }
    CloseHandle(pi.hThread);
    return pi.hProcess;
}

// Waits for a process that startprogram started to end, at most 60 s; its
// exit status, or -1 when it does not end.
inline long waitprogram(HANDLE process) {
    DWORD status = 0;
    const bool ended = WaitForSingleObject(process, 60000) == WAIT_OBJECT_0;
    if (!ended) {
        TerminateProcess(process, 1);
    }
    GetExitCodeProcess(process, &status);
    CloseHandle(process);
    return ended ? static_cast<long>(status) : -1;
}

// A file of the given bytes in the working folder, named by its path.
struct namedfile {
    std::wstring name;
    namedfile(const wchar_t* n, const std::string& bytes) : name(n) {
        HANDLE h = CreateFileW(n, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        DWORD done = 0;
        WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr);
        CloseHandle(h);
    }
    ~namedfile() {
        DeleteFileW(name.c_str());
    }
    namedfile(const namedfile&) = delete;
    namedfile& operator=(const namedfile&) = delete;
};

// All the bytes of the file called name.
inline std::string readall(const wchar_t* name) {
    HANDLE h = CreateFileW(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    std::string got;
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(h, buf, sizeof buf, &n, nullptr) != 0 && n > 0) {
        got.append(buf, n);
    }
    CloseHandle(h);
    return got;
}
