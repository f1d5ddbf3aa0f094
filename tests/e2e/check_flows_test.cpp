// "--check" of the real program built with the test keys, as an app starts
// it: with and without a standard output handed over, against current,
// newer, older, forged and unsigned lists, no server, a busy one and a
// stalled one, with and without a release installed. It answers through its
// exit code and one JSON line, never shows a window and writes nothing.
#include "install/locations.h"
#include "system/uninstall_entry.h"
#include "tests/e2e/flow_fixture.h"
#include "tests/support/lock_holder.h"
#include "tests/support/machine_snapshot.h"
#include "tests/support/release_signing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>

namespace fs = std::filesystem;
using namespace testing_support;
using namespace install_testing;
using namespace e2e_testing;

namespace {

// What one run of the check gave.
struct CheckRun {
    DWORD code = STILL_ACTIVE;
    std::string output;      // what arrived through the handed-over output
    bool windowSeen = false; // a window of the setup's class existed
    ULONGLONG elapsedMs = 0;
};

bool HasSetupWindow(DWORD processId) {
    struct Search {
        DWORD id;
        bool found;
    } search{processId, false};
    EnumWindows(
        [](HWND window, LPARAM context) -> BOOL {
            Search& s = *reinterpret_cast<Search*>(context);
            DWORD owner = 0;
            GetWindowThreadProcessId(window, &owner);
            wchar_t name[64] = {};
            if (owner == s.id && GetClassNameW(window, name, 64) > 0 &&
                wcscmp(name, L"MovoraSetup") == 0) {
                s.found = true;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// Starts exe with arguments as an app does: handOver gives it the write end
// of a pipe as its standard output (STARTF_USESTDHANDLES). Without, the pipe
// is still inheritable and stands as this process's own standard output
// while the program starts, so a program that took it without being handed
// it would be caught writing. Looks for a window of the program until it
// ends; waits up to timeoutMs.
CheckRun RunCheck(const std::wstring& exe, const std::wstring& arguments, bool handOver,
                  DWORD timeoutMs = 60000) {
    CheckRun run;
    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 1 << 16)) {
        ADD_FAILURE() << "no pipe: " << GetLastError();
        return run;
    }
    UniqueHandle reader(readEnd);
    UniqueHandle writer(writeEnd);
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    if (handOver) {
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = writeEnd;
    }
    std::wstring commandLine = L"\"" + exe + L"\" --check " + arguments;
    PROCESS_INFORMATION info{};
    const HANDLE ownOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    if (!handOver) {
        SetStdHandle(STD_OUTPUT_HANDLE, writeEnd);
    }
    const ULONGLONG started = GetTickCount64();
    const BOOL created = CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0,
                                        nullptr, nullptr, &startup, &info);
    if (!handOver) {
        SetStdHandle(STD_OUTPUT_HANDLE, ownOutput);
    }
    writer.reset();
    if (!created) {
        ADD_FAILURE() << "cannot start " << Narrow(exe) << ": " << GetLastError();
        return run;
    }
    UniqueHandle process(info.hProcess);
    CloseHandle(info.hThread);
    while (WaitForSingleObject(process.get(), 10) == WAIT_TIMEOUT) {
        run.windowSeen = run.windowSeen || HasSetupWindow(info.dwProcessId);
        if (GetTickCount64() - started > timeoutMs) {
            TerminateProcess(process.get(), 99);
            ADD_FAILURE() << "the check did not end within " << timeoutMs << " ms";
            WaitForSingleObject(process.get(), 5000);
            break;
        }
    }
    run.elapsedMs = GetTickCount64() - started;
    GetExitCodeProcess(process.get(), &run.code);
    char buffer[4096];
    DWORD read = 0;
    while (ReadFile(reader.get(), buffer, sizeof(buffer), &read, nullptr) && read > 0) {
        run.output.append(buffer, read);
    }
    return run;
}

void AppendUtf8(std::string& out, unsigned long point) {
    if (point < 0x80) {
        out.push_back(static_cast<char>(point));
    } else if (point < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (point >> 6)));
        out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
    } else if (point < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (point >> 12)));
        out.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (point >> 18)));
        out.push_back(static_cast<char>(0x80 | ((point >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
    }
}

// A strict reader of one JSON object of string values followed by one line
// feed, as RFC 8259 has them: nothing when the text is anything else (a raw
// control character in a string, an unknown escape, a missing quote).
std::optional<std::map<std::string, std::string>> ParseAnswerLine(const std::string& text) {
    size_t at = 0;
    const auto skipSpace = [&] {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) {
            ++at;
        }
    };
    const auto readString = [&](std::string& value) -> bool {
        if (at >= text.size() || text[at] != '"') {
            return false;
        }
        for (++at; at < text.size(); ++at) {
            const unsigned char c = static_cast<unsigned char>(text[at]);
            if (c == '"') {
                ++at;
                return true;
            }
            if (c < 0x20) {
                return false;
            }
            if (c != '\\') {
                value.push_back(static_cast<char>(c));
                continue;
            }
            if (++at >= text.size()) {
                return false;
            }
            const char e = text[at];
            const std::map<char, char> simple = {{'"', '"'},  {'\\', '\\'}, {'/', '/'},
                                                 {'b', '\b'}, {'f', '\f'},  {'n', '\n'},
                                                 {'r', '\r'}, {'t', '\t'}};
            if (simple.count(e) != 0) {
                value.push_back(simple.at(e));
                continue;
            }
            if (e != 'u' || at + 4 >= text.size()) {
                return false;
            }
            unsigned long unit = std::stoul(text.substr(at + 1, 4), nullptr, 16);
            at += 4;
            if (unit >= 0xD800 && unit < 0xDC00 && text.compare(at + 1, 2, "\\u") == 0) {
                const unsigned long low = std::stoul(text.substr(at + 3, 4), nullptr, 16);
                unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                at += 6;
            }
            AppendUtf8(value, unit);
        }
        return false;
    };
    std::map<std::string, std::string> values;
    skipSpace();
    if (at >= text.size() || text[at++] != '{') {
        return std::nullopt;
    }
    for (;;) {
        skipSpace();
        std::string name;
        std::string value;
        if (!readString(name)) {
            return std::nullopt;
        }
        skipSpace();
        if (at >= text.size() || text[at++] != ':') {
            return std::nullopt;
        }
        skipSpace();
        if (!readString(value)) {
            return std::nullopt;
        }
        values[name] = value;
        skipSpace();
        if (at < text.size() && text[at] == ',') {
            ++at;
            continue;
        }
        if (text.compare(at, std::string::npos, "}\n") != 0) {
            return std::nullopt;
        }
        return values;
    }
}

// The install root, the temporary folder and the account's registry.
MachineState WhatTheCheckCouldWrite() {
    MachineState state;
    FolderIdentities seen;
    // With nothing installed there is no install root: it must stay so.
    const std::wstring root = LocateInstallRoot();
    if (fs::exists(root)) {
        AddFiles(root, state, seen);
    } else {
        state[L"(no install root)"] = L"";
    }
    AddFiles(TempFolderPath(), state, seen);
    AddRegistry(HKEY_CURRENT_USER, L"HKCU", state);
    return state;
}

enum class Served { Signed, Forged, Unsigned, NoServer, Busy };

struct CheckCase {
    const char* name;
    const char* installed; // empty: nothing installed
    bool appThere;         // the installed app's executable is there
    Served served;
    const char* offered;
    DWORD code;
};

void PrintTo(const CheckCase& c, std::ostream* out) {
    *out << c.name;
}

const CheckCase kCheckCases[] = {
    {"current", "2.0.0", true, Served::Signed, "2.0.0", 0},
    {"newer", "2.0.0", true, Served::Signed, "2.1.0", 10},
    {"newer by the version order, not the text", "2.9.0", true, Served::Signed, "2.10.0", 10},
    {"older", "2.0.0", true, Served::Signed, "1.9.0", 1},
    {"forged", "2.0.0", true, Served::Forged, "2.1.0", 1},
    {"unsigned", "2.0.0", true, Served::Unsigned, "2.1.0", 1},
    {"no server", "2.0.0", true, Served::NoServer, "2.1.0", 1},
    {"busy server", "2.0.0", true, Served::Busy, "2.1.0", 1},
    {"nothing installed", "", false, Served::Signed, "2.1.0", 1},
    {"entry without the app", "2.0.0", false, Served::Signed, "2.1.0", 1},
};

class CheckTest : public SetupFlowTest {
  protected:
    void SetUp() override {
        SetupFlowTest::SetUp();
        UseTestKeyBuild();
    }

    // Serves a list offering version, signed with the first test key, with notes.
    void ServeSignedList(const std::string& version, const std::string& notes) {
        const TestRelease release = MakeRelease(version, Layout::Top);
        const std::string packagePath = ServeRelease(release);
        const ReleaseListValues values{release.version, Narrow(server_.Url(packagePath)), notes,
                                       Sha256Hex(ZipBytes(release.entries))};
        server_.Script(kListPath, ScriptedResponse{200, SignedReleaseList(values)});
    }

    std::wstring FeedArguments() const { return L"--feed " + server_.Url(kListPath); }

    void Install(const std::string& version, bool appThere) {
        InstallEarlier(MakeRelease(version, Layout::Top));
        if (!appThere) {
            std::error_code ignored;
            fs::remove_all(AppFolder(), ignored);
        }
    }
};

class CheckTableTest : public CheckTest,
                       public ::testing::WithParamInterface<std::tuple<CheckCase, bool>> {};

TEST_P(CheckTableTest, AnswersByTheExitCodeAndTheLineWithoutAWindowOrAWrite) {
    const auto& [c, handOver] = GetParam();
    if (*c.installed != '\0') {
        ASSERT_NO_FATAL_FAILURE(Install(c.installed, c.appThere));
    }
    std::wstring feed = FeedArguments();
    switch (c.served) {
    case Served::Signed:
        ServeSignedList(c.offered, kNotes);
        break;
    case Served::Forged: {
        ServeSignedList(c.offered, kNotes);
        // The signed list with its version changed afterwards.
        const TestRelease release = MakeRelease(c.offered, Layout::Top);
        const ReleaseListValues values{c.offered, Narrow(server_.Url("/p.zip")), kNotes,
                                       Sha256Hex(ZipBytes(release.entries))};
        ReleaseListValues forged = values;
        forged.version = "9.9.9";
        server_.Script(
            kListPath,
            ScriptedResponse{200, ReleaseListJson(forged, SignMessage(ReleaseListMessage(values),
                                                                      TestKey::First))});
        break;
    }
    case Served::Unsigned:
        ServeRelease(MakeRelease(c.offered, Layout::Top));
        break;
    case Served::NoServer: {
        HttpTestServer gone;
        ASSERT_TRUE(gone.Start());
        feed = L"--feed " + gone.Url(kListPath);
        gone.Stop();
        break;
    }
    case Served::Busy: {
        ScriptedResponse busy{503, "busy"};
        busy.extraHeaders = "Retry-After: 3600\r\n";
        server_.Script(kListPath, busy);
        break;
    }
    }
    const MachineState before = WhatTheCheckCouldWrite();

    const CheckRun run = RunCheck(exe_, feed, handOver);

    EXPECT_EQ(run.code, c.code);
    EXPECT_FALSE(run.windowSeen) << "--check showed a window";
    EXPECT_EQ(Describe(Differences(before, WhatTheCheckCouldWrite())), "")
        << "--check wrote to the machine";
    if (c.served == Served::Busy) {
        EXPECT_EQ(RequestsFor(kListPath), 1) << "a busy server gets one attempt, no wait";
        EXPECT_LT(run.elapsedMs, 30000u);
    }
    if (!handOver || c.code == 1) {
        EXPECT_EQ(run.output, "") << "nothing may be written here";
        return;
    }
    const auto answer = ParseAnswerLine(run.output);
    ASSERT_TRUE(answer.has_value()) << "not one JSON line: " << run.output;
    EXPECT_EQ(answer->size(), 3u) << run.output;
    EXPECT_EQ(answer->at("installed"), c.installed);
    EXPECT_EQ(answer->at("offered"), c.offered);
    EXPECT_EQ(answer->at("notes"), kNotes);
}

std::string CheckCaseName(const ::testing::TestParamInfo<std::tuple<CheckCase, bool>>& info) {
    return CaseName(std::string_view(std::get<0>(info.param).name)) +
           (std::get<1>(info.param) ? "_HandedAnOutput" : "_WithoutAnOutput");
}

INSTANTIATE_TEST_SUITE_P(Cases, CheckTableTest,
                         ::testing::Combine(::testing::ValuesIn(kCheckCases), ::testing::Bool()),
                         CheckCaseName);

// Notes with every character JSON must escape and non-ASCII text come back
// whole through a strict JSON reader, cut at the window's 180 UTF-16 units
// (a character outside the BMP counts two).
TEST_F(CheckTest, NotesComeBackThroughJsonEscapedAndCutAsInTheWindow) {
    ASSERT_NO_FATAL_FAILURE(Install("2.0.0", true));
    const std::string special =
        "Say \"hi\" \\ back\nsecond\tline\x01\x1f\x7f caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x8e\xac.";
    std::string notes = special;
    while (notes.size() < 400) {
        notes += " more text";
    }
    ServeSignedList("2.1.0", notes);

    const CheckRun run = RunCheck(exe_, FeedArguments(), true);

    ASSERT_EQ(run.code, 10u);
    const auto answer = ParseAnswerLine(run.output);
    ASSERT_TRUE(answer.has_value()) << "not one JSON line: " << run.output;
    std::wstring expected = fs::u8path(notes).wstring();
    expected.resize(180);
    EXPECT_EQ(fs::u8path(answer->at("notes")).wstring(), expected) << run.output;
    EXPECT_EQ(answer->at("notes").compare(0, special.size(), special), 0);
}

// A check needs no setup lock: while another setup holds it (an install or
// an update running), it answers from what is installed at that moment.
TEST_F(CheckTest, AnswersWhileAnotherSetupHoldsTheLock) {
    ASSERT_NO_FATAL_FAILURE(Install("2.0.0", true));
    ServeSignedList("2.0.0", kNotes);
    StartedProcess holder = StartLockHolder();
    ASSERT_TRUE(holder.process);

    const CheckRun run = RunCheck(exe_, FeedArguments(), true);
    KillProcess(holder.id);

    EXPECT_EQ(run.code, 0u);
    const auto answer = ParseAnswerLine(run.output);
    ASSERT_TRUE(answer.has_value()) << run.output;
    EXPECT_EQ(answer->at("offered"), "2.0.0");
}

// A server that takes the request and never answers, headers included: the
// check's deadline cancels the transfer. The test build of the program with
// a 3 s deadline, against a server that stalls for 60 s.
TEST_F(CheckTest, DeadlineEndsACheckWhoseServerStallsBeforeItsHeaders) {
    ASSERT_NO_FATAL_FAILURE(Install("2.0.0", true));
    ScriptedResponse stall;
    stall.stallBeforeHeadersMs = 60000;
    server_.Script(kListPath, stall);

    const CheckRun run = RunCheck(BuiltProgram(L"short_deadline_setup.exe"), FeedArguments(), true);

    EXPECT_EQ(run.code, 1u);
    EXPECT_EQ(run.output, "");
    EXPECT_LT(run.elapsedMs, 30000u) << "the 3 s deadline did not end the check";
}

// The same with the shipped deadline of 30 s, once: the check ends within
// it (and some start-up) while the server still stalls.
TEST_F(CheckTest, RealDeadlineEndsACheckWithinThirtySeconds) {
    ASSERT_NO_FATAL_FAILURE(Install("2.0.0", true));
    ScriptedResponse stall;
    stall.stallBeforeHeadersMs = 90000;
    server_.Script(kListPath, stall);

    const CheckRun run = RunCheck(exe_, FeedArguments(), true, 80000);

    EXPECT_EQ(run.code, 1u);
    EXPECT_GE(run.elapsedMs, 29000u) << "ended before its deadline: not the deadline's work";
    EXPECT_LT(run.elapsedMs, 45000u) << "the check outlived its 30 s deadline";
}

} // namespace
