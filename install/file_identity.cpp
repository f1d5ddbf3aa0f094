#include "install/file_identity.h"

#include "shell/scoped.h"

#include <windows.h>

namespace {

// The identity of what lies at path (links followed); false when it cannot be
// opened or queried. Opening for attributes only, with every kind of sharing,
// works on a running program and on files that others hold open.
bool ReadIdentity(const std::wstring& path, BY_HANDLE_FILE_INFORMATION& info) {
    const UniqueHandle file(CreateFileW(
        path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    return Valid(file) && GetFileInformationByHandle(file.get(), &info);
}

} // namespace

bool IsSameFile(const std::wstring& a, const std::wstring& b) {
    BY_HANDLE_FILE_INFORMATION first{};
    BY_HANDLE_FILE_INFORMATION second{};
    return ReadIdentity(a, first) && ReadIdentity(b, second) &&
           first.dwVolumeSerialNumber == second.dwVolumeSerialNumber &&
           first.nFileIndexHigh == second.nFileIndexHigh &&
           first.nFileIndexLow == second.nFileIndexLow;
}

std::wstring RunningProgramPath() {
    wchar_t buffer[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        return std::wstring();
    }
    return std::wstring(buffer, length);
}
