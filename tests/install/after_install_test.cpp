// What an install leaves for after its report: the old release cleared away
// under the name "app.removing" once the setup lock is let go, the size
// estimate written then, and what a held file keeps there removed by the next
// run. The real install root and registry, the loopback server, the tar
// stand-in and the file layer's fault seam.
#include "install/fs_calls.h"
#include "install/install_sequence.h"
#include "install/setup_lock.h"
#include "shell/app_state.h"
#include "system/uninstall_entry.h"
#include "tests/install/sequence_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

namespace fs = std::filesystem;
using namespace install_testing;
using namespace system_testing;

namespace {

// Whether another thread (and so another setup) could take the setup lock
// now; a mutex is taken again by the thread that holds it, so another thread
// asks.
bool LockFreeForOthers() {
    bool taken = false;
    std::thread other([&] { taken = static_cast<bool>(TryAcquireSetupLock()); });
    other.join();
    return taken;
}

// What the file calls of FinishInstall find when its removal of
// "app.removing" begins; recorded by the call observer.
struct AtRemoval {
    bool seen = false;
    bool lockFree = false;
    bool previousThere = true;
    bool sizeWritten = false;
};
AtRemoval g_atRemoval;
std::wstring g_removing;

void WatchRemoval(long, const wchar_t* operation, const std::wstring& path) {
    if (std::wstring(operation) != L"remove tree" || path != g_removing || !fs::exists(path)) {
        return; // the run's own look for a leftover finds nothing there
    }
    g_atRemoval.seen = true;
    g_atRemoval.lockFree = LockFreeForOthers();
    g_atRemoval.previousThere = fs::exists(InstallRootPath() + L"\\app.previous");
    g_atRemoval.sizeWritten = ReadRegistryValue(kUninstallEntryKey, L"EstimatedSize").found;
}

// Each call of the given operation on the given path is refused, every
// attempt or its first `refusals`, with the error the seam was armed with.
std::wstring g_refusedOperation;
std::wstring g_refusedPath;
long g_refusals = file_faults::kEveryAttempt;

void RefuseNamedCall(long index, const wchar_t* operation, const std::wstring& path) {
    if (operation == g_refusedOperation && path == g_refusedPath && fs::exists(path)) {
        file_faults::ArmAlso(index, g_refusals);
    }
}

class AfterInstallTest : public SequenceTest {
  protected:
    void SetUp() override {
        SequenceTest::SetUp();
        g_removing = Root(L"app.removing");
        g_atRemoval = AtRemoval{};
        oldApp_ = InstallEarlier(MakeRelease("1.0", Layout::Top));
        Publish(release_);
    }
    void TearDown() override {
        file_faults::SetCallObserver(nullptr);
        file_faults::SetHeldFileRetryMs(kHeldFileRetryMs);
        g_app.cancelRequested = false;
        SequenceTest::TearDown();
    }

    // Refuses operation on path (below the install root) from now on.
    void Refuse(const wchar_t* operation, const std::wstring& relative, DWORD code,
                long refusals = file_faults::kEveryAttempt) {
        g_refusedOperation = operation;
        g_refusedPath = Root(relative);
        g_refusals = refusals;
        file_faults::Arm(-1, code);
        file_faults::SetCallObserver(&RefuseNamedCall);
    }

    const TestRelease release_ = MakeRelease("2.0", Layout::Top);
    Tree oldApp_;
};

// RunInstall returns with the new release in place and registered, the old
// one still whole in "app.previous" and the lock held, so the job reports and
// the app starts before anything whose cost grows with the release.
TEST_F(AfterInstallTest, ReportsBeforeTheOldReleaseIsClearedAway) {
    AfterInstall after;
    ASSERT_TRUE(RunInstall(error_, after)) << testing_support::Utf8Text(error_);
    EXPECT_EQ(DigestTree(AppFolder()), release_.expectedApp);
    EXPECT_EQ(DigestTree(Previous()), oldApp_);
    EXPECT_EQ(ReadRegistryValue(kUninstallEntryKey, L"DisplayVersion").Text(), L"2.0");
    EXPECT_FALSE(ReadRegistryValue(kUninstallEntryKey, L"EstimatedSize").found)
        << "the size walk came before the report";
    EXPECT_EQ(AppExePathInState(), AppExePath());
    EXPECT_FALSE(LockFreeForOthers()) << "the lock went before the old release was out of the way";

    file_faults::SetCallObserver(&WatchRemoval);
    FinishInstall(after);
    file_faults::SetCallObserver(nullptr);
    ASSERT_TRUE(g_atRemoval.seen) << "the old release was not removed as \"app.removing\"";
    EXPECT_TRUE(g_atRemoval.lockFree) << "the lock was held through the removal";
    EXPECT_FALSE(g_atRemoval.previousThere);
    EXPECT_TRUE(g_atRemoval.sizeWritten);
    ExpectInstalled(release_);
    EXPECT_TRUE(LockFreeForOthers());
}

// A fresh install has no old release: nothing to rename, the size is written.
TEST_F(AfterInstallTest, FreshInstallHasNothingToClearAway) {
    CleanUp();
    Publish(release_);
    ASSERT_TRUE(Install()) << testing_support::Utf8Text(error_);
    ExpectInstalled(release_);
    EXPECT_TRUE(ReadRegistryValue(kUninstallEntryKey, L"EstimatedSize").found);
}

// A file of the old release held for longer than the held-file time: the
// removal stops there and the app keeps its new release; the next run,
// once the file is free, removes the rest before it downloads.
TEST_F(AfterInstallTest, WhatAHeldFileKeepsGoesWithTheNextRun) {
    file_faults::SetHeldFileRetryMs(100);
    Refuse(L"remove tree", L"app.removing", ERROR_SHARING_VIOLATION);
    ASSERT_TRUE(Install()) << testing_support::Utf8Text(error_);
    file_faults::SetCallObserver(nullptr);
    file_faults::Disarm();
    EXPECT_EQ(DigestTree(AppFolder()), release_.expectedApp);
    EXPECT_EQ(DigestTree(Root(L"app.removing")), oldApp_);
    EXPECT_TRUE(LockFreeForOthers());

    const TestRelease next = MakeRelease("3.0", Layout::Top);
    Publish(next);
    ASSERT_TRUE(Install()) << testing_support::Utf8Text(error_);
    ExpectInstalled(next);
}

// Windows refuses to rename a folder with a file held in it: the old release
// is then removed in place before the lock goes, and the install stands.
TEST_F(AfterInstallTest, RefusedRenameRemovesTheOldReleaseInPlace) {
    file_faults::SetHeldFileRetryMs(100);
    Refuse(L"rename", L"app.previous", ERROR_ACCESS_DENIED);
    ASSERT_TRUE(Install()) << testing_support::Utf8Text(error_);
    ExpectInstalled(release_);
}

// A leftover "app.removing" that could not go is not renamed over: the old
// release is removed in place, and the leftover goes with the next run.
TEST_F(AfterInstallTest, LeftoverInTheWayMeansRemovalInPlace) {
    PlaceRelease(MakeRelease("0.9", Layout::Top), Root(L"app.removing"));
    const UniqueHandle holder = HoldOpen(Root(L"app.removing\\Movora.exe"));
    ASSERT_TRUE(Valid(holder));
    file_faults::SetHeldFileRetryMs(100);
    ASSERT_TRUE(Install()) << testing_support::Utf8Text(error_);
    EXPECT_EQ(DigestTree(AppFolder()), release_.expectedApp);
    EXPECT_FALSE(fs::exists(Previous()));
    EXPECT_TRUE(fs::exists(Root(L"app.removing\\Movora.exe")));
}

// The window goes away while the old release is cleared (update mode closes
// it as soon as the app runs): the removal, refused a few times, is not cut
// short by the cancel.
TEST_F(AfterInstallTest, CancelDoesNotCutTheRemovalShort) {
    AfterInstall after;
    ASSERT_TRUE(RunInstall(error_, after)) << testing_support::Utf8Text(error_);
    g_app.cancelRequested = true;
    Refuse(L"remove tree", L"app.removing", ERROR_SHARING_VIOLATION, 3);
    FinishInstall(after);
    ExpectInstalled(release_);
}

} // namespace
