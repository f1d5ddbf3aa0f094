#include "shell/startup.h"

#include "feed/origins.h"
#include "install/file_identity.h"
#include "install/fs_calls.h"
#include "install/locations.h"
#include "shell/app_state.h"
#include "shell/check_mode.h"
#include "shell/command_line.h"
#include "shell/jobs.h"
#include "shell/scoped.h"
#include "shell/text.h"
#include "shell/window/fonts.h"
#include "shell/window/window_proc.h"

#include <objbase.h>
#include <shellapi.h>
#include <shellscalingapi.h>

namespace {

constexpr int kLogicalWidth = 480;
constexpr int kLogicalHeight = 560;

void RegisterSetupWindowClass(HINSTANCE instance) {
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = SetupWindowProc;
    windowClass.hInstance = instance;
    windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    windowClass.lpszClassName = kWindowClassName;
    RegisterClassW(&windowClass); // a failure shows up as a failed CreateWindowExW
}

// The effective DPI of the monitor the window opens on, so the window is sized
// at the same DPI it will be painted with. Falls back to the system DPI.
UINT GetPlacementDpi(HMONITOR monitor) {
    UINT dpiX = 0;
    UINT dpiY = 0;
    if (SUCCEEDED(GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &dpiX, &dpiY)) && dpiX != 0) {
        return dpiX;
    }
    return GetDpiForSystem();
}

// The window rectangle: centred in the work area of the monitor under the
// pointer (the primary monitor when the pointer position is unavailable).
RECT ComputeWindowRect() {
    POINT cursor{0, 0};
    GetCursorPos(&cursor);
    HMONITOR monitor = MonitorFromPoint(cursor, MONITOR_DEFAULTTOPRIMARY);
    MONITORINFO info{};
    info.cbSize = sizeof(info);
    GetMonitorInfoW(monitor, &info);

    const SIZE size = ComputeWindowSize(GetPlacementDpi(monitor));
    const POINT origin = CenterInWorkArea(info.rcWork, size);
    return RECT{origin.x, origin.y, origin.x + size.cx, origin.y + size.cy};
}

} // namespace

std::wstring GetDefaultFeedUrl() {
    return Utf8ToWide(ReleaseServerOrigin() + "/releases/latest.json");
}

SIZE ComputeWindowSize(UINT dpi) {
    const int scale = static_cast<int>(dpi);
    return SIZE{MulDiv(kLogicalWidth, scale, 96), MulDiv(kLogicalHeight, scale, 96)};
}

POINT CenterInWorkArea(const RECT& work, SIZE size) {
    return POINT{work.left + (work.right - work.left - size.cx) / 2,
                 work.top + (work.bottom - work.top - size.cy) / 2};
}

namespace {

// When the running program lies inside folder, copies it into the temporary
// folder as name (overwriting), starts the copy there with arguments and the
// temporary folder as its current folder, and returns true; whether the copy
// starts is not looked at. A current folder inherited from inside folder
// would keep Windows from moving or removing it. False when the program lies
// elsewhere or the copy cannot be made.
[[gnu::noinline]] bool HandOverToTempCopy(const std::wstring& folder, const wchar_t* name,
                                          const wchar_t* arguments) {
    const std::wstring running = RunningProgramPath();
    try {
        if (running.empty() || !IsPathInside(running, folder)) {
            return false;
        }
    } catch (const FileError&) {
        return false; // a folder that cannot be made absolute holds nothing
    }
    const std::wstring tempFolder = GetTempFolder();
    if (tempFolder.empty()) {
        return false;
    }
    const std::wstring target = JoinPath(tempFolder, name);
    if (!tolerant::CopyFileOver(running, target)) {
        return false;
    }
    ShellExecuteW(nullptr, L"open", target.c_str(), arguments, tempFolder.c_str(), SW_SHOWNORMAL);
    return true;
}

} // namespace

bool HandOverUninstall() {
    std::wstring root;
    try {
        root = GetInstallRoot();
    } catch (const FileError&) {
        // No install root to hand over from: the uninstall job reports its own
        // failure if there is anything to remove.
        return false;
    }
    return HandOverToTempCopy(root, kUninstallCopyName, L"--uninstall");
}

bool HandOverFromAppFolder() {
    const std::wstring root = LocateInstallRoot();
    return !root.empty() && HandOverToTempCopy(JoinPath(root, kAppFolderName), kHandOverCopyName,
                                               ArgumentsAfterProgram(GetCommandLineW()));
}

int RunSetup(HINSTANCE instance) {
    SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
    g_app.instance = instance;
    g_app.feedUrl = GetDefaultFeedUrl();
    ApplyCommandLine(GetCommandLineW());

    // A check only reads: no hand-over (which would write a copy), no window.
    if (g_app.checkMode) {
        return RunCheck();
    }
    if (g_app.uninstallMode && HandOverUninstall()) {
        return 0;
    }
    if (!g_app.uninstallMode && HandOverFromAppFolder()) {
        return 2;
    }
    // The current folder came from the caller, often the app's own folder
    // (an app starts "--update" from where it runs): Windows refuses to move a
    // folder that is a process's current folder, so the swap would fail. The
    // temporary folder is never moved or removed; a failure leaves the
    // caller's.
    SetCurrentDirectoryW(GetTempFolder().c_str());

    // The window's accessible object is handed to screen readers in other
    // processes through COM, so this thread is a single-threaded apartment
    // while the window exists: their calls then arrive through the message
    // loop, on the thread that owns the window's state. Without COM the
    // window still works; only screen readers find nothing inside it.
    const bool comReady = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
    ScopeExit endCom([comReady] {
        if (comReady) {
            CoUninitialize();
        }
    });

    RegisterSetupWindowClass(instance);
    const RECT rect = ComputeWindowRect();
    HWND window = CreateWindowExW(WS_EX_APPWINDOW, kWindowClassName, kWindowTitle, WS_POPUP,
                                  rect.left, rect.top, rect.right - rect.left,
                                  rect.bottom - rect.top, nullptr, nullptr, instance, nullptr);
    if (window == nullptr) {
        // WM_CREATE starts the first job itself when it cannot set the timer
        // that waits for the first paint, so a creation that fails after it
        // may leave a job running: it ends before the process does.
        CancelAndJoinWorker();
        DeleteFonts();
        return 1;
    }
    ShowWindow(window, SW_SHOW);
    UpdateWindow(window);

    MSG message{};
    BOOL result = 0;
    while ((result = GetMessageW(&message, nullptr, 0, 0)) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }

    // Normally the window is gone and its destruction joined the worker. A
    // loop ended by an error or a stray quit message still leaves no worker
    // thread joinable at exit.
    if (g_app.window != nullptr) {
        DestroyWindow(g_app.window);
    }
    CancelAndJoinWorker();
    DeleteFonts();
    return result == 0 ? static_cast<int>(message.wParam) : 1;
}
