#include "install/installed_release.h"

#include "install/fs_calls.h"
#include "install/locations.h"
#include "system/uninstall_entry.h"

#include <windows.h>

std::wstring ReadInstalledRelease() {
    const std::wstring root = LocateInstallRoot();
    if (root.empty()) {
        return std::wstring();
    }
    const std::wstring appExe = JoinPath(JoinPath(root, kAppFolderName), kAppExeName);
    const DWORD attributes = GetFileAttributesW(WindowsPathArgument(appExe).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return std::wstring();
    }
    return ReadInstalledVersion();
}
