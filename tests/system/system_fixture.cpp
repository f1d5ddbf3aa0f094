/*
 * Builds the shared ground for system tests that touch the real user profile: the install root
 * under the local application data folder, copies of the built Movora.exe placed and started
 * there, and helpers that read and write registry values, make and remove folder links (through
 * the host system under Wine) and hold files open. RestartOperationsGuard snapshots the
 * machine-wide PendingFileRenameOperations value on construction, reports the pairs added since,
 * and restores the snapshot on destruction. PipeListener serves the app's named instance pipe so a
 * test can see what a quit request sends and how the client lets itself be impersonated.
 * SystemTest's SetUp and TearDown both reset the held-file retry time and the stop poll pause and
 * run CleanUp, so every test starts and ends without processes, files, registry values or
 * shortcuts of an install; ComSystemTest nests COM initialisation inside that.
 */
#include "tests/system/system_fixture.h"

#include "install/fs_calls.h"
#include "install/locations.h"
#include "shell/app_state.h"
#include "system/stop_app.h"

#include <objbase.h>
#include <shlobj.h>
#include <tlhelp32.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <system_error>

namespace fs = std::filesystem;
using testing_support::StartedProcess;

namespace system_testing {

namespace {

// Through the older folder interface on purpose, as a second opinion on the
// known folders the code under test resolves.
std::wstring ShellFolder(int csidl) {
    // SHGFP_TYPE_CURRENT gives the folder's present, possibly redirected, location; on failure the
    // test is marked failed and the buffer stays empty.
    wchar_t folder[MAX_PATH] = {};
    EXPECT_TRUE(SUCCEEDED(SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, folder)));
    return folder;
}

// Scans a snapshot of all processes; when the snapshot cannot be taken, the first enumeration call
// fails and the answer is false.
bool IsRunning(DWORD processId) {
    UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
         more = Process32NextW(snapshot.get(), &entry)) {
        if (entry.th32ProcessID == processId) {
            return true;
        }
    }
    return false;
}

} // namespace

std::wstring InstallRootPath() {
    // CleanUp removes this whole folder around every test.
    return ShellFolder(CSIDL_LOCAL_APPDATA) + L"\\Movora";
}

std::wstring AppFolderPath() {
    return InstallRootPath() + L"\\app";
}

std::wstring AppExePath() {
    return AppFolderPath() + L"\\Movora.exe";
}

// Copies the built Movora.exe to exePath, creating its folders; a non-empty variant is written
// line by line to a sibling file with the ".variant" extension (Movora.exe gives Movora.variant),
// an empty one writes no file.
void PlaceApp(const std::wstring& exePath, const std::vector<std::string>& variant) {
    const fs::path exe(exePath);
    fs::create_directories(exe.parent_path());
    // FALSE lets the copy overwrite an existing file; the ASSERT ends only this helper.
    ASSERT_TRUE(
        CopyFileW(testing_support::BuiltProgram(L"Movora.exe").c_str(), exePath.c_str(), FALSE))
        << "cannot copy the stand-in app: " << GetLastError();
    if (!variant.empty()) {
        std::ofstream out(fs::path(exe).replace_extension(L".variant"));
        for (const std::string& line : variant) {
            out << line << "\n";
        }
    }
}

StartedProcess StartApp(const std::wstring& exePath, bool waitForWindow) {
    // Quoted so a path with spaces stays one program path.
    StartedProcess started = testing_support::StartProcess(L"\"" + exePath + L"\"");
    if (!started.process) {
        return started;
    }
    // Either way the wait is bounded at 10 s, and the record is returned whether or not the wait
    // succeeded.
    if (waitForWindow) {
        EXPECT_NE(testing_support::WaitForProcessWindow(started.id, L"MovoraApp", 10000), nullptr)
            << "the stand-in app showed no window";
    } else {
        const ULONGLONG deadline = GetTickCount64() + 10000;
        // Polls every 20 ms until the new process shows up in the process snapshot or the deadline
        // passes.
        while (!IsRunning(started.id) && GetTickCount64() < deadline) {
            Sleep(20);
        }
    }
    return started;
}

// Clears every entry's attributes first so read-only files cannot stop remove_all; the error_code
// overloads make a missing path or a failing entry quietly end the walk instead of throwing.
void RemoveTestTree(const std::wstring& path) {
    std::error_code ignored;
    for (auto it = fs::recursive_directory_iterator(path, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored)) {
        SetFileAttributesW(it->path().c_str(), FILE_ATTRIBUTE_NORMAL);
    }
    fs::remove_all(path, ignored);
}

namespace {

// A missing path counts as no reparse point.
bool IsReparsePoint(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES &&
           (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

} // namespace

bool MakeFolderLink(const std::wstring& link, const std::wstring& target) {
    // The call's result is not checked; success is judged by the attribute below. The unprivileged
    // flag asks the system to allow the link without the symbolic-link privilege.
    CreateSymbolicLinkW(link.c_str(), target.c_str(),
                        SYMBOLIC_LINK_FLAG_DIRECTORY |
                            SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
    if (IsReparsePoint(link)) {
        return true;
    }
    // Outside Wine a failed call means this platform makes no folder links, and callers skip.
    if (!testing_support::RunningUnderWine()) {
        return false;
    }
    // Under Wine the host's ln -s makes the link, and the poll waits until the Windows side sees
    // it as a reparse point.
    return testing_support::RunHostProgram("Z:\\usr\\bin\\ln -s " +
                                               testing_support::HostPath(target) + " " +
                                               testing_support::HostPath(link),
                                           [&] { return IsReparsePoint(link); });
}

void RemoveLeftLink(const std::wstring& link) {
    // Only Wine links made through the host are removed here, through the host's rm, polling until
    // the path is gone; elsewhere this does nothing.
    if (IsReparsePoint(link) && testing_support::RunningUnderWine()) {
        testing_support::RunHostProgram("Z:\\usr\\bin\\rm " + testing_support::HostPath(link), [&] {
            return GetFileAttributesW(link.c_str()) == INVALID_FILE_ATTRIBUTES;
        });
    }
}

std::wstring ProgramsFolder() {
    return ShellFolder(CSIDL_PROGRAMS);
}

std::wstring DesktopFolder() {
    return ShellFolder(CSIDL_DESKTOPDIRECTORY);
}

std::wstring RegistryValue::Text() const {
    // Two bytes per character, a trailing odd byte dropped; exactly one trailing null is removed,
    // so "5.1" stored with or without its null (8 or 6 bytes) both give "5.1".
    std::wstring text(reinterpret_cast<const wchar_t*>(bytes.data()), bytes.size() / 2);
    if (!text.empty() && text.back() == L'\0') {
        text.pop_back();
    }
    return text;
}

DWORD RegistryValue::Dword() const {
    DWORD value = 0;
    // Any size other than exactly four bytes yields 0.
    if (bytes.size() == sizeof(value)) {
        memcpy(&value, bytes.data(), sizeof(value));
    }
    return value;
}

// Asks for the size first, then reads into a buffer of that size; found is set only when the
// second read succeeds, and the buffer is cut to the size that read reports.
RegistryValue ReadRegistryValue(const wchar_t* keyPath, const wchar_t* name, HKEY root) {
    RegistryValue value;
    HKEY rawKey = nullptr;
    if (RegOpenKeyExW(root, keyPath, 0, KEY_QUERY_VALUE, &rawKey) != ERROR_SUCCESS) {
        return value;
    }
    UniqueKey key(rawKey);
    DWORD size = 0;
    if (RegQueryValueExW(key.get(), name, nullptr, &value.type, nullptr, &size) != ERROR_SUCCESS) {
        return value;
    }
    value.bytes.resize(size);
    value.found = RegQueryValueExW(key.get(), name, nullptr, &value.type, value.bytes.data(),
                                   &size) == ERROR_SUCCESS;
    value.bytes.resize(size);
    return value;
}

// Looks only below HKEY_CURRENT_USER; a key that exists but refuses query access counts as
// missing.
bool RegistryKeyExists(const wchar_t* keyPath) {
    HKEY rawKey = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, keyPath, 0, KEY_QUERY_VALUE, &rawKey) != ERROR_SUCCESS) {
        return false;
    }
    RegCloseKey(rawKey);
    return true;
}

// Creates the key when missing and stores the text with its terminating null, (characters + 1) x 2
// bytes; either failure fails the test and ends the helper.
void WriteRegistryString(const wchar_t* keyPath, const wchar_t* name, const std::wstring& text) {
    HKEY rawKey = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, keyPath, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                              &rawKey, nullptr),
              ERROR_SUCCESS);
    UniqueKey key(rawKey);
    ASSERT_EQ(RegSetValueExW(key.get(), name, 0, REG_SZ,
                             reinterpret_cast<const BYTE*>(text.c_str()),
                             static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
}

namespace {

const wchar_t kSessionManagerKey[] = L"System\\CurrentControlSet\\Control\\Session Manager";
const wchar_t kPendingValue[] = L"PendingFileRenameOperations";

} // namespace

// Splits the multi-string at its nulls, then pairs the strings as source and target, stopping at
// an empty source, the list's end marker; an empty target stays part of its pair. For "a\0\0\0"
// the strings are "a", "", "", giving one pair ("a", "").
std::vector<RestartOperation> ParseRestartOperations(const RegistryValue& value) {
    std::vector<std::wstring> strings;
    const wchar_t* text = reinterpret_cast<const wchar_t*>(value.bytes.data());
    const size_t length = value.bytes.size() / sizeof(wchar_t);
    for (size_t start = 0; start < length;) {
        const size_t end = std::find(text + start, text + length, L'\0') - text;
        strings.emplace_back(text + start, end - start);
        start = end + 1;
    }
    std::vector<RestartOperation> operations;
    for (size_t i = 0; i + 1 < strings.size() && !strings[i].empty(); i += 2) {
        operations.emplace_back(strings[i], strings[i + 1]);
    }
    return operations;
}

std::string DescribeRestartOperations(const std::vector<RestartOperation>& operations) {
    std::string text;
    for (const RestartOperation& operation : operations) {
        // The target is quoted so an empty target shows as "".
        text += fs::path(operation.first).string() + " -> \"" +
                fs::path(operation.second).string() + "\"\n";
    }
    return text;
}

// Needs write access to a machine-wide key; when it cannot be opened, key_ stays empty and the
// guard neither snapshots nor restores anything.
RestartOperationsGuard::RestartOperationsGuard() {
    HKEY rawKey = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSessionManagerKey, 0, KEY_QUERY_VALUE | KEY_SET_VALUE,
                      &rawKey) == ERROR_SUCCESS) {
        key_.reset(rawKey);
        before_ = ReadRegistryValue(kSessionManagerKey, kPendingValue, HKEY_LOCAL_MACHINE);
    }
}

RestartOperationsGuard::~RestartOperationsGuard() {
    if (!key_) {
        return;
    }
    // Puts back exactly the earlier type and bytes, or deletes the value when none existed before
    // the test.
    if (before_.found) {
        RegSetValueExW(key_.get(), kPendingValue, 0, before_.type, before_.bytes.data(),
                       static_cast<DWORD>(before_.bytes.size()));
    } else {
        RegDeleteValueW(key_.get(), kPendingValue);
    }
}

// Current pairs minus the earlier ones, removing one matching occurrence per earlier pair, so a
// pair present twice now but once before is reported once.
std::vector<RestartOperation> RestartOperationsGuard::Added() const {
    std::vector<RestartOperation> added = ParseRestartOperations(
        ReadRegistryValue(kSessionManagerKey, kPendingValue, HKEY_LOCAL_MACHINE));
    for (const RestartOperation& old : ParseRestartOperations(before_)) {
        const auto found = std::find(added.begin(), added.end(), old);
        if (found != added.end()) {
            added.erase(found);
        }
    }
    return added;
}

// Inbound only, one instance, overlapped; the manual-reset event stays signalled once a client has
// connected.
PipeListener::PipeListener()
    : pipe_(CreateNamedPipeW(L"\\\\.\\pipe\\MovoraInstance",
                             PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED, PIPE_TYPE_BYTE | PIPE_WAIT,
                             1, 0, 64, 0, nullptr)),
      event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    EXPECT_TRUE(Valid(pipe_)) << "cannot serve the quit pipe: " << GetLastError();
    overlapped_.hEvent = event_.get();
    // An overlapped connect normally fails with ERROR_IO_PENDING and signals the event later;
    // ERROR_PIPE_CONNECTED means a client came in before the call, which signals nothing, so the
    // event is set here.
    if (Valid(pipe_) && !ConnectNamedPipe(pipe_.get(), &overlapped_) &&
        GetLastError() == ERROR_PIPE_CONNECTED) {
        SetEvent(event_.get());
    }
}

PipeListener::~PipeListener() {
    if (Valid(pipe_)) {
        // Cancels a pending connect and waits for it to finish, so the system no longer writes
        // into overlapped_ or signals the event after they are destroyed.
        CancelIo(pipe_.get());
        DWORD ignored = 0;
        GetOverlappedResult(pipe_.get(), &overlapped_, &ignored, TRUE);
    }
}

bool PipeListener::Connected(DWORD timeoutMs) {
    // True once the event is signalled, which ReadAll keeps true after it returns.
    return Valid(pipe_) && WaitForSingleObject(event_.get(), timeoutMs) == WAIT_OBJECT_0;
}

// Reads 64-byte chunks until a read fails, as it does once the client closes its end, or reads
// nothing; so it returns only after the client has gone, and returns empty at once when no client
// has connected.
std::string PipeListener::ReadAll() {
    std::string bytes;
    if (!Connected(0)) {
        return bytes;
    }
    for (;;) {
        char buffer[64];
        DWORD read = 0;
        OVERLAPPED readOverlapped{};
        readOverlapped.hEvent = event_.get();
        // The shared event is reset before each read so the wait below sees this read's
        // completion, not the earlier connect.
        ResetEvent(event_.get());
        if (!ReadFile(pipe_.get(), buffer, sizeof(buffer), nullptr, &readOverlapped) &&
            GetLastError() != ERROR_IO_PENDING) {
            break;
        }
        if (!GetOverlappedResult(pipe_.get(), &readOverlapped, &read, TRUE) || read == 0) {
            break;
        }
        bytes.append(buffer, read);
    }
    // Signals the event again so later Connected calls still report the client.
    SetEvent(event_.get());
    return bytes;
}

// Impersonates the connected client, reads the level from the thread's impersonation token, and
// reverts on every return path; false when no client has connected or any step fails.
bool PipeListener::ClientImpersonationLevel(SECURITY_IMPERSONATION_LEVEL& level) {
    if (!Connected(0) || !ImpersonateNamedPipeClient(pipe_.get())) {
        return false;
    }
    ScopeExit revert([] { RevertToSelf(); });
    HANDLE rawToken = nullptr;
    // TRUE opens the token with the process's own rights rather than the impersonated client's.
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &rawToken)) {
        return false;
    }
    UniqueHandle token(rawToken);
    DWORD size = 0;
    return GetTokenInformation(token.get(), TokenImpersonationLevel, &level, sizeof(level),
                               &size) != FALSE;
}

// The stop's own pause between polls, put back after each test.
const DWORD kStopPollMs = g_stopPollMs;

UniqueHandle HoldOpen(const std::wstring& path) {
    // Shares reading only, so any other open for writing or deleting fails while the returned
    // handle lives.
    UniqueHandle holder(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, 0, nullptr));
    EXPECT_TRUE(Valid(holder)) << "cannot hold " << fs::path(path).string();
    return holder;
}

void SystemTest::SetUp() {
    // Puts back the defaults that a test may have shortened, then clears anything an earlier run
    // left.
    file_faults::SetHeldFileRetryMs(kHeldFileRetryMs);
    g_stopPollMs = kStopPollMs;
    CleanUp();
}

void SystemTest::TearDown() {
    // Drops a status observer a test installed, so no callback outlives the test.
    SetStatusObserver(nullptr);
    file_faults::SetHeldFileRetryMs(kHeldFileRetryMs);
    g_stopPollMs = kStopPollMs;
    CleanUp();
}

void SystemTest::ShortenTheTimeForHeldFiles() {
    // 200 ms, so tests of files that stay held fail quickly instead of waiting the full held-file
    // time.
    file_faults::SetHeldFileRetryMs(200);
}

void SystemTest::ShortenTheAppStop() {
    // 25 ms between polls while the app is being stopped.
    g_stopPollMs = 25;
}

void SystemTest::CleanUp() {
    // A cancel a test requested would otherwise carry over into the next test.
    g_app.cancelRequested = false;
    // Not through the program's own process matching: when that is what a
    // test caught failing, a process it missed would outlive the test, keep
    // the test's output open and spoil the tests after it.
    testing_support::KillProcessesInside(InstallRootPath());
    // Processes are ended first, so none of them still holds a file in the tree being removed.
    RemoveTestTree(InstallRootPath());
    RegDeleteKeyW(HKEY_CURRENT_USER,
                  L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Movora");
    HKEY run = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run", 0,
                      KEY_SET_VALUE, &run) == ERROR_SUCCESS) {
        RegDeleteValueW(run, L"Movora");
        RegCloseKey(run);
    }
    for (const std::wstring& folder : {ProgramsFolder(), DesktopFolder()}) {
        DeleteFileW((folder + L"\\Movora.lnk").c_str());
    }
}

// Known values that the code under test would replace, so a test can tell whether it touched the
// status at all.
void SystemTest::MarkStatus() {
    StatusGuard lock(g_app.statusMutex);
    g_app.statusMessage = L"untouched";
    g_app.progressPercent = 7;
}

// Read under the same mutex the code under test writes with.
std::wstring SystemTest::StatusText() {
    StatusGuard lock(g_app.statusMutex);
    return g_app.statusMessage;
}

int SystemTest::StatusPercent() {
    StatusGuard lock(g_app.statusMutex);
    return g_app.progressPercent;
}

void ComSystemTest::SetUp() {
    // COM comes after the base SetUp and goes before the base TearDown, so it is initialised only
    // inside the cleaned-up test.
    SystemTest::SetUp();
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
}

void ComSystemTest::TearDown() {
    CoUninitialize();
    SystemTest::TearDown();
}

} // namespace system_testing
