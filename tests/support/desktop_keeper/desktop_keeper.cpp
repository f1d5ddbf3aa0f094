// desktop_keeper.exe <ready file>: stays on the test run's desktop until the
// run's wineserver ends it. Wine ends the process that owns the desktop one
// second after the last program on that desktop ends; the next test that opens
// a window then starts a new owner, which inherits that test's output pipe and
// outlives it, so ctest waits on the pipe until its time-out. With this program
// on the desktop the owner started at the run's start stays. Creates the ready
// file once it is on the desktop, so the run can wait for it.
#include <windows.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR commandLine, int) {
    if (GetDesktopWindow() == nullptr || commandLine == nullptr || commandLine[0] == L'\0') {
        return 1;
    }
    HANDLE ready = CreateFileW(commandLine, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    if (ready == INVALID_HANDLE_VALUE) {
        return 1;
    }
    CloseHandle(ready);
    for (;;) {
        Sleep(INFINITE);
    }
}
