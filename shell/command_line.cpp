/*
 * Sets g_app's mode flags and feed URL from the process command line, and finds where the
 * arguments start after the program path. ApplyCommandLine splits the line with
 * CommandLineToArgvW; ArgumentsAfterProgram scans the raw text instead.
 */
#include "shell/command_line.h"

#include "shell/app_state.h"

#include <windows.h>
#include <shellapi.h>

#include <memory>

namespace {

struct LocalFreeDeleter {
    void operator()(LPWSTR* argv) const { LocalFree(argv); }
};

bool IsOption(const wchar_t* argument, const wchar_t* option) {
    return _wcsicmp(argument, option) == 0;
}

} // namespace

void ApplyCommandLine(const wchar_t* commandLine) {
    int count = 0;
    // The array is released with one LocalFree when argv leaves scope, on every return path.
    std::unique_ptr<LPWSTR, LocalFreeDeleter> argv(CommandLineToArgvW(commandLine, &count));
    if (!argv) {
        return;
    }
    LPWSTR* args = argv.get();
    // Starting at 1 skips the program path; "--feed" also steps i past its value.
    for (int i = 1; i < count; ++i) {
        if (IsOption(args[i], L"--update")) {
            g_app.updateMode = true;
        } else if (IsOption(args[i], L"--uninstall")) {
            g_app.uninstallMode = true;
        } else if (IsOption(args[i], L"--check")) {
            g_app.checkMode = true;
        } else if (IsOption(args[i], L"--feed") && i + 1 < count) {
            g_app.feedUrl = args[++i];
        }
    }
}

const wchar_t* ArgumentsAfterProgram(const wchar_t* commandLine) {
    const wchar_t* at = commandLine;
    // Example: "\"C:\\a b\\s.exe\" --update" yields " --update", with its leading space kept.
    if (*at == L'"') {
        do {
            ++at;
        } while (*at != L'\0' && *at != L'"');
        return *at == L'"' ? at + 1 : at;
    }
    while (*at != L'\0' && *at != L' ' && *at != L'\t') {
        ++at;
    }
    return at;
}
