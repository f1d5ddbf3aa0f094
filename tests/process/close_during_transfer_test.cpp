// Closing the real MovoraSetup.exe while its transfer waits on the network:
// the process ends and the setup lock is free well before the wait would
// have ended on its own (a stall of 60 s, past the 20 s receive time-out; a
// pause of 30 s asked for by a busy server). The bound separates the
// behaviours; the exact figures are the benchmark's.
#include "install/setup_lock.h"
#include "tests/support/http_test_server.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <string>

using namespace testing_support;

namespace {

constexpr DWORD kStartTimeoutMs = 20000;
// Far below every wait the cases set up, far above a prompt exit under Wine
// (the window's hide alone takes about 2 s there).
constexpr ULONGLONG kPromptExitMs = 10000;

struct CloseCase {
    const char* name;
    const char* waitingPath; // the request the transfer waits in
    ScriptedResponse list;
    ScriptedResponse package;
};

void PrintTo(const CloseCase& c, std::ostream* out) {
    *out << c.name;
}

ScriptedResponse Stalling(std::string body) {
    ScriptedResponse stall{200, std::move(body)};
    stall.stallAfter = 1000;
    stall.stallMs = 60000;
    return stall;
}

ScriptedResponse Busy() {
    ScriptedResponse busy{503, ""};
    busy.extraHeaders = "Retry-After: 30\r\n";
    return busy;
}

class CloseDuringTransferTest : public ::testing::TestWithParam<CloseCase> {
  protected:
    void SetUp() override { ASSERT_TRUE(server_.Start()); }
    void TearDown() override {
        for (DWORD id : FindProcessesByImage(BuiltProgram(L"MovoraSetup.exe"))) {
            KillProcess(id);
        }
        server_.Stop();
    }

    // The release list names the package on the same server.
    std::string ListFor(const std::string& packagePath) const {
        const std::wstring url = server_.Url(packagePath);
        return "{\"version\": \"9.9.9\", \"package\": \"" + std::string(url.begin(), url.end()) +
               "\", \"notes\": \"\", \"sha256\": \"\"}" + std::string(2000, ' ');
    }

    HttpTestServer server_;
};

TEST_P(CloseDuringTransferTest, ProcessEndsAndFreesTheLockAtOnce) {
    const CloseCase& c = GetParam();
    ScriptedResponse list = c.list;
    if (list.body.empty()) {
        list.body = ListFor("/p.zip");
    }
    server_.Script("/list.json", list);
    server_.Script("/p.zip", c.package);

    StartedProcess setup = StartProcess(L"\"" + BuiltProgram(L"MovoraSetup.exe") +
                                        L"\" --update --feed " + server_.Url("/list.json"));
    ASSERT_TRUE(setup.process);
    HWND window = WaitForProcessWindow(setup.id, L"MovoraSetup", kStartTimeoutMs);
    ASSERT_NE(window, nullptr);

    // Waits until the transfer is in the stall or the pause: the request has
    // arrived and a moment has passed.
    const ULONGLONG deadline = GetTickCount64() + kStartTimeoutMs;
    auto arrived = [&] {
        for (const RecordedRequest& request : server_.Requests()) {
            if (request.target == c.waitingPath) {
                return true;
            }
        }
        return false;
    };
    while (!arrived() && GetTickCount64() < deadline) {
        Sleep(50);
    }
    ASSERT_TRUE(arrived()) << "the transfer never asked for " << c.waitingPath;
    Sleep(1500);

    const ULONGLONG closedAt = GetTickCount64();
    PostMessageW(window, WM_CLOSE, 0, 0);
    // A cancelled update ends with 1.
    EXPECT_EQ(WaitForExitCode(setup.process.get(), 60000), 1u);
    const ULONGLONG closeToExit = GetTickCount64() - closedAt;
    EXPECT_LT(closeToExit, kPromptExitMs);
    // What a second setup started now would find: the lock is free.
    EXPECT_TRUE(TryAcquireSetupLock()) << "the lock is still held";
}

INSTANTIATE_TEST_SUITE_P(
    Table, CloseDuringTransferTest,
    ::testing::Values(
        CloseCase{"StallInTheReleaseList", "/list.json", Stalling(std::string(5000, ' ')), {}},
        CloseCase{"StallInThePackage", "/p.zip", {}, Stalling(PatternBytes(100000))},
        CloseCase{"PauseForABusyServer", "/p.zip", {}, Busy()}),
    [](const ::testing::TestParamInfo<CloseCase>& info) { return std::string(info.param.name); });

} // namespace
