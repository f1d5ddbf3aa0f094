// Movora.exe, the stand-in for the installed app used by the demo and the
// tests. It shows a small window with its version, serves the quit pipe
// "\\.\pipe\MovoraInstance" and exits with code 0 soon after it reads "quit".
//
// The setup program starts the app without parameters, so behaviour is chosen
// by an optional file next to the executable, named like it with the ending
// ".variant" (Movora.exe reads Movora.variant). One option a line:
//   ignore-quit        read "quit" and keep running
//   exit-delay-ms N    wait N ms after "quit" before exiting
//   start NAME         at start, run the program NAME from the same folder
//   no-pipe            serve no pipe (a helper process of the app)
//   no-window          show no window
//   version TEXT       show "Movora TEXT" instead of the built-in version, so
//                      two releases of the stand-in can be told apart
//   log PATH           append a line to the file PATH (a Windows path) at
//                      each step: "start T VERSION" first of all, "ready T"
//                      once it serves the pipe and shows, "exit T" right
//                      before it quits on "quit"; T in microseconds of
//                      QueryPerformanceCounter, one clock for every process
//                      of the machine (the downtime benchmark)
//   check [FEED]       ask for updates as an app does, at start and on F5 in
//                      the window: run the setup copy of the install root
//                      (the MovoraSetup.exe beside the app folder) with
//                      "--check" (and "--feed FEED" when given) and a
//                      redirected output; on exit code 10 start it with
//                      "--update" (and the feed), on any other code start
//                      nothing. With log, each check appends "check CODE
//                      LINE" (LINE: what the check wrote, its line end
//                      dropped) and each update it starts "update-started"
#include <windows.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#ifndef MOVORA_APP_VERSION
#define MOVORA_APP_VERSION L"1.0.0"
#endif

namespace {

constexpr wchar_t kPipeName[] = L"\\\\.\\pipe\\MovoraInstance";
constexpr wchar_t kWindowClass[] = L"MovoraApp";

// What the window shows: "Movora <version>".
std::wstring g_windowText;

struct Variant {
    bool ignoreQuit = false;
    DWORD exitDelayMs = 0;
    std::wstring startName;
    bool servePipe = true;
    bool showWindow = true;
    std::wstring version = MOVORA_APP_VERSION;
    std::wstring logPath;
    bool checkForUpdates = false;
    std::wstring checkFeed;
};

Variant g_variant;

// Appends line and a line end to the log file, when there is one, as it is
// (UTF-8 stays UTF-8).
void AppendLine(const std::wstring& logPath, std::string line) {
    if (logPath.empty()) {
        return;
    }
    line.append(1, '\n');
    HANDLE file = CreateFileW(logPath.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
        CloseHandle(file);
    }
}

// Appends "<what> <microseconds>[ <detail>]" and a line end to the log file,
// when there is one.
void LogStep(const std::wstring& logPath, const char* what, const std::wstring& detail = L"") {
    if (logPath.empty()) {
        return;
    }
    LARGE_INTEGER counter{};
    LARGE_INTEGER frequency{};
    QueryPerformanceCounter(&counter);
    QueryPerformanceFrequency(&frequency);
    const long long micros = static_cast<long long>(static_cast<double>(counter.QuadPart) * 1e6 /
                                                    static_cast<double>(frequency.QuadPart));
    // Appended piece by piece: GCC 12 wrongly warns about "a" + b at -O2.
    std::string line(what);
    line.append(1, ' ').append(std::to_string(micros));
    if (!detail.empty()) {
        line.append(1, ' ').append(std::string(detail.begin(), detail.end()));
    }
    AppendLine(logPath, line);
}

std::wstring OwnPath() {
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    return path;
}

std::wstring FolderOf(const std::wstring& path) {
    return path.substr(0, path.find_last_of(L"\\/"));
}

Variant ReadVariant() {
    Variant variant;
    std::wstring path = OwnPath();
    path = path.substr(0, path.find_last_of(L'.')) + L".variant";
    std::wifstream in(path.c_str());
    std::wstring line;
    while (std::getline(in, line)) {
        std::wistringstream words(line);
        std::wstring option;
        words >> option;
        if (option == L"ignore-quit") {
            variant.ignoreQuit = true;
        } else if (option == L"exit-delay-ms") {
            words >> variant.exitDelayMs;
        } else if (option == L"start") {
            words >> variant.startName;
        } else if (option == L"no-pipe") {
            variant.servePipe = false;
        } else if (option == L"no-window") {
            variant.showWindow = false;
        } else if (option == L"version") {
            words >> variant.version;
        } else if (option == L"log") {
            std::getline(words >> std::ws, variant.logPath);
        } else if (option == L"check") {
            variant.checkForUpdates = true;
            words >> variant.checkFeed;
        }
    }
    return variant;
}

HANDLE CreatePipeInstance() {
    return CreateNamedPipeW(kPipeName, PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_WAIT,
                            PIPE_UNLIMITED_INSTANCES, 0, 64, 0, nullptr);
}

// Serves one connection after another; each client writes one message and
// closes its end.
void ServePipe(HANDLE pipe, Variant variant) {
    while (pipe != INVALID_HANDLE_VALUE) {
        if (ConnectNamedPipe(pipe, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED) {
            std::string message;
            char buffer[16];
            DWORD read = 0;
            while (message.size() < 64 && ReadFile(pipe, buffer, sizeof(buffer), &read, nullptr) &&
                   read > 0) {
                message.append(buffer, read);
            }
            if (message == "quit" && !variant.ignoreQuit) {
                Sleep(variant.exitDelayMs);
                LogStep(variant.logPath, "exit");
                ExitProcess(0);
            }
        }
        DisconnectNamedPipe(pipe);
    }
}

// Starts commandLine without waiting for it or handing it any handle, in
// folder (empty: this process's current folder); whether it started.
bool StartDetached(std::wstring commandLine, const std::wstring& folder = std::wstring()) {
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        folder.empty() ? nullptr : folder.c_str(), &startup, &info)) {
        return false;
    }
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return true;
}

void StartCompanion(const std::wstring& name) {
    StartDetached(L"\"" + FolderOf(OwnPath()) + L"\\" + name + L"\"");
}

// Runs commandLine and waits for it; its exit code, with what it wrote to
// its standard output in output (read through a pipe it inherits, as the
// only handle it inherits). (DWORD)-1 when it cannot be started.
DWORD RunWithOutput(std::wstring commandLine, std::string& output) {
    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
        return static_cast<DWORD>(-1);
    }
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = writeEnd;
    PROCESS_INFORMATION info{};
    const BOOL started = CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0,
                                        nullptr, nullptr, &startup, &info);
    CloseHandle(writeEnd);
    DWORD code = static_cast<DWORD>(-1);
    if (started) {
        char buffer[512];
        DWORD read = 0;
        while (ReadFile(readEnd, buffer, sizeof(buffer), &read, nullptr) && read > 0) {
            output.append(buffer, read);
        }
        WaitForSingleObject(info.hProcess, INFINITE);
        GetExitCodeProcess(info.hProcess, &code);
        CloseHandle(info.hThread);
        CloseHandle(info.hProcess);
    }
    CloseHandle(readEnd);
    return code;
}

// Asks the setup copy whether a newer release is offered, and has it update
// the app when one is (see "check" above).
void CheckForUpdates() {
    const std::wstring setup = L"\"" + FolderOf(FolderOf(OwnPath())) + L"\\MovoraSetup.exe\"";
    const std::wstring feed =
        g_variant.checkFeed.empty() ? std::wstring() : L" --feed \"" + g_variant.checkFeed + L"\"";
    std::string output;
    const DWORD code = RunWithOutput(setup + L" --check" + feed, output);
    while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) {
        output.pop_back();
    }
    std::string line = "check ";
    line.append(std::to_string(static_cast<long>(code))).append(output.empty() ? "" : " ");
    AppendLine(g_variant.logPath, line.append(output));
    if (code != 10) {
        return;
    }
    // Started in the app's own folder, as an app that starts it from where
    // it runs does: the setup program must not keep that folder from moving.
    if (StartDetached(setup + L" --update" + feed, FolderOf(OwnPath()))) {
        AppendLine(g_variant.logPath, "update-started");
    }
}

LRESULT CALLBACK AppWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_PAINT: {
        PAINTSTRUCT paint;
        HDC dc = BeginPaint(window, &paint);
        RECT client;
        GetClientRect(window, &client);
        DrawTextW(dc, g_windowText.c_str(), -1, &client, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
        EndPaint(window, &paint);
        return 0;
    }
    case WM_KEYDOWN:
        // F5: ask again, as an app's "Check for updates" does.
        if (wParam == VK_F5 && g_variant.checkForUpdates) {
            std::thread(CheckForUpdates).detach();
        }
        return DefWindowProcW(window, message, wParam, lParam);
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcW(window, message, wParam, lParam);
    }
}

} // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
    g_variant = ReadVariant();
    const Variant& variant = g_variant;
    LogStep(variant.logPath, "start", variant.version);
    g_windowText = L"Movora " + variant.version;
    if (!variant.startName.empty()) {
        StartCompanion(variant.startName);
    }
    // The first pipe instance exists before the window shows, so a window on
    // screen means the app is ready for "quit".
    if (variant.servePipe) {
        std::thread(ServePipe, CreatePipeInstance(), variant).detach();
    }
    // Once the pipe is served: an update the check starts asks it to quit.
    if (variant.checkForUpdates) {
        std::thread(CheckForUpdates).detach();
    }
    if (!variant.showWindow) {
        LogStep(variant.logPath, "ready");
        for (;;) {
            Sleep(INFINITE);
        }
    }

    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = AppWindowProc;
    windowClass.hInstance = instance;
    windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    windowClass.lpszClassName = kWindowClass;
    RegisterClassW(&windowClass);
    HWND window = CreateWindowExW(0, kWindowClass, L"Movora", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                  CW_USEDEFAULT, 320, 160, nullptr, nullptr, instance, nullptr);
    if (window == nullptr) {
        return 1;
    }
    ShowWindow(window, SW_SHOW);
    LogStep(variant.logPath, "ready");
    MSG message{};
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return 0;
}
