// MovoraSetup.exe as the test build makes it, run under one rule of Windows
// that Wine does not follow: a folder that the running program lies in
// cannot be renamed (Windows refuses with access denied; Wine renames it).
// The file layer's fault seam refuses every such rename, attempt after
// attempt, as Windows would. A copy of this program that it hands its run to
// follows the rule as well. Everything else is the real start-up.
#include "install/file_identity.h"
#include "install/fs_calls.h"
#include "install/locations.h"
#include "shell/startup.h"
#include "shell/system_library.h"

#include <windows.h>

#include <string>

namespace {

void RefuseRenamingARunningProgramsFolder(long index, const wchar_t* operation,
                                          const std::wstring& path) {
    if (std::wstring(operation) != L"rename") {
        return;
    }
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return; // a file, the running program itself included, can be renamed
    }
    try {
        if (IsPathInside(RunningProgramPath(), path)) {
            file_faults::ArmAlso(index);
        }
    } catch (const FileError&) {
    }
}

} // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
    RestrictDllSearchToSystemFolder();
    // Refused with access denied, a held-file error: tried again for the
    // held-file time, as on Windows.
    file_faults::Arm(-1, ERROR_ACCESS_DENIED);
    file_faults::SetCallObserver(&RefuseRenamingARunningProgramsFolder);
    return RunSetup(instance);
}
