// RefreshSetupCopy in a process of its own, so a test can run it from the
// setup copy in the install root (the setup copy is then the running
// program, as when the app's update starts it) or from anywhere else.
// Arguments: the index of one file call, as the file layer's seam counts the
// calls of RefreshSetupCopy, and a time for held files in milliseconds. That
// call is refused at every attempt with access denied, as Windows refuses to
// delete a running program. Exit code: the attempts that call made; 255 for
// wrong arguments, 254 when there is no install root.
#include "install/fs_calls.h"
#include "install/locations.h"
#include "install/setup_copy.h"

#include <cwchar>

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) {
        return 255;
    }
    std::wstring root;
    try {
        root = GetInstallRoot();
    } catch (const FileError&) {
        return 254;
    }
    file_faults::SetHeldFileRetryMs(static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)));
    file_faults::Arm(std::wcstol(argv[1], nullptr, 10), ERROR_ACCESS_DENIED);
    try {
        RefreshSetupCopy(root);
    } catch (const FileError&) {
        // Best effort, as in the install.
    }
    return static_cast<int>(file_faults::AttemptsOfArmedCall());
}
