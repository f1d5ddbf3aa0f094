// What a caller learns from the real program: update mode that finds the
// offered release installed leaves the running app alone and ends with 0,
// each mode's exit code after a failure or a close, and the app stand-in
// asking with --check and updating itself on 10, as an app does.
#include "install/locations.h"
#include "system/uninstall_entry.h"
#include "tests/e2e/flow_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

namespace fs = std::filesystem;
using namespace testing_support;
using namespace install_testing;
using namespace system_testing;
using namespace e2e_testing;

namespace {

using ExitCodeTest = SetupFlowTest;

// The list offers the installed release and its app runs: nothing is
// downloaded, the same app process keeps running, the window says so and
// closes by itself with 0.
TEST_F(ExitCodeTest, UpdateOfTheInstalledReleaseLeavesTheRunningAppAloneAndEndsWithZero) {
    const TestRelease release = MakeRelease("3.0.0", Layout::Top);
    const Tree installed = InstallEarlier(release);
    StartedProcess app = StartApp(AppExePath());
    ASSERT_TRUE(app.process);
    const std::string packagePath = ServeRelease(release);

    ASSERT_NO_FATAL_FAILURE(StartSetup(L" --update"));
    ASSERT_TRUE(WaitUntilShown(kStatusRect, L"Movora is up to date."));
    Shot("up-to-date");
    const ULONGLONG shownAt = GetTickCount64();
    EXPECT_EQ(WaitForSetupExit(), 0u) << "the window did not close by itself";
    EXPECT_GE(GetTickCount64() - shownAt, 1000u) << "closed before the sentence could be read";

    EXPECT_EQ(RequestsFor(packagePath), 0) << "nothing may be downloaded";
    EXPECT_EQ(WaitForExitCode(app.process.get(), 0), STILL_ACTIVE) << "the app was stopped";
    EXPECT_EQ(FindProcessesByImage(AppExePath()), std::vector<DWORD>{app.id})
        << "another app was started";
    EXPECT_EQ(DigestTree(AppFolder()), installed);
}

// Without the app's executable the same version is installed again: there
// is nothing current to keep.
TEST_F(ExitCodeTest, UpdateOfTheInstalledVersionWithoutItsAppInstallsIt) {
    const TestRelease release = MakeRelease("3.0.0", Layout::Top);
    InstallEarlier(release);
    ASSERT_TRUE(DeleteFileW(AppExePath().c_str()));
    const std::string packagePath = ServeRelease(release);

    ASSERT_NO_FATAL_FAILURE(StartSetup(L" --update"));
    EXPECT_EQ(WaitForSetupExit(), 0u);
    EXPECT_EQ(RequestsFor(packagePath), 1);
    EXPECT_EQ(DigestTree(AppFolder()), release.expectedApp);
    ExpectAppStartedFromItsFolder();
}

// A failure shown in the window and then closed by the user: 1 in install
// and update mode; a check that failed before any install was tried: 0.
struct FailedCloseCase {
    const char* name;
    const wchar_t* arguments;
    bool tryInstall; // press Enter at "Ready to install."
    bool listServed; // else the list's fetch meets a 404
    DWORD code;
};

class FailedCloseTest : public SetupFlowTest,
                        public ::testing::WithParamInterface<FailedCloseCase> {};

TEST_P(FailedCloseTest, ClosedAfterAFailureTheRunEndsWithItsCode) {
    const FailedCloseCase& c = GetParam();
    const TestRelease release = MakeRelease("4.0.0", Layout::Top);
    if (c.listServed) {
        // A checksum the package does not have: the install fails.
        ServeList(release.version, ServeRelease(release), std::string(64, '0'));
    }
    ASSERT_NO_FATAL_FAILURE(StartSetup(c.arguments));
    if (c.tryInstall) {
        ASSERT_TRUE(WaitUntilShown(kStatusRect, L"Ready to install."));
        PressKey("Return");
    }
    ASSERT_TRUE(WaitUntilShown(kHeadlineRect, L"Stopped"));
    PressKey("Escape");
    EXPECT_EQ(WaitForSetupExit(), c.code);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, FailedCloseTest,
    ::testing::Values(FailedCloseCase{"UpdateListFetchFails", L" --update", false, false, 1},
                      FailedCloseCase{"UpdateInstallFails", L" --update", false, true, 1},
                      FailedCloseCase{"InstallFails", L"", true, true, 1},
                      FailedCloseCase{"CheckFailsWithNoInstallTried", L"", false, false, 0}),
    [](const ::testing::TestParamInfo<FailedCloseCase>& info) { return info.param.name; });

// Uninstall mode closed without starting removes nothing and ends with 0.
TEST_F(ExitCodeTest, UninstallClosedWithoutStartingEndsWithZero) {
    InstallEarlier(MakeRelease("4.0.0", Layout::Top));
    ASSERT_NO_FATAL_FAILURE(StartSetup(L" --uninstall"));
    ASSERT_TRUE(WaitUntilShown(kButtonRect, L"Uninstall"));
    PressKey("Escape");
    EXPECT_EQ(WaitForSetupExit(), 0u);
    EXPECT_TRUE(fs::exists(AppExePath()));
}

// An uninstall that does not finish: the test holds the app's executable
// open without delete sharing, as a program that keeps it in use does, and
// the uninstall waits for it as for a running app. Left to wait, it gives up
// and says so, and a close ends the run with 1; closed while it waits, the
// uninstall is cancelled and the run ends with 1 as well. Either way nothing
// is removed and the Uninstall entry stays, so the user can try again.
struct UnfinishedUninstallCase {
    const char* name;
    bool closeWhileWaiting; // else close once the failure is shown
};

class UnfinishedUninstallTest : public SetupFlowTest,
                                public ::testing::WithParamInterface<UnfinishedUninstallCase> {};

TEST_P(UnfinishedUninstallTest, EndsWithOne) {
    const std::wstring kStillRunning = L"Movora is still running, so it was not removed.";
    const UnfinishedUninstallCase& c = GetParam();
    InstallEarlier(MakeRelease("4.0.0", Layout::Top));
    const UniqueHandle held = HoldOpen(AppExePath());
    ASSERT_TRUE(held);
    ASSERT_NO_FATAL_FAILURE(StartSetup(L" --uninstall"));
    ASSERT_TRUE(WaitUntilShown(kButtonRect, L"Uninstall"));
    PressKey("Return");
    if (c.closeWhileWaiting) {
        ASSERT_TRUE(WaitUntilShown(kStatusRect, L"Closing Movora"));
    } else {
        ASSERT_TRUE(WaitUntilShown(kStatusRect, kStillRunning));
        EXPECT_EQ(Shown(kHeadlineRect), std::optional<std::wstring>(L"Stopped"));
    }
    PressKey("Escape");
    EXPECT_EQ(WaitForSetupExit(), 1u);
    if (c.closeWhileWaiting) {
        // The close came long before the wait was up: no failure shown.
        const std::vector<std::wstring> shown = TextsDrawnIn(Drawn(), kStatusRect);
        EXPECT_EQ(std::count(shown.begin(), shown.end(), kStillRunning), 0) << Describe(shown);
    }
    EXPECT_TRUE(fs::exists(AppExePath()));
    EXPECT_EQ(ReadRegistryValue(kUninstallEntryKey, L"DisplayVersion").Text(), L"4.0.0");
}

INSTANTIATE_TEST_SUITE_P(Ends, UnfinishedUninstallTest,
                         ::testing::Values(UnfinishedUninstallCase{"Fails", false},
                                           UnfinishedUninstallCase{"IsCancelled", true}),
                         [](const ::testing::TestParamInfo<UnfinishedUninstallCase>& info) {
                             return info.param.name;
                         });

// The installed app as an app is meant to use the setup program: at start
// it runs the setup copy with --check and its output redirected, sees 10
// and the offered version, starts --update, and is replaced; the new app
// asks again, sees 0 and starts nothing.
TEST_F(ExitCodeTest, TheAppAsksWithCheckAndUpdatesItselfOnTen) {
    const std::wstring log = folder_ / L"app.log";
    const std::string variant =
        "check " + Narrow(server_.Url(kListPath)) + "\nlog " + Narrow(log) + "\n";
    TestRelease old = MakeRelease("5.0.0", Layout::Top);
    old.entries.push_back(ZipEntry{"Movora.variant", variant + "version 5.0.0\n"});
    TestRelease next = MakeRelease("5.1.0", Layout::Top);
    next.entries.push_back(ZipEntry{"Movora.variant", variant + "version 5.1.0\n"});
    InstallEarlier(old);
    // The setup copy an install leaves in the install root: the app starts it.
    ASSERT_TRUE(CopyFileW(exe_.c_str(), Root(L"MovoraSetup.exe").c_str(), FALSE));
    const std::string packagePath = ServeRelease(next);

    StartedProcess oldApp = StartApp(AppExePath());
    ASSERT_TRUE(oldApp.process);
    EXPECT_EQ(WaitForExitCode(oldApp.process.get(), kFlowTimeoutMs), 0u)
        << "the update did not ask the app to quit";

    // The new app runs, and its own check found nothing to do.
    std::string lines;
    const ULONGLONG deadline = GetTickCount64() + kFlowTimeoutMs;
    while (GetTickCount64() < deadline &&
           (lines = ReadFileBytes(log)).find("check 0 ") == std::string::npos) {
        Sleep(100);
    }
    const std::string expectedNewer =
        R"(check 10 {"installed": "5.0.0", "offered": "5.1.0", "notes": ")" + std::string(kNotes) +
        "\"}";
    const std::string expectedCurrent =
        R"(check 0 {"installed": "5.1.0", "offered": "5.1.0", "notes": ")" + std::string(kNotes) +
        "\"}";
    const size_t newer = lines.find(expectedNewer);
    const size_t started = lines.find("update-started");
    const size_t second = lines.find("start ", lines.find("exit "));
    const size_t current = lines.find(expectedCurrent);
    ASSERT_NE(newer, std::string::npos) << lines;
    ASSERT_NE(current, std::string::npos) << lines;
    EXPECT_LT(newer, started) << lines;
    EXPECT_LT(started, second) << lines;
    EXPECT_LT(second, current) << lines;
    EXPECT_NE(lines.find("5.1.0", second), std::string::npos) << lines;
    // One update only: the current answer started nothing.
    Sleep(500);
    lines = ReadFileBytes(log);
    EXPECT_EQ(lines.find("update-started", started + 1), std::string::npos) << lines;
    EXPECT_EQ(RequestsFor(packagePath), 1);
    EXPECT_EQ(ReadRegistryValue(kUninstallEntryKey, L"DisplayVersion").Text(), L"5.1.0");
    ExpectAppStartedFromItsFolder(oldApp.id);
}

} // namespace
