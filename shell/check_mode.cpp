#include "shell/check_mode.h"

#include "feed/release_list.h"
#include "feed/version_order.h"
#include "install/installed_release.h"
#include "shell/app_state.h"
#include "shell/worker_thread.h"

#include <memory>

DWORD g_checkDeadlineMs = kCheckDeadlineMs;

namespace {

// Written by the check's thread, read once it has ended.
bool g_listRead = false;

void FetchForCheck() {
    std::wstring error;
    try {
        g_listRead = FetchReleaseList(error);
    } catch (...) {
        g_listRead = false;
    }
}

// Appends "name": "text" to line, text as the content of a JSON string:
// '"' and '\' escaped, control characters as \n, \r, \t, \b, \f or \u00XX,
// all else as it is. The line becomes UTF-8 as a whole, where a lone
// surrogate becomes U+FFFD.
void AppendMember(std::wstring& line, const wchar_t* name, const std::wstring& text) {
    // The letters of the short escapes of characters 8 to 13 (11 has none).
    static constexpr char kShortLetter[] = "btn\0fr";
    static constexpr wchar_t kHex[] = L"0123456789abcdef";
    line.append(1, L'"').append(name).append(L"\": \"");
    for (const wchar_t c : text) {
        // The character as it stands in the line: escaped[1] alone, or a
        // backslash and its escape.
        wchar_t escaped[6] = {L'\\', c, L'0', L'0', kHex[c >> 4 & 0xf], kHex[c & 0xf]};
        size_t length = 2;
        const char letter = c >= 8 && c <= 13 ? kShortLetter[c - 8] : '\0';
        if (letter != '\0') {
            escaped[1] = letter;
        } else if (c < 0x20) {
            escaped[1] = L'u';
            length = 6;
        } else if (c != L'"' && c != L'\\') {
            length = 1;
        }
        line.append(escaped + (length == 1 ? 1 : 0), length);
    }
    line.append(1, L'"');
}

// {"installed": "...", "offered": "...", "notes": "..."} and a line feed, in
// UTF-8, to a standard output that the caller handed over; a process started
// without one has nowhere the caller reads, so nothing is written.
void WriteAnswerLine(const std::wstring& installed, const std::wstring& offered,
                     const std::wstring& notes) {
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    GetStartupInfoW(&startup);
    HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    if ((startup.dwFlags & STARTF_USESTDHANDLES) == 0 || output == nullptr ||
        output == INVALID_HANDLE_VALUE) {
        return;
    }
    std::wstring line(1, L'{');
    AppendMember(line, L"installed", installed);
    line.append(L", ");
    AppendMember(line, L"offered", offered);
    line.append(L", ");
    AppendMember(line, L"notes", notes);
    line.append(L"}\n");
    // At most three UTF-8 bytes for each UTF-16 unit: four for a pair, three
    // for the U+FFFD that stands for a lone surrogate.
    const int units = static_cast<int>(line.size());
    const std::unique_ptr<char[]> utf8(new char[line.size() * 3]);
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, line.data(), units, utf8.get(), units * 3,
                                          nullptr, nullptr);
    DWORD written = 0;
    WriteFile(output, utf8.get(), static_cast<DWORD>(bytes), &written, nullptr);
}

} // namespace

int CompareWithInstalled(const std::wstring& installed, const std::wstring& offered) {
    if (installed.empty() || offered.empty()) {
        return kCheckNoAnswer;
    }
    if (installed == offered) {
        return kCheckCurrent;
    }
    return IsOlderVersion(installed, offered) ? kCheckNewer : kCheckNoAnswer;
}

int RunCheck() {
    // What stands installed now: a check during an update answers from it.
    const std::wstring installed = ReadInstalledRelease();
    if (installed.empty()) {
        return kCheckNoAnswer;
    }
    g_listRead = false;
    if (!StartWorkerThread(FetchForCheck)) {
        return kCheckNoAnswer;
    }
    // Past the deadline the transfer is cancelled; every wait of it looks at
    // the flag within 50 ms, a server that never sends its headers included.
    const bool inTime = WaitForSingleObject(g_app.worker.get(), g_checkDeadlineMs) == WAIT_OBJECT_0;
    if (!inTime) {
        g_app.cancelRequested.store(true);
    }
    JoinWorkerThread();
    if (!inTime || !g_listRead) {
        return kCheckNoAnswer;
    }
    // The worker has ended: the lock only keeps the rule for these fields.
    StatusGuard lock(g_app.statusMutex);
    const int answer = CompareWithInstalled(installed, g_app.latestVersion);
    if (answer != kCheckNoAnswer) {
        WriteAnswerLine(installed, g_app.latestVersion, g_app.releaseNotes);
    }
    return answer;
}
