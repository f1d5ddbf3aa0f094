// The setup copy after the swap, through RunInstall and RefreshSetupCopy: a
// setup program that the release carries beside Movora.exe becomes the setup
// copy when it can start on this machine, by renames that keep a whole setup
// copy at its name whatever is refused; a release without one (or without one
// that can start) gets a copy of the running program unless that is older
// than the setup copy. The test program itself is the running program, of
// the build's version.
#include "install/fs_calls.h"
#include "install/install_sequence.h"
#include "install/locations.h"
#include "install/setup_copy.h"
#include "shell/app_state.h"
#include "system/uninstall_entry.h"
#include "tests/install/sequence_fixture.h"
#include "tests/support/pe_image.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

namespace fs = std::filesystem;
using namespace install_testing;
using namespace system_testing;
using testing_support::BuiltProgram;
using testing_support::NtHeaders;
using testing_support::ReadFileBytes;
using testing_support::WithFileVersion;
using testing_support::WriteFileBytes;

namespace {

using testing_support::Utf8Text;

// The built setup program at a version, told apart from others by a line
// appended after the image (where a signature would go; Windows loads none
// of it).
std::string SetupProgramAt(std::uint64_t version, const std::string& mark) {
    return WithFileVersion(ReadFileBytes(BuiltProgram(L"MovoraSetup.exe")), version) + "\n" + mark +
           "\n";
}

// The setup copy an earlier install left, of the oldest version there is (so
// the running program may replace it), and the program the new release carries.
const std::string& EarlierSetup() {
    static const std::string bytes = SetupProgramAt(0, "the earlier setup copy");
    return bytes;
}
const std::string& CarriedSetup() {
    static const std::string bytes = SetupProgramAt(0, "the carried setup program");
    return bytes;
}

// One more in the first number than the build's version.
constexpr std::uint64_t kFirstNumber = std::uint64_t{1} << 48;

std::string RunningProgramBytes() {
    return ReadFileBytes(BuiltProgram(L"install_sequence_tests.exe"));
}

class SetupCopyTest : public SequenceTest {
  protected:
    std::wstring SetupCopy() const { return Root(L"MovoraSetup.exe"); }
    std::wstring Aside() const { return Root(L"MovoraSetup.old"); }
    std::wstring Incoming() const { return Root(L"MovoraSetup.new"); }

    // Which program lies at path, by name: "earlier", "carried", "running",
    // "none" (nothing, or a folder), or "other" (with its size).
    static std::string WhichAt(const std::wstring& path) {
        std::error_code error;
        if (!fs::is_regular_file(path, error)) {
            return "none";
        }
        const std::string bytes = ReadFileBytes(path);
        if (bytes == EarlierSetup()) {
            return "earlier";
        }
        if (bytes == CarriedSetup()) {
            return "carried";
        }
        if (bytes == RunningProgramBytes()) {
            return "running";
        }
        return "other (" + std::to_string(bytes.size()) + " bytes)";
    }

    void ExpectInstalledRelease(const TestRelease& release) {
        EXPECT_EQ(DigestTree(AppFolder()), release.expectedApp);
        EXPECT_EQ(ReadRegistryValue(kUninstallEntryKey, L"DisplayVersion").Text(),
                  fs::u8path(release.version).wstring());
        EXPECT_EQ(AppExePathInState(), AppExePath());
    }

    // An earlier release with its setup copy, and the new one published,
    // carrying CarriedSetup().
    TestRelease PrepareUpdate() {
        file_faults::Disarm();
        CleanUp();
        InstallEarlier(MakeRelease("1.0", Layout::Top));
        WriteFileBytes(SetupCopy(), EarlierSetup());
        TestRelease release = MakeRelease("2.0", Layout::Top);
        AddSetupProgram(release, CarriedSetup());
        Publish(release);
        return release;
    }
};

// ---- Where the setup copy comes from ---------------------------------------

enum class Carried {
    None,          // the release carries no setup program
    Beside,        // "MovoraSetup.exe" beside Movora.exe
    OutsideTheApp, // at the top of a package whose app is one folder down
    AFolder,       // a folder of that name beside Movora.exe
};

struct SourceCase {
    const char* name;
    Layout layout;
    Carried carried;
    bool earlierCopy; // an earlier install left a setup copy
    bool leftovers;   // a dead run left "MovoraSetup.old" and ".new"
    bool expectCarried;
};

void PrintTo(const SourceCase& c, std::ostream* out) {
    *out << c.name;
}

class SetupCopySourceTest : public SetupCopyTest,
                            public ::testing::WithParamInterface<SourceCase> {};

TEST_P(SetupCopySourceTest, TheCarriedProgramOrElseTheRunningOne) {
    const SourceCase& c = GetParam();
    if (c.earlierCopy) {
        InstallEarlier(MakeRelease("1.0", Layout::Top));
        WriteFileBytes(SetupCopy(), EarlierSetup());
    }
    if (c.leftovers) {
        WriteFileBytes(Aside(), "MZ moved aside by a run that has ended\n");
        WriteFileBytes(Incoming(), "MZ half copied by a run that died\n");
    }
    TestRelease release = MakeRelease("2.0", c.layout, "Movora 2.0");
    switch (c.carried) {
    case Carried::None:
        break;
    case Carried::Beside:
        AddSetupProgram(release, CarriedSetup());
        break;
    case Carried::OutsideTheApp:
        release.entries.push_back(testing_support::ZipFile("MovoraSetup.exe", CarriedSetup()));
        break;
    case Carried::AFolder:
        release.entries.push_back(testing_support::ZipFile("MovoraSetup.exe/inside.txt", "x"));
        release.expectedApp[L"MovoraSetup.exe"] = kFolderMark;
        release.expectedApp[L"MovoraSetup.exe\\inside.txt"] = Sha256Hex("x");
        break;
    }
    Publish(release);

    ASSERT_TRUE(Install()) << Utf8Text(error_);
    EXPECT_EQ(DigestTree(AppFolder()), release.expectedApp);
    EXPECT_EQ(WhichAt(SetupCopy()), c.expectCarried ? "carried" : "running");
    EXPECT_FALSE(fs::exists(Aside())) << "the setup copy moved aside stayed";
    EXPECT_FALSE(fs::exists(Incoming())) << "the incoming setup copy stayed";
    EXPECT_EQ(ReadRegistryValue(kUninstallEntryKey, L"UninstallString").Text(),
              L"\"" + SetupCopy() + L"\" --uninstall");
}

INSTANTIATE_TEST_SUITE_P(
    Releases, SetupCopySourceTest,
    ::testing::Values(
        SourceCase{"FreshInstallTakesTheCarriedProgram", Layout::Top, Carried::Beside, false, false,
                   true},
        SourceCase{"UpdateReplacesTheEarlierCopy", Layout::Top, Carried::Beside, true, false, true},
        SourceCase{"CarriedBesideTheAppOneFolderDown", Layout::OneFolderDown, Carried::Beside, true,
                   false, true},
        SourceCase{"LeftoversOfAnEarlierRunGo", Layout::Top, Carried::Beside, true, true, true},
        SourceCase{"NoneCarriedCopiesTheRunningProgram", Layout::Top, Carried::None, true, false,
                   false},
        SourceCase{"NoneCarriedStillClearsLeftovers", Layout::Top, Carried::None, true, true,
                   false},
        SourceCase{"OneOutsideTheInstalledFolderIsNotCarried", Layout::OneFolderDown,
                   Carried::OutsideTheApp, true, false, false},
        SourceCase{"AFolderOfThatNameIsNoProgram", Layout::Top, Carried::AFolder, true, false,
                   false}),
    [](const ::testing::TestParamInfo<SourceCase>& info) { return std::string(info.param.name); });

// ---- A setup copy that cannot be replaced ----------------------------------

// Another program holds the setup copy without delete sharing (a scanner, a
// second setup process reading it): it cannot be renamed aside, so it stays
// as it was, the release is installed all the same, and the next install
// replaces it.
TEST_F(SetupCopyTest, HeldSetupCopyStaysAndTheNextInstallReplacesIt) {
    const TestRelease release = PrepareUpdate();
    ShortenTheTimeForHeldFiles();
    {
        const UniqueHandle holder = HoldOpen(SetupCopy());
        ASSERT_TRUE(Install()) << Utf8Text(error_);
    }
    ExpectInstalledRelease(release);
    EXPECT_EQ(WhichAt(SetupCopy()), "earlier");
    EXPECT_FALSE(fs::exists(Incoming()));
    EXPECT_FALSE(fs::exists(Aside()));

    ASSERT_TRUE(Install()) << Utf8Text(error_);
    EXPECT_EQ(WhichAt(SetupCopy()), "carried");
    EXPECT_FALSE(fs::exists(Aside()));
}

// A run that died between moving the setup copy aside and moving the new one
// in left the only setup copy aside. It is put back before anything else, so
// it survives even when the new copy cannot be made (here a folder stands at
// the incoming name).
TEST_F(SetupCopyTest, SetupCopyLeftAsideIsPutBackFirst) {
    const TestRelease release = PrepareUpdate();
    ASSERT_TRUE(fs::remove(SetupCopy()));
    WriteFileBytes(Aside(), EarlierSetup());
    fs::create_directories(Incoming());
    WriteFileBytes(Incoming() + L"\\in the way.txt", "x");

    ASSERT_TRUE(Install()) << Utf8Text(error_);
    ExpectInstalledRelease(release);
    EXPECT_EQ(WhichAt(SetupCopy()), "earlier");
    EXPECT_FALSE(fs::exists(Aside()));
}

// It is put back at the start of the run, so a run that fails long before
// the swap (here the package is not on the server) mends it too.
TEST_F(SetupCopyTest, SetupCopyLeftAsideIsPutBackByARunThatFails) {
    PrepareUpdate();
    ASSERT_TRUE(fs::remove(SetupCopy()));
    WriteFileBytes(Aside(), EarlierSetup());
    SetRelease(server_.Url("/releases/missing.zip"), L"2.0", L"");

    EXPECT_FALSE(Install());
    EXPECT_EQ(WhichAt(SetupCopy()), "earlier");
    EXPECT_FALSE(fs::exists(Aside()));
}

// ---- A carried program that cannot start -------------------------------------

// The built setup program, wrong in one way: what a release made by mistake
// for another machine, or cut short, would carry.
struct CarriedHeaderCase {
    const char* name;
    std::function<void(std::string& image)> change;
};

void PrintTo(const CarriedHeaderCase& c, std::ostream* out) {
    *out << c.name;
}

class CarriedHeaderTest : public SetupCopyTest,
                          public ::testing::WithParamInterface<CarriedHeaderCase> {
  protected:
    static std::string Carried() {
        std::string image = CarriedSetup();
        GetParam().change(image);
        return image;
    }
};

// The setup copy stays as it was (it is newer than the running program, so
// that does not take its place either), nothing is left beside it, and the
// release is installed all the same.
TEST_P(CarriedHeaderTest, TheSetupCopyStays) {
    const std::string newer =
        SetupProgramAt(testing_support::BuildVersion() + kFirstNumber, "a newer setup copy");
    InstallEarlier(MakeRelease("1.0", Layout::Top));
    WriteFileBytes(SetupCopy(), newer);
    TestRelease release = MakeRelease("2.0", Layout::Top);
    AddSetupProgram(release, Carried());
    Publish(release);

    ASSERT_TRUE(Install()) << Utf8Text(error_);
    ExpectInstalledRelease(release);
    EXPECT_TRUE(ReadFileBytes(SetupCopy()) == newer) << WhichAt(SetupCopy());
    EXPECT_FALSE(fs::exists(Aside()));
    EXPECT_FALSE(fs::exists(Incoming()));
}

INSTANTIATE_TEST_SUITE_P(
    Headers, CarriedHeaderTest,
    ::testing::Values(CarriedHeaderCase{"NotMZ", [](std::string& image) { image[1] = 'Y'; }},
                      CarriedHeaderCase{"PE32",
                                        [](std::string& image) {
                                            NtHeaders(image)->OptionalHeader.Magic =
                                                IMAGE_NT_OPTIONAL_HDR32_MAGIC;
                                        }},
                      CarriedHeaderCase{"ARM64",
                                        [](std::string& image) {
                                            NtHeaders(image)->FileHeader.Machine =
                                                IMAGE_FILE_MACHINE_ARM64;
                                        }},
                      CarriedHeaderCase{"I386",
                                        [](std::string& image) {
                                            NtHeaders(image)->FileHeader.Machine =
                                                IMAGE_FILE_MACHINE_I386;
                                        }},
                      CarriedHeaderCase{"ConsoleSubsystem",
                                        [](std::string& image) {
                                            NtHeaders(image)->OptionalHeader.Subsystem =
                                                IMAGE_SUBSYSTEM_WINDOWS_CUI;
                                        }},
                      CarriedHeaderCase{"TruncatedHeader",
                                        [](std::string& image) { image.resize(300); }}),
    [](const ::testing::TestParamInfo<CarriedHeaderCase>& info) {
        return std::string(info.param.name);
    });

// With no setup copy at all (a first install), a carried program that cannot
// start leaves the running program there instead of nothing.
TEST_F(SetupCopyTest, ACarriedProgramThatCannotStartLeavesTheRunningOneOnAFirstInstall) {
    std::string arm64 = CarriedSetup();
    NtHeaders(arm64)->FileHeader.Machine = IMAGE_FILE_MACHINE_ARM64;
    TestRelease release = MakeRelease("2.0", Layout::Top);
    AddSetupProgram(release, arm64);
    Publish(release);

    ASSERT_TRUE(Install()) << Utf8Text(error_);
    ExpectInstalledRelease(release);
    EXPECT_EQ(WhichAt(SetupCopy()), "running");
}

// ---- The running program against a newer setup copy --------------------------

// No carried program: the running program (of the build's version) replaces
// the setup copy only when it is not older than the copy, number by number, a
// copy without a version (or one that cannot start) counting as the oldest.
struct VersionCase {
    const char* name;
    std::int64_t fromTheBuild; // the copy's version, counted from the build's
    std::function<void(std::string& copy)> change;
    bool replaced;
};

void PrintTo(const VersionCase& c, std::ostream* out) {
    *out << c.name;
}

class SetupCopyVersionTest : public SetupCopyTest,
                             public ::testing::WithParamInterface<VersionCase> {};

TEST_P(SetupCopyVersionTest, AnOlderProgramLeavesANewerSetupCopy) {
    const VersionCase& c = GetParam();
    const std::uint64_t build = testing_support::BuildVersion();
    if (c.fromTheBuild < 0 && build < static_cast<std::uint64_t>(-c.fromTheBuild)) {
        GTEST_SKIP() << "no version is older than the build's";
    }
    std::string before = SetupProgramAt(build + c.fromTheBuild, c.name);
    if (c.change) {
        c.change(before);
    }
    InstallEarlier(MakeRelease("1.0", Layout::Top));
    WriteFileBytes(SetupCopy(), before);
    const TestRelease release = MakeRelease("2.0", Layout::Top);
    Publish(release);

    ASSERT_TRUE(Install()) << Utf8Text(error_);
    ExpectInstalledRelease(release);
    if (c.replaced) {
        EXPECT_EQ(WhichAt(SetupCopy()), "running");
    } else {
        EXPECT_TRUE(ReadFileBytes(SetupCopy()) == before) << WhichAt(SetupCopy());
    }
    EXPECT_FALSE(fs::exists(Aside()));
    EXPECT_FALSE(fs::exists(Incoming()));
}

INSTANTIATE_TEST_SUITE_P(
    Versions, SetupCopyVersionTest,
    ::testing::Values(
        VersionCase{"Older", -1, nullptr, true}, VersionCase{"TheSame", 0, nullptr, true},
        VersionCase{"NewerInTheLastNumber", 1, nullptr, false},
        VersionCase{"NewerInTheFirstNumber", static_cast<std::int64_t>(kFirstNumber), nullptr,
                    false},
        VersionCase{"NoVersionResource", 0,
                    [](std::string& copy) {
                        copy = ReadFileBytes(BuiltProgram(L"Movora.exe")) + "\nno version\n";
                    },
                    true},
        VersionCase{"NoProgramAtAll", 0, [](std::string& copy) { copy = "MZ and nothing else\n"; },
                    true},
        VersionCase{"NewerButForARM64", static_cast<std::int64_t>(kFirstNumber),
                    [](std::string& copy) {
                        NtHeaders(copy)->FileHeader.Machine = IMAGE_FILE_MACHINE_ARM64;
                    },
                    true},
        VersionCase{"NewerButAConsoleProgram", static_cast<std::int64_t>(kFirstNumber),
                    [](std::string& copy) {
                        NtHeaders(copy)->OptionalHeader.Subsystem = IMAGE_SUBSYSTEM_WINDOWS_CUI;
                    },
                    true}),
    [](const ::testing::TestParamInfo<VersionCase>& info) { return std::string(info.param.name); });

// ---- The file calls of one refresh -------------------------------------------

struct FileCall {
    std::wstring operation;
    std::wstring path;
};
std::vector<FileCall> g_refreshCalls;
long g_cancelAtCall = -1;

void OnFileCall(long callIndex, const wchar_t* operation, const std::wstring& path) {
    g_refreshCalls.push_back(FileCall{operation, path});
    if (callIndex == g_cancelAtCall) {
        g_app.cancelRequested = true; // the window closes as this call begins
    }
}

// Tests that run RefreshSetupCopy (or the restore at the start of a run) on
// their own, with the file calls recorded and the window closed at one.
class RefreshCallsTest : public SetupCopyTest {
  protected:
    void SetUp() override {
        SetupCopyTest::SetUp();
        root_ = GetInstallRoot();
    }
    void TearDown() override {
        file_faults::SetCallObserver(nullptr);
        file_faults::Disarm();
        g_cancelAtCall = -1;
        SetupCopyTest::TearDown();
    }

    // An earlier install with setupCopy as its setup copy, and the next
    // release's setup program in the app folder.
    void PrepareRefresh(const std::string& setupCopy) {
        file_faults::Disarm();
        CleanUp();
        InstallEarlier(MakeRelease("1.0", Layout::Top));
        WriteFileBytes(SetupCopy(), setupCopy);
        WriteFileBytes(AppFolder() + L"\\MovoraSetup.exe", CarriedSetup());
    }

    // Runs action with every file call recorded; refusedCall (when not
    // negative) is refused with a sharing violation at every attempt.
    void RecordCalls(const std::function<void()>& action, long refusedCall = -1) {
        g_refreshCalls.clear();
        file_faults::SetCallObserver(&OnFileCall);
        file_faults::Arm(refusedCall, ERROR_SHARING_VIOLATION);
        action();
        file_faults::SetCallObserver(nullptr);
        file_faults::Disarm();
    }

    // The index of the last recorded call that makes operation on path.
    static long LastCall(const std::wstring& operation, const std::wstring& path) {
        for (size_t i = g_refreshCalls.size(); i-- > 0;) {
            if (g_refreshCalls[i].operation == operation &&
                _wcsicmp(g_refreshCalls[i].path.c_str(), path.c_str()) == 0) {
                return static_cast<long>(i);
            }
        }
        ADD_FAILURE() << "no call " << Utf8Text(operation) << " " << Utf8Text(path);
        return -1;
    }

    void Refresh() {
        try {
            RefreshSetupCopy(root_);
        } catch (const FileError&) {
            refused_ = true;
        }
    }

    std::wstring root_;
    bool refused_ = false;
};

// The window closes as a rename that puts the setup copy back begins, and
// that rename is refused twice for a file held for a moment: it keeps trying,
// as the moves that put the old release back do, and "MovoraSetup.exe" is
// the earlier program again. (Cut short by the cancel, it would leave no
// setup copy at all.)
TEST_F(RefreshCallsTest, ACancelDuringEachRestoringRenameLeavesTheSetupCopyAtItsName) {
    {
        SCOPED_TRACE("putting it back after the new copy was refused its name");
        PrepareRefresh(EarlierSetup());
        RecordCalls([&] { Refresh(); });
        const long moveIn = LastCall(L"rename", Incoming());
        ASSERT_GE(moveIn, 0);
        PrepareRefresh(EarlierSetup());
        RecordCalls([&] { Refresh(); }, moveIn);
        const long putBack = LastCall(L"rename", Aside());
        ASSERT_GT(putBack, moveIn);

        PrepareRefresh(EarlierSetup());
        file_faults::SetHeldFileRetryMs(300); // the refused move-in gives up sooner
        file_faults::Arm(moveIn, ERROR_SHARING_VIOLATION);
        file_faults::ArmAlso(putBack, 2);
        g_cancelAtCall = putBack;
        file_faults::SetCallObserver(&OnFileCall);
        refused_ = false;
        Refresh();
        EXPECT_TRUE(refused_) << "the refused move-in was not reported";
        EXPECT_TRUE(g_app.cancelRequested.load()) << "the window never closed";
        EXPECT_EQ(WhichAt(SetupCopy()), "earlier");
        EXPECT_FALSE(fs::exists(Aside()));
        EXPECT_FALSE(fs::exists(Incoming()));
    }
    {
        SCOPED_TRACE("putting it back at the start of a run after a run that died");
        const auto leftAside = [&] {
            PrepareRefresh(EarlierSetup());
            ASSERT_TRUE(fs::remove(SetupCopy()));
            WriteFileBytes(Aside(), EarlierSetup());
            g_app.cancelRequested = false;
        };
        leftAside();
        RecordCalls([&] { RestoreSetupCopyLeftAside(root_); });
        const long putBack = LastCall(L"rename", Aside());
        ASSERT_GE(putBack, 0);

        leftAside();
        file_faults::Arm(putBack, ERROR_SHARING_VIOLATION, 2);
        g_cancelAtCall = putBack;
        file_faults::SetCallObserver(&OnFileCall);
        RestoreSetupCopyLeftAside(root_);
        EXPECT_EQ(file_faults::AttemptsOfArmedCall(), 3);
        EXPECT_TRUE(g_app.cancelRequested.load()) << "the window never closed";
        EXPECT_EQ(WhichAt(SetupCopy()), "earlier");
        EXPECT_FALSE(fs::exists(Aside()));
    }
}

// The setup copy that is the running program (the app's update runs it)
// cannot be deleted once it is aside: its removal is one attempt, refused
// here as Windows refuses it, and the copy aside waits for the next run.
// The same removal of a setup copy that does not run waits for it as for
// any file another program holds. The refresh runs in a helper program,
// started from the setup copy's own path or from elsewhere.
struct RunningCopyCase {
    const char* name;
    bool fromTheSetupCopy;
};

void PrintTo(const RunningCopyCase& c, std::ostream* out) {
    *out << c.name;
}

class RunningSetupCopyTest : public RefreshCallsTest,
                             public ::testing::WithParamInterface<RunningCopyCase> {};

TEST_P(RunningSetupCopyTest, TheCopyAsideOfTheRunningProgramGetsOneAttempt) {
    const RunningCopyCase& c = GetParam();
    const std::string helper = ReadFileBytes(BuiltProgram(L"refresh_setup_copy.exe"));
    PrepareRefresh(helper);
    RecordCalls([&] { Refresh(); });
    const long removeAside = LastCall(L"remove", Aside());
    ASSERT_GE(removeAside, 0);

    PrepareRefresh(helper);
    testing_support::TempFolder elsewhere;
    const std::wstring program =
        c.fromTheSetupCopy ? SetupCopy() : elsewhere / L"refresh_setup_copy.exe";
    WriteFileBytes(program, helper);
    const testing_support::StartedProcess child = testing_support::StartProcess(
        L"\"" + program + L"\" " + std::to_wstring(removeAside) + L" 1000");
    ASSERT_TRUE(child.process);
    const DWORD attempts = testing_support::WaitForExitCode(child.process.get(), 60000);
    if (c.fromTheSetupCopy) {
        EXPECT_EQ(attempts, 1u);
    } else {
        EXPECT_GT(attempts, 1u);
        EXPECT_LT(attempts, 250u) << "the helper failed";
    }
    EXPECT_EQ(WhichAt(SetupCopy()), "carried");
    EXPECT_TRUE(ReadFileBytes(Aside()) == helper) << "the copy aside is not the earlier one";
    EXPECT_FALSE(fs::exists(Incoming()));

    // The next run removes the copy aside.
    Refresh();
    EXPECT_FALSE(fs::exists(Aside()));
    EXPECT_EQ(WhichAt(SetupCopy()), "carried");
}

INSTANTIATE_TEST_SUITE_P(Programs, RunningSetupCopyTest,
                         ::testing::Values(RunningCopyCase{"FromTheSetupCopy", true},
                                           RunningCopyCase{"FromElsewhere", false}),
                         [](const ::testing::TestParamInfo<RunningCopyCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- Each file call refused in turn ------------------------------------------

// Refuses each file call after the swap (counted back from the last call of a
// whole run), or each pair of neighbouring calls, as when putting the old
// copy back is refused too. The install never fails. With one refusal the
// setup copy is whole at its name, the earlier program or the carried one;
// with two the earlier one may wait aside instead, but is never lost. The
// next run always ends with the carried copy and nothing left beside it.
class RefusedCallsTest : public SetupCopyTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RefusedCallsTest, NeverLoseTheSetupCopy) {
    const bool pair = GetParam();
    const TestRelease release = PrepareUpdate();
    file_faults::Arm(-1, ERROR_SUCCESS);
    ASSERT_TRUE(Install()) << Utf8Text(error_);
    const long calls = file_faults::CallsSinceArmed();
    // Every attempt of a refused call is refused: held-file errors would
    // otherwise be tried again for the whole held-file time on every run.
    file_faults::SetHeldFileRetryMs(100);

    int afterSwap = 0;
    for (long call = calls - 1; call >= 0; --call) {
        SCOPED_TRACE((pair ? "file calls " : "file call ") + std::to_string(call) +
                     (pair ? " and " + std::to_string(call + 1) : std::string()) + " of " +
                     std::to_string(calls));
        PrepareUpdate();
        file_faults::Arm(call, ERROR_ACCESS_DENIED);
        if (pair) {
            file_faults::ArmAlso(call + 1);
        }
        const bool installed = Install();
        file_faults::Disarm();
        if (DigestTree(AppFolder()) != release.expectedApp) {
            break; // the refusal came before the swap
        }
        ++afterSwap;
        EXPECT_TRUE(installed) << Utf8Text(error_);
        const std::string setupCopy = WhichAt(SetupCopy());
        if (pair && setupCopy == "none") {
            EXPECT_EQ(WhichAt(Aside()), "earlier") << "the earlier setup copy is lost";
        } else {
            EXPECT_TRUE(setupCopy == "earlier" || setupCopy == "carried") << setupCopy;
        }

        ASSERT_TRUE(Install()) << "the next run: " << Utf8Text(error_);
        EXPECT_EQ(WhichAt(SetupCopy()), "carried") << "after the next run";
        EXPECT_FALSE(fs::exists(Aside())) << "after the next run";
        EXPECT_FALSE(fs::exists(Incoming())) << "after the next run";
    }
    EXPECT_GT(afterSwap, 0) << "no file call came after the swap";
}

INSTANTIATE_TEST_SUITE_P(SetupCopy, RefusedCallsTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "TwoNeighbouringCalls" : "OneCall");
                         });

} // namespace
