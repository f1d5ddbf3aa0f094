/*
 * Test helpers and a fixture for end-to-end runs of the setup program. The program draws its texts
 * into a trace file (log_), and the helpers read that file back to see what the window showed in a
 * given rectangle. They also drive the window with key presses and clicks through xdotool, take
 * pictures of it, and script release lists and packages on the test HTTP server (server_). SetUp
 * copies the built program to exe_. StartSetup or AttachTo must run before WaitUntilShown, Shot,
 * PressKey or Click, because those use window_ and setup_. TearDown ends every process left inside
 * folder_ and any uninstall copy.
 */
#include "tests/e2e/flow_fixture.h"

#include "install/locations.h"
#include "shell/window/palette.h"
#include "system/uninstall_entry.h"
#include "tests/system/system_fixture.h"
#include "tests/support/x_input.h"

#include <gtest/gtest.h>

#include <shellapi.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;
using namespace testing_support;
using namespace install_testing;

namespace e2e_testing {

// Keeps only texts drawn at exactly this rectangle and collapses consecutive repeats, so a repaint
// of the same text counts once: A, A, B, A gives A, B, A.
std::vector<std::wstring> TextsDrawnIn(const std::vector<DrawnText>& drawn, const RECT& rect) {
    std::vector<std::wstring> texts;
    for (const DrawnText& d : drawn) {
        if (EqualRect(&d.rect, &rect) && (texts.empty() || texts.back() != d.text)) {
            texts.push_back(d.text);
        }
    }
    return texts;
}

// Each seen text must be found at or after the previous match, and repeats are allowed because the
// search restarts at the match itself. With expected {a, b, c}, seen {a, a, c} gives true and {c,
// a} gives false; an empty seen gives true.
bool InOrderWithin(const std::vector<std::wstring>& seen,
                   const std::vector<std::wstring>& expected) {
    auto next = expected.begin();
    for (const std::wstring& text : seen) {
        next = std::find(next, expected.end(), text);
        if (next == expected.end()) {
            return false;
        }
    }
    return true;
}

std::string Narrow(const std::wstring& text) {
    return fs::path(text).string();
}

// Quotes each text and follows it with a space, for failure messages; no texts give "".
std::string Describe(const std::vector<std::wstring>& texts) {
    std::string described;
    for (const std::wstring& text : texts) {
        described += '"';
        described += Narrow(text);
        described += "\" ";
    }
    return described;
}

// Compares whole strings without case and without normalising separators, so a trailing backslash
// must match on both sides, as at the end of ExpectAppStartedFromItsFolder.
bool SamePath(const std::wstring& a, const std::wstring& b) {
    return _wcsicmp(a.c_str(), b.c_str()) == 0;
}

// Waits until exactly one process runs the app's image and it is not skip; while an old and a new
// app both run, it keeps waiting. Both loops share one deadline.
void ExpectAppStartedFromItsFolder(DWORD skip) {
    DWORD app = 0;
    const ULONGLONG deadline = GetTickCount64() + kFlowTimeoutMs;
    while (GetTickCount64() < deadline) {
        const std::vector<DWORD> ids = FindProcessesByImage(system_testing::AppExePath());
        if (ids.size() == 1 && ids.front() != skip) {
            app = ids.front();
            break;
        }
        Sleep(50);
    }
    ASSERT_NE(app, 0u) << "the app was not started";
    // A process seen a moment after its creation may not have its parameters
    // in place yet: they read as nothing until it has.
    std::wstring directory;
    while ((directory = GetProcessCurrentDirectory(app)).empty() && GetTickCount64() < deadline) {
        Sleep(50);
    }
    EXPECT_TRUE(SamePath(directory, system_testing::AppFolderPath() + L"\\")) << Narrow(directory);
}

// Counts accent pixels along the one-pixel row at the track's middle: a track with top 100 and
// bottom 110 is read at row 105.
int ProgressFillWidth(const Screenshot& shot) {
    const int row = (kProgressTrackRect.top + kProgressTrackRect.bottom) / 2;
    return shot.Count(RECT{kProgressTrackRect.left, row, kProgressTrackRect.right, row + 1},
                      colours::kAccent);
}

// Either accent colour counts as enabled, since the pointer may rest on the button.
bool ButtonLooksEnabled(const Screenshot& shot) {
    // A corner of the button, away from its label.
    const COLORREF colour = shot.Pixel(kButtonRect.left + 2, kButtonRect.top + 2);
    return colour == colours::kAccent || colour == colours::kAccentHover;
}

// Leftover uninstall copies are ended before the program is copied. The copy may overwrite exe_,
// and UseTestKeyBuild later overwrites it the same way.
void SetupFlowTest::SetUp() {
    SequenceTest::SetUp();
    EndUninstallCopies();
    ASSERT_TRUE(CopyFileW(BuiltProgram(L"MovoraSetup.exe").c_str(), exe_.c_str(), FALSE))
        << "cannot copy the program under test: " << GetLastError();
}

void SetupFlowTest::TearDown() {
    // Whatever the result: no setup process of this test outlives it, nor
    // the uninstall copy it may have made. The install root's processes (the
    // app, the setup copy) are ended by the base fixture.
    KillProcessesInside(folder_.path());
    EndUninstallCopies();
    setup_ = StartedProcess{};
    SequenceTest::TearDown();
}

// Kills first and deletes afterwards, because Windows does not delete the image of a running
// process; a failed delete is ignored.
void SetupFlowTest::EndUninstallCopies() {
    for (const DWORD id : FindProcessesByImage(GetUninstallCopyPath())) {
        KillProcess(id);
    }
    DeleteFileW(GetUninstallCopyPath().c_str());
}

// Values go into the JSON unescaped, so version, URL and notes must hold no quote or backslash.
// The sha256 field is left out when it is empty.
void SetupFlowTest::ServeList(const std::string& version, const std::string& packagePath,
                              const std::string& sha256) {
    std::string list = R"({"version": ")" + version + R"(", "package": ")" +
                       Narrow(server_.Url(packagePath)) + "\"";
    if (!sha256.empty()) {
        list += R"(, "sha256": ")" + sha256 + "\"";
    }
    list += R"(, "notes": ")" + std::string(kNotes) + "\"}";
    server_.Script(kListPath, ScriptedResponse{200, list});
}

// Version 4.0.0 is served at /releases/Movora-4.0.0.zip. The checksum is taken from the body
// actually scripted, so a custom body gets a matching list. Returns the path for RequestsFor.
std::string SetupFlowTest::ServeRelease(const TestRelease& release, ScriptedResponse package) {
    const std::string path = "/releases/Movora-" + release.version + ".zip";
    if (package.body.empty()) {
        package.body = ZipBytes(release.entries);
    }
    const std::string sha256 = Sha256Hex(package.body);
    server_.Script(path, package);
    ServeList(release.version, path, sha256);
    return path;
}

// Replaces the unsigned list ServeRelease scripted with a signed one at the same path. The default
// package body equals ZipBytes of the entries, so both checksums agree.
std::string SetupFlowTest::ServeSigned(const TestRelease& release, TestKey key) {
    const std::string packagePath = ServeRelease(release);
    const ReleaseListValues values{release.version, Narrow(server_.Url(packagePath)), kNotes,
                                   Sha256Hex(ZipBytes(release.entries))};
    server_.Script(kListPath, ScriptedResponse{200, SignedReleaseList(values, key)});
    return packagePath;
}

// Counts requests whose target equals path exactly; a target with a query string would not count.
int SetupFlowTest::RequestsFor(const std::string& path) const {
    const std::vector<RecordedRequest> requests = server_.Requests();
    return static_cast<int>(
        std::count_if(requests.begin(), requests.end(),
                      [&](const RecordedRequest& r) { return r.target == path; }));
}

void SetupFlowTest::UseTestKeyBuild() {
    ASSERT_TRUE(CopyFileW(BuiltProgram(L"test-key\\MovoraSetup.exe").c_str(), exe_.c_str(), FALSE))
        << "cannot copy the test-key program: " << GetLastError();
}

// arguments are appended as given, so callers start them with a space, as in " --update". The text
// trace into log_ is what Drawn and Shown read later.
void SetupFlowTest::StartSetup(const std::wstring& arguments) {
    setup_ = StartWithTextTrace(exe_, L"--feed " + server_.Url(kListPath) + arguments, log_);
    ASSERT_TRUE(setup_.process);
    window_ = WaitForProcessWindow(setup_.id, L"MovoraSetup", kFlowTimeoutMs);
    ASSERT_NE(window_, nullptr) << "the setup window did not show";
}

// Synchronise and limited query rights are enough for WaitForSetupExit to wait and read the exit
// code.
void SetupFlowTest::AttachTo(DWORD processId) {
    setup_.process.reset(
        OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId));
    setup_.id = processId;
    ASSERT_TRUE(setup_.process) << "cannot open process " << processId;
    window_ = WaitForProcessWindow(processId, L"MovoraSetup", kFlowTimeoutMs);
    ASSERT_NE(window_, nullptr) << "the setup window did not show";
}

// The registered command must be the setup copy in the install root with one argument. It is
// expected to end with 0 once it has started the uninstall copy, and the fixture then attaches to
// that copy's window.
void SetupFlowTest::StartRegisteredUninstall() {
    const std::wstring command =
        system_testing::ReadRegistryValue(kUninstallEntryKey, L"UninstallString").Text();
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(command.c_str(), &argc);
    ASSERT_NE(argv, nullptr);
    const ScopeExit freeArguments([argv] { LocalFree(argv); });
    ASSERT_EQ(argc, 2) << Narrow(command);
    const std::wstring program = argv[0];
    EXPECT_EQ(_wcsicmp(program.c_str(), Root(L"MovoraSetup.exe").c_str()), 0) << Narrow(program);
    const std::wstring exitCode = folder_ / L"exit-code";
    ASSERT_TRUE(LaunchWithTextTrace(program, argv[1], log_, exitCode));

    EXPECT_EQ(ReadExitCodeFile(exitCode, kFlowTimeoutMs), 0u);
    const DWORD copy = WaitForProcess(GetUninstallCopyPath());
    ASSERT_NE(copy, 0u) << "no uninstall copy runs";
    ASSERT_NO_FATAL_FAILURE(AttachTo(copy));
}

std::vector<DrawnText> SetupFlowTest::Drawn() const {
    return ReadTextTrace(log_);
}

// The latest distinct text drawn in rect, or nothing if none was drawn there.
std::optional<std::wstring> SetupFlowTest::Shown(const RECT& rect) const {
    const std::vector<std::wstring> texts = TextsDrawnIn(Drawn(), rect);
    if (texts.empty()) {
        return std::nullopt;
    }
    return texts.back();
}

// Polls every 50 ms; an empty optional never equals text. On timeout it fails with what was drawn
// in that rectangle.
bool SetupFlowTest::WaitUntilShown(const RECT& rect, const std::wstring& text,
                                   DWORD timeoutMs) const {
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    for (;;) {
        if (Shown(rect) == text) {
            // The text may come from a paint still under way: its other
            // texts are traced once the window's thread answers again.
            SendMessageTimeoutW(window_, WM_NULL, 0, 0, SMTO_BLOCK, kFlowTimeoutMs, nullptr);
            return true;
        }
        if (GetTickCount64() >= deadline) {
            ADD_FAILURE() << "\"" << Narrow(text) << "\" was not shown; drawn there: "
                          << Describe(TextsDrawnIn(Drawn(), rect));
            return false;
        }
        Sleep(50);
    }
}

// Parameterised test names contain '/', so it becomes '-' to keep one file name, for example
// Suite.Case-phase.png. A failed capture gives an empty Screenshot.
Screenshot SetupFlowTest::Shot(const std::string& phase) {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(test->test_suite_name()) + "." + test->name() + "-" + phase;
    std::replace(name.begin(), name.end(), '/', '-');
    const fs::path folder = fs::path(ExeFolder()).parent_path() / "screenshots";
    std::error_code ignored;
    fs::create_directories(folder, ignored);
    const std::wstring png = (folder / (name + ".png")).wstring();
    if (!CaptureWindow(window_, png)) {
        ADD_FAILURE() << "no picture of the window for " << phase;
        return Screenshot{};
    }
    return LoadScreenshot(png);
}

// Keys are sent to the X window behind window_ by xdotool name, such as "Return" or "Escape".
void SetupFlowTest::PressKey(const std::string& key) {
    const unsigned long xWindow = XWindowOf(window_);
    ASSERT_NE(xWindow, 0ul) << "the window has no X window";
    RunXdotool("key --window " + std::to_string(xWindow) + " " + key);
}

// ScreenArgs turns the client point into xdotool screen arguments.
void SetupFlowTest::Click(POINT client) {
    RunXdotool("mousemove " + ScreenArgs(window_, client) + " click 1");
}

void SetupFlowTest::ClickPrimaryButton() {
    Click(POINT{(kButtonRect.left + kButtonRect.right) / 2,
                (kButtonRect.top + kButtonRect.bottom) / 2});
}

// Only .zip files count, there must be exactly one, and it must hold at least bytes. A size error,
// for example a file that has just gone, counts as not there yet.
bool SetupFlowTest::WaitForDownloadedBytes(std::uintmax_t bytes) const {
    const ULONGLONG deadline = GetTickCount64() + kFlowTimeoutMs;
    for (;;) {
        // The record a download keeps beside its package is no package file.
        std::vector<std::wstring> files = PackageFilesInTemp();
        files.erase(std::remove_if(files.begin(), files.end(),
                                   [](const std::wstring& file) {
                                       return fs::path(file).extension() != L".zip";
                                   }),
                    files.end());
        std::error_code error;
        if (files.size() == 1 && fs::file_size(files.front(), error) >= bytes && !error) {
            return true;
        }
        if (GetTickCount64() >= deadline) {
            ADD_FAILURE() << "no package file of " << bytes << " bytes in the temporary folder";
            return false;
        }
        Sleep(20);
    }
}

DWORD SetupFlowTest::WaitForSetupExit(DWORD timeoutMs) {
    return WaitForExitCode(setup_.process.get(), timeoutMs);
}

// Returns 0 on timeout, and keeps waiting while more than one process runs the image.
DWORD SetupFlowTest::WaitForProcess(const std::wstring& imagePath, DWORD timeoutMs) {
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    for (;;) {
        const std::vector<DWORD> ids = FindProcessesByImage(imagePath);
        if (ids.size() == 1) {
            return ids.front();
        }
        if (GetTickCount64() >= deadline) {
            return 0;
        }
        Sleep(50);
    }
}

} // namespace e2e_testing
