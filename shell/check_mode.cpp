#include "shell/check_mode.h"

#include "feed/release_list.h"
#include "feed/version_order.h"
#include "install/installed_release.h"
#include "shell/app_state.h"
#include "shell/worker_thread.h"

#include <cstring>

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

void AppendJsonString(std::string& line, const char* name, const std::wstring& value) {
    line.append(1, '"').append(name).append("\": \"").append(JsonStringContent(value));
    line.append(1, '"');
}

// The line goes to a standard output that the caller handed over; a process
// started without one has nowhere the caller reads, so nothing is written.
void WriteToGivenOutput(const std::string& line) {
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    GetStartupInfoW(&startup);
    HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    if ((startup.dwFlags & STARTF_USESTDHANDLES) == 0 || output == nullptr ||
        output == INVALID_HANDLE_VALUE) {
        return;
    }
    DWORD written = 0;
    WriteFile(output, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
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

std::string JsonStringContent(const std::wstring& text) {
    std::string utf8;
    if (!text.empty()) {
        const int length = static_cast<int>(text.size());
        const int bytes =
            WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
        if (bytes > 0) {
            utf8.resize(static_cast<size_t>(bytes));
            WideCharToMultiByte(CP_UTF8, 0, text.data(), length, utf8.data(), bytes, nullptr,
                                nullptr);
        }
    }
    // The characters with a short escape, and the letter each takes.
    static constexpr char kShort[] = "\"\\\n\r\t\b\f";
    static constexpr char kShortLetter[] = "\"\\nrtbf";
    static constexpr char kHex[] = "0123456789abcdef";
    std::string escaped;
    escaped.reserve(utf8.size());
    for (const char c : utf8) {
        const unsigned char byte = static_cast<unsigned char>(c);
        const char* found = byte == 0 ? nullptr : std::strchr(kShort, c);
        if (found != nullptr) {
            escaped.append(1, '\\').append(1, kShortLetter[found - kShort]);
        } else if (byte < 0x20) {
            escaped.append("\\u00").append(1, kHex[byte >> 4]).append(1, kHex[byte & 0xf]);
        } else {
            escaped.append(1, c);
        }
    }
    return escaped;
}

std::string CheckAnswerLine(const std::wstring& installed, const std::wstring& offered,
                            const std::wstring& notes) {
    std::string line = "{";
    AppendJsonString(line, "installed", installed);
    line.append(", ");
    AppendJsonString(line, "offered", offered);
    line.append(", ");
    AppendJsonString(line, "notes", notes);
    line.append("}\n");
    return line;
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
    std::wstring offered;
    std::wstring notes;
    {
        StatusGuard lock(g_app.statusMutex);
        offered = g_app.latestVersion;
        notes = g_app.releaseNotes;
    }
    const int answer = CompareWithInstalled(installed, offered);
    if (answer != kCheckNoAnswer) {
        WriteToGivenOutput(CheckAnswerLine(installed, offered, notes));
    }
    return answer;
}
