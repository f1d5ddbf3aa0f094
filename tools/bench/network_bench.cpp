// Downloads on a bad network, side by side in one run: HttpGet and the
// checksum over a clean link, a link that drops every few MB and a link that
// stalls once, next to a raw WinHTTP loop; and the real setup program closed
// during a stall next to one closed while idle. Prints "key value" lines for
// tools/bench/network-bench. Pauses between attempts are set to zero through
// the seam; the stall meets a receive time-out shortened through it.
//
// In its resume mode, for tools/bench/resume-bench: a package downloaded by
// two runs of the real setup program in update mode, the first closed at
// 70%, with the partial package it keeps and with that deleted between the
// runs (what a setup that keeps nothing pays). Prints "kept|discarded <first
// run's bytes sent> <second run's> <bytes on disk after the first> <ok>".
//
//   network_bench.exe <port> <folder> <bytes> <drop every> <rounds> <setup exe>
//   network_bench.exe resume <port> <sha256> <package path> <package bytes> <rounds>
//                     <setup exe>
#include "feed/attempt_rule.h"
#include "feed/http_get.h"
#include "feed/verify.h"
#include "feed/winhttp_calls.h"
#include "install/locations.h"
#include "shell/app_state.h"
#include "tools/bench/raw_parts.h"

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace {

std::wstring g_base;

DWORD NoPause(DWORD) {
    return 0;
}

// A small text from the bench server ("/stats" and "/reset").
std::string Fetch(const std::wstring& path) {
    HttpTransfer transfer;
    HttpGet(g_base + path, transfer, false);
    return std::string(transfer.body.begin(), transfer.body.end());
}

// Body bytes the server sent since the last reset.
double BytesSent() {
    return std::stod(Fetch(L"/stats"));
}

// Time to a verified package: the download and its checksum.
bool VerifiedDownload(const std::wstring& path, const std::wstring& target, double& seconds) {
    const auto start = std::chrono::steady_clock::now();
    HttpTransfer transfer;
    transfer.toFile = true;
    transfer.filePath = target;
    std::wstring digest;
    std::wstring error;
    const bool ok = HttpGet(g_base + path, transfer, true) && VerifySha256(target, digest, error);
    seconds = Seconds(start);
    return ok;
}

struct WindowSearch {
    DWORD process;
    HWND window;
};

HWND FindSetupWindow(DWORD process) {
    WindowSearch search{process, nullptr};
    for (int tries = 0; tries < 400 && search.window == nullptr; ++tries) {
        EnumWindows(
            [](HWND window, LPARAM parameter) -> BOOL {
                auto* found = reinterpret_cast<WindowSearch*>(parameter);
                DWORD owner = 0;
                GetWindowThreadProcessId(window, &owner);
                wchar_t name[32] = {};
                GetClassNameW(window, name, 32);
                if (owner == found->process && IsWindowVisible(window) &&
                    std::wstring(name) == L"MovoraSetup") {
                    found->window = window;
                    return FALSE;
                }
                return TRUE;
            },
            reinterpret_cast<LPARAM>(&search));
        Sleep(50);
    }
    return search.window;
}

// Starts the setup program with arguments; false when it cannot be started.
bool StartSetup(const std::wstring& setup, const std::wstring& arguments,
                PROCESS_INFORMATION& info) {
    std::wstring command = L"\"" + setup + L"\" " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &info)) {
        return false;
    }
    CloseHandle(info.hThread);
    return true;
}

// Starts the setup program with arguments, waits until the server has seen
// requests requests from it and a moment more, closes its window as the
// system's close does, and returns the seconds from the close to the end of
// the process (-1 when something failed).
double CloseToExit(const std::wstring& setup, const std::wstring& arguments, double requests) {
    Fetch(L"/reset");
    PROCESS_INFORMATION info{};
    if (!StartSetup(setup, arguments, info)) {
        return -1;
    }
    double seconds = -1;
    HWND window = FindSetupWindow(info.dwProcessId);
    for (int tries = 0; tries < 400; ++tries) {
        const std::string stats = Fetch(L"/stats");
        if (std::stod(stats.substr(stats.find(' ') + 1)) >= requests) {
            break;
        }
        Sleep(50);
    }
    Sleep(1500);
    if (window != nullptr) {
        const auto start = std::chrono::steady_clock::now();
        PostMessageW(window, WM_CLOSE, 0, 0);
        if (WaitForSingleObject(info.hProcess, 120000) == WAIT_OBJECT_0) {
            seconds = Seconds(start);
        }
    }
    TerminateProcess(info.hProcess, 1);
    CloseHandle(info.hProcess);
    return seconds;
}

std::uint64_t FileBytes(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
        return 0;
    }
    return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// One run of the setup program in update mode towards the list at listUrl,
// naming version; with closeAt, its window is closed once the package file
// holds that many bytes. True when it ended as it should (0 when left to
// finish).
bool UpdateRun(const std::wstring& setup, const std::wstring& listUrl, const std::wstring& version,
               std::uint64_t closeAt) {
    PROCESS_INFORMATION info{};
    if (!StartSetup(setup, L"--update --feed " + listUrl, info)) {
        return false;
    }
    bool ok = true;
    if (closeAt != 0) {
        const HWND window = FindSetupWindow(info.dwProcessId);
        const std::wstring package = GetPackageFilePath(version);
        const ULONGLONG deadline = GetTickCount64() + 300000;
        while (FileBytes(package) < closeAt && GetTickCount64() < deadline) {
            Sleep(5);
        }
        ok = window != nullptr && PostMessageW(window, WM_CLOSE, 0, 0);
    }
    DWORD code = 1;
    ok = ok && WaitForSingleObject(info.hProcess, 600000) == WAIT_OBJECT_0 &&
         GetExitCodeProcess(info.hProcess, &code) && (closeAt != 0 || code == 0);
    TerminateProcess(info.hProcess, 1);
    CloseHandle(info.hProcess);
    return ok;
}

// Each pair of runs installs a version newer than the last, so that update
// mode does not find it installed already.
int ResumeRounds(const std::wstring& sha256, const std::wstring& packagePath, std::uint64_t size,
                 int rounds, const std::wstring& setup) {
    for (int round = 0; round < rounds; ++round) {
        for (int turn = 0; turn < 2; ++turn) {
            const bool keep = (round + turn) % 2 == 0;
            const std::wstring version = L"9.9." + std::to_wstring(round * 2 + turn + 1);
            const std::wstring listUrl =
                g_base + L"/listsha/" + sha256 + L"/" + version + packagePath;
            const std::wstring package = GetPackageFilePath(version);
            Fetch(L"/reset");
            bool ok = UpdateRun(setup, listUrl, version, size * 7 / 10);
            const double first = BytesSent();
            const std::uint64_t held = FileBytes(package);
            if (!keep) {
                DeleteFileW(package.c_str());
                DeleteFileW((package + L".resume").c_str());
            }
            Fetch(L"/reset");
            ok = UpdateRun(setup, listUrl, version, 0) && ok;
            std::printf("%s %.0f %.0f %llu %d\n", keep ? "kept" : "discarded", first, BytesSent(),
                        static_cast<unsigned long long>(held), ok ? 1 : 0);
            std::fflush(stdout);
        }
    }
    return 0;
}

// Where the completions of a transfer come from, counted through the
// WinHTTP seam: within a call on the worker's thread, or on WinHTTP's own
// thread (a query that finds WinHTTP's buffer empty always goes there).
struct HandOvers {
    WINHTTP_STATUS_CALLBACK forward = nullptr;
    DWORD worker = 0;
    long long queries = 0;
    long long queriesHandedOver = 0;
    long long reads = 0;
    long long readsHandedOver = 0;
    long long emptyQueries = 0; // announced 0 bytes: the end
} g_handOvers;

// The bound calls, which the counting ones hand on to.
WinHttpCalls g_bound;

void CALLBACK CountingStatus(HINTERNET handle, DWORD_PTR context, DWORD status, void* info,
                             DWORD length) {
    const bool elsewhere = GetCurrentThreadId() != g_handOvers.worker;
    if (status == WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE) {
        ++g_handOvers.queries;
        g_handOvers.queriesHandedOver += elsewhere ? 1 : 0;
        g_handOvers.emptyQueries += *static_cast<DWORD*>(info) == 0 ? 1 : 0;
    } else if (status == WINHTTP_CALLBACK_STATUS_READ_COMPLETE) {
        ++g_handOvers.reads;
        g_handOvers.readsHandedOver += elsewhere ? 1 : 0;
    }
    g_handOvers.forward(handle, context, status, info, length);
}

WINHTTP_STATUS_CALLBACK WINAPI CountingSetStatusCallback(HINTERNET handle,
                                                         WINHTTP_STATUS_CALLBACK callback,
                                                         DWORD flags, DWORD_PTR reserved) {
    g_handOvers.forward = callback;
    g_handOvers.worker = GetCurrentThreadId();
    return g_bound.setStatusCallback(handle, CountingStatus, flags, reserved);
}

// One clean download with its completions counted: "handovers <queries>
// <handed over> <reads> <handed over> <bytes>". Not timed: the count is what
// it measures.
void CountHandOvers(const std::wstring& path, const std::wstring& target) {
    g_bound = *GetWinHttpCalls();
    WinHttpCalls counting = g_bound;
    counting.setStatusCallback = CountingSetStatusCallback;
    g_handOvers = HandOvers{};
    HttpTransfer transfer;
    transfer.toFile = true;
    transfer.filePath = target;
    Fetch(L"/reset");
    ReplaceWinHttpCalls(&counting);
    const bool ok = HttpGet(g_base + path, transfer, true);
    ReplaceWinHttpCalls(nullptr);
    std::printf("handovers %lld %lld %lld %lld %.0f %d\n", g_handOvers.queries,
                g_handOvers.queriesHandedOver, g_handOvers.reads, g_handOvers.readsHandedOver,
                static_cast<double>(transfer.have), ok ? 1 : 0);
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc == 8 && std::wstring(argv[1]) == L"resume") {
        g_base = L"http://127.0.0.1:" + std::wstring(argv[2]);
        return ResumeRounds(argv[3], argv[4], _wtoi64(argv[5]), _wtoi(argv[6]), argv[7]);
    }
    if (argc < 7) {
        std::fprintf(stderr, "usage: network_bench <port> <folder> <bytes> <drop every> <rounds> "
                             "<setup exe>\n");
        return 2;
    }
    const auto port = static_cast<INTERNET_PORT>(_wtoi(argv[1]));
    const std::wstring target = std::wstring(argv[2]) + L"\\bench.bin";
    const std::wstring size = argv[3];
    const std::wstring dropEvery = argv[4];
    const int rounds = _wtoi(argv[5]);
    const std::wstring setup = argv[6];
    g_base = L"http://127.0.0.1:" + std::to_wstring(port);
    g_transferWaits.pause = NoPause;
    g_transferWaits.receiveTimeoutMs = 1000;

    const std::wstring stallAt = std::to_wstring(_wtoi64(size.c_str()) / 2);
    for (int round = 0; round < rounds; ++round) {
        // Rotate the order so no variant always runs on a warm cache.
        for (int turn = 0; turn < 4; ++turn) {
            const int variant = (round + turn) % 4;
            Fetch(L"/reset");
            double seconds = 0;
            bool ok = false;
            const char* name = "";
            switch (variant) {
            case 0:
                name = "clean";
                ok = VerifiedDownload(L"/body/" + size, target, seconds);
                break;
            case 1:
                name = "drops";
                ok = VerifiedDownload(L"/drop/" + size + L"/" + dropEvery, target, seconds);
                break;
            case 2:
                name = "stall";
                ok = VerifiedDownload(L"/stall/" + size + L"/" + stallAt + L"/r" +
                                          std::to_wstring(round),
                                      target, seconds);
                break;
            case 3: {
                name = "raw";
                const auto start = std::chrono::steady_clock::now();
                ok = RawDownload(port, L"/body/" + size, target);
                seconds = Seconds(start);
                break;
            }
            }
            std::printf("%s %.3f %d %.0f\n", name, seconds, ok ? 1 : 0, BytesSent());
            // The clean download again without the checksum, for the raw loop.
            if (variant == 0) {
                Fetch(L"/reset");
                HttpTransfer transfer;
                transfer.toFile = true;
                transfer.filePath = target;
                const auto start = std::chrono::steady_clock::now();
                ok = HttpGet(g_base + L"/body/" + size, transfer, true);
                std::printf("get %.3f %d %.0f\n", Seconds(start), ok ? 1 : 0, BytesSent());
                CountHandOvers(L"/body/" + size, target);
            }
            std::fflush(stdout);
        }
    }
    DeleteFileW(target.c_str());

    // The setup program in update mode, stalled in its package, against one
    // left idle on its ready screen; both wait for their requests first.
    for (int round = 0; round < rounds; ++round) {
        const std::wstring stalled =
            g_base + L"/list/stall/" + size + L"/1000000/c" + std::to_wstring(round);
        std::printf("close_stall %.3f\n", CloseToExit(setup, L"--update --feed " + stalled, 1));
        std::printf("close_idle %.3f\n",
                    CloseToExit(setup, L"--feed " + g_base + L"/list/body/1000", 0));
        std::fflush(stdout);
    }
    return 0;
}
