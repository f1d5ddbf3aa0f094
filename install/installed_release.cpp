/*
 * Returns the installed version only when the app executable is a file under the located install
 * root, so an Uninstall entry without its release reads as nothing installed.
 */
#include "install/installed_release.h"

#include "install/fs_calls.h"
#include "install/locations.h"
#include "system/uninstall_entry.h"

#include <windows.h>

std::wstring ReadInstalledRelease() {
    // The root as located has no trailing separator.
    std::wstring appExe = LocateInstallRoot();
    if (appExe.empty()) {
        return std::wstring();
    }
    appExe.append(1, L'\\').append(kAppFolderName).append(1, L'\\').append(kAppExeName);
    const DWORD attributes = GetFileAttributesW(WindowsPathArgument(appExe).c_str());
    // A directory bearing the executable's name counts as missing, like a failed lookup.
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return std::wstring();
    }
    return ReadInstalledVersion();
}
