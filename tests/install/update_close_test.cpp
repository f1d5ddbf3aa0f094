// The update window closed by the user while the update runs: before the
// swap a close cancels, from the swap on the update finishes, the new app
// starts and "Cancelled." is never shown. The real window procedure and jobs
// on this thread, the real install (loopback server, tar stand-in, the real
// install root); each close comes at one file call, sent to the window from
// the job's own thread through the file layer's call observer, so it lands
// at exactly that step.
#include "install/fs_calls.h"
#include "shell/app_state.h"
#include "shell/window/window_proc.h"
#include "tests/install/sequence_fixture.h"
#include "tests/support/x_input.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

using namespace install_testing;
using namespace system_testing;
using testing_support::PumpUntil;

namespace {

// The three ways a user closes the window, as the window receives them.
struct CloseWay {
    const char* name;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};
const CloseWay kCloseWays[] = {
    {"Escape", WM_KEYDOWN, VK_ESCAPE, 0},
    {"CloseGlyph", WM_LBUTTONUP, 0, MAKELPARAM(460, 20)},
    {"SystemClose", WM_CLOSE, 0, 0},
};

// Set for the close to come: the window, the file call at which it comes and
// how; and what the job's thread saw.
HWND g_window = nullptr;
long g_closeAtCall = -1;
const CloseWay* g_closeWay = nullptr;
std::atomic<bool> g_closed{false};
std::atomic<bool> g_swapBegunAtClose{false};
// Right after the window handled the close: whether it was still there, and
// whether it still showed.
std::atomic<bool> g_aliveAfterClose{false};
std::atomic<bool> g_visibleAfterClose{false};
// With g_closeAtCall negative: whether the swap had begun at each call.
std::vector<bool> g_swapBegunByCall;

void CloseAtCall(long index, const wchar_t*, const std::wstring&) {
    if (g_closeAtCall < 0) {
        g_swapBegunByCall.push_back(g_app.swapBegun.load());
        return;
    }
    if (index != g_closeAtCall) {
        return;
    }
    {
        // Once the job has reported, the window goes by itself (and waits for
        // the job's last steps): no user closes it then.
        StatusGuard lock(g_app.statusMutex);
        if (g_app.phase == Done || g_app.phase == Failed) {
            return;
        }
    }
    if (g_closed.exchange(true)) {
        return;
    }
    g_swapBegunAtClose = g_app.swapBegun.load();
    if (!g_swapBegunAtClose) {
        // Before the swap the window goes and cancels the job, which it then
        // waits for: the close has landed once the cancel is up.
        PostMessageW(g_window, g_closeWay->message, g_closeWay->wParam, g_closeWay->lParam);
        const ULONGLONG deadline = GetTickCount64() + 8000;
        while (!g_app.cancelRequested.load() && GetTickCount64() < deadline) {
            Sleep(5);
        }
        return;
    }
    // Sent, so the window has handled it before the job goes on. A window
    // that destroyed itself here would wait for this very job: the time-out
    // then lets the job go on, cancelled.
    DWORD_PTR ignored = 0;
    SendMessageTimeoutW(g_window, g_closeWay->message, g_closeWay->wParam, g_closeWay->lParam,
                        SMTO_NORMAL, 8000, &ignored);
    g_aliveAfterClose = IsWindow(g_window) != FALSE;
    g_visibleAfterClose = IsWindowVisible(g_window) != FALSE;
}

class UpdateCloseTest : public SequenceTest {
  protected:
    void SetUp() override {
        SequenceTest::SetUp();
        savedFeed_ = g_app.feedUrl;
        g_app.updateMode = true;
        g_app.uninstallMode = false;
        g_app.appLaunched = false;
        Publish(release_);
        StatusGuard lock(g_app.statusMutex);
        const std::string list = R"({"version": "2.0", "package": ")" +
                                 testing_support::Utf8Text(g_app.packageUrl) + R"(", "sha256": ")" +
                                 testing_support::Utf8Text(g_app.packageSha256) + R"("})";
        server_.Script("/releases/latest.json", testing_support::ScriptedResponse{200, list});
        g_app.feedUrl = server_.Url("/releases/latest.json");
    }
    void TearDown() override {
        file_faults::SetCallObserver(nullptr);
        if (g_window != nullptr && IsWindow(g_window)) {
            DestroyWindow(g_window);
        }
        int exitCode = 0;
        testing_support::TakeQuitMessage(exitCode);
        g_window = nullptr;
        g_app.feedUrl = savedFeed_;
        g_app.updateMode = false;
        g_app.appLaunched = false;
        SequenceTest::TearDown();
    }

    // An update of an installed 1.0 in a window of its own (visible or not),
    // closed at call closeAt of the file layer (none: not closed) in the way
    // given; returns once the window is gone. The first job starts after the
    // first paint, or on its timer in a window that is never painted.
    void RunUpdate(long closeAt, const CloseWay& way, bool visible = false) {
        CleanUp();
        InstallEarlier(MakeRelease("1.0", Layout::Top));
        g_app.appLaunched = false;
        g_closeAtCall = closeAt;
        g_closeWay = &way;
        g_closed = false;
        g_swapBegunAtClose = false;
        g_swapBegunByCall.clear();
        static const bool registered = [] {
            WNDCLASSW windowClass{};
            windowClass.lpfnWndProc = SetupWindowProc;
            windowClass.hInstance = GetModuleHandleW(nullptr);
            windowClass.lpszClassName = L"MovoraSetupUpdateClose";
            return RegisterClassW(&windowClass) != 0;
        }();
        ASSERT_TRUE(registered);
        file_faults::Arm(-1, ERROR_SUCCESS);
        file_faults::SetCallObserver(&CloseAtCall);
        g_window = CreateWindowExW(WS_EX_APPWINDOW, L"MovoraSetupUpdateClose", L"Movora Setup",
                                   WS_POPUP | (visible ? WS_VISIBLE : 0), 0, 0, 480, 560, nullptr,
                                   nullptr, GetModuleHandleW(nullptr), nullptr);
        ASSERT_NE(g_window, nullptr);
        EXPECT_TRUE(PumpUntil([] { return !IsWindow(g_window); }, 60000))
            << "the window did not go away";
        file_faults::SetCallObserver(nullptr);
        int exitCode = -1;
        EXPECT_TRUE(testing_support::TakeQuitMessage(exitCode));
        // A close before the swap cancelled the update; from the swap on it
        // finishes, and the caller learns which.
        EXPECT_EQ(exitCode, g_closed && !g_swapBegunAtClose ? 1 : 0);
        EXPECT_FALSE(g_app.jobActive.load()) << "the window went before its job had ended";
    }

    static JobPhase Phase() {
        StatusGuard lock(g_app.statusMutex);
        return g_app.phase;
    }

    // The new app runs from its folder (the window started it).
    void ExpectNewAppRunning() {
        EXPECT_TRUE(PumpUntil(
            [] { return testing_support::FindProcessesByImage(AppExePath()).size() == 1; }, 20000))
            << "the new app was not started";
    }

    const TestRelease release_ = MakeRelease("2.0", Layout::Top);
    std::wstring savedFeed_;
};

TEST_F(UpdateCloseTest, CloseFromTheSwapOnLetsTheUpdateFinishAndStartTheApp) {
    // Which file calls come once the swap has begun, in an update left alone.
    ASSERT_NO_FATAL_FAILURE(RunUpdate(-1, kCloseWays[0]));
    ASSERT_EQ(Phase(), Done);
    ExpectInstalled(release_);
    long firstAfterSwap = -1;
    for (size_t i = 0; i < g_swapBegunByCall.size() && firstAfterSwap < 0; ++i) {
        firstAfterSwap = g_swapBegunByCall[i] ? static_cast<long>(i) : -1;
    }
    ASSERT_GE(firstAfterSwap, 0);
    const long calls = static_cast<long>(g_swapBegunByCall.size());

    int closes = 0;
    for (long call = firstAfterSwap; call < calls; ++call) {
        const CloseWay& way = kCloseWays[call % 3];
        SCOPED_TRACE(std::string(way.name) + " at file call " + std::to_string(call) + " of " +
                     std::to_string(calls));
        StatusRecorder statuses;
        ASSERT_NO_FATAL_FAILURE(RunUpdate(call, way));
        if (!g_closed) {
            continue; // the job had reported before this call
        }
        ++closes;
        EXPECT_TRUE(g_swapBegunAtClose);
        EXPECT_FALSE(statuses.Saw(L"Cancelled."));
        EXPECT_EQ(Phase(), Done);
        ExpectInstalled(release_);
        ExpectNewAppRunning();
    }
    EXPECT_GE(closes, 3) << "the steps from the swap on were not closed at";
}

// Visible, the window hides at once on the close, and goes when the job has
// reported.
TEST_F(UpdateCloseTest, CloseAfterTheSwapHidesTheWindowAtOnce) {
    ASSERT_NO_FATAL_FAILURE(RunUpdate(-1, kCloseWays[0]));
    long firstAfterSwap = 0;
    while (firstAfterSwap < static_cast<long>(g_swapBegunByCall.size()) &&
           !g_swapBegunByCall[firstAfterSwap]) {
        ++firstAfterSwap;
    }
    StatusRecorder statuses;
    ASSERT_NO_FATAL_FAILURE(RunUpdate(firstAfterSwap, kCloseWays[2], true));
    ASSERT_TRUE(g_closed);
    EXPECT_TRUE(g_aliveAfterClose) << "the window went before the update had finished";
    EXPECT_FALSE(g_visibleAfterClose) << "the window still showed";
    EXPECT_FALSE(statuses.Saw(L"Cancelled."));
    ExpectInstalled(release_);
    ExpectNewAppRunning();
}

// Before the swap a close still cancels: the job says so and the old
// release stays.
TEST_F(UpdateCloseTest, CloseBeforeTheSwapCancels) {
    StatusRecorder statuses;
    ASSERT_NO_FATAL_FAILURE(RunUpdate(0, kCloseWays[0]));
    ASSERT_TRUE(g_closed);
    EXPECT_FALSE(g_swapBegunAtClose);
    EXPECT_TRUE(statuses.Saw(L"Cancelled."));
    EXPECT_EQ(DigestTree(AppFolder()), MakeRelease("1.0", Layout::Top).expectedApp);
}

} // namespace
