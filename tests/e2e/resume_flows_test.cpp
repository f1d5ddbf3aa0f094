// A download kept across runs, with the real MovoraSetup.exe: the window
// closed or the process killed part-way, and the next run asking only for the
// rest; kept bytes or records that cannot be trusted costing one download from
// zero; partials of other releases swept. What the server saw and what got
// installed are checked, not the program's inner steps.
#include "tests/e2e/flow_fixture.h"

#include "shell/text.h"
#include "system/uninstall_entry.h"
#include "tests/system/system_fixture.h"
#include "tests/support/zip_writer.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;
using namespace testing_support;
using namespace install_testing;
using namespace system_testing;
using namespace e2e_testing;

namespace {

std::vector<std::wstring> ListFolderNames(const std::wstring& folder) {
    std::vector<std::wstring> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().wstring());
    }
    return names;
}

const char kTag[] = "\"movora-package\"";

// A release whose package takes a few seconds at the paced rate below: a
// stored (incompressible) file of 2 MiB beside the app.
TestRelease LargeRelease(const std::string& version) {
    TestRelease release = MakeRelease(version, Layout::Top);
    const std::string clip = version + PatternBytes(2u << 20);
    release.entries.push_back(ZipFile("clips/sample.bin", clip, ZipMethod::Stored));
    release.expectedApp[L"clips"] = "<folder>";
    release.expectedApp[L"clips\\sample.bin"] = Sha256Hex(clip);
    return release;
}

// The package as a static web server serves it (ranges, a strong ETag);
// paced, about 330 KB a second, so that the test can stop it part-way.
ScriptedResponse StaticPackage(const TestRelease& release, bool paced) {
    ScriptedResponse package{200, ZipBytes(release.entries)};
    package.etag = kTag;
    package.ranges = true;
    if (paced) {
        package.chunkSize = 16384;
        package.pauseBetweenPiecesMs = 50;
    }
    return package;
}

class ResumeFlowTest : public SetupFlowTest {
  protected:
    // Serves release with its package paced, starts an install of it and
    // waits until the one package file in the temporary folder holds at
    // least 70% of it; size_ and path_ are the package's size and path.
    void DownloadSeventyPercent(const TestRelease& release) {
        const ScriptedResponse paced = StaticPackage(release, true);
        size_ = paced.body.size();
        path_ = ServeRelease(release, paced);
        ASSERT_NO_FATAL_FAILURE(StartSetup());
        ASSERT_TRUE(WaitUntilShown(kStatusRect, L"Ready to install."));
        PressKey("Return");
        ASSERT_TRUE(WaitForDownloadedBytes(size_ * 7 / 10));
    }
    void CloseWindowAndWait() {
        Click(POINT{(kCloseBoxRect.left + kCloseBoxRect.right) / 2,
                    (kCloseBoxRect.top + kCloseBoxRect.bottom) / 2});
        // A cancelled install ends with 1.
        EXPECT_EQ(WaitForSetupExit(20000), 1u);
    }
    // The package file the last run left, its size in have.
    std::wstring KeptPackage(std::uintmax_t& have) const {
        const std::vector<std::wstring> files = PackageFilesInTemp();
        for (const std::wstring& file : files) {
            if (file.size() > 4 && file.compare(file.size() - 4, 4, L".zip") == 0) {
                have = fs::file_size(file);
                EXPECT_EQ(files.size(), 2u) << "the package and its record, nothing else";
                EXPECT_TRUE(fs::exists(file + L".resume")) << "no record beside the package";
                return file;
            }
        }
        ADD_FAILURE() << "no package file was kept; the temporary folder holds "
                      << Describe(ListFolderNames(TempFolderPath()));
        return std::wstring();
    }
    // Runs an install to its end, which the window says.
    void InstallToTheEnd() {
        ASSERT_NO_FATAL_FAILURE(StartSetup());
        ASSERT_TRUE(WaitUntilShown(kStatusRect, L"Ready to install."));
        PressKey("Return");
        ASSERT_TRUE(WaitUntilShown(kStatusRect, L"Movora is installed."));
    }
    void ExpectInstalledWithNothingKept(const TestRelease& release) {
        EXPECT_EQ(DigestTree(AppFolder()), release.expectedApp);
        EXPECT_EQ(ReadRegistryValue(kUninstallEntryKey, L"DisplayVersion").Text(),
                  Utf8ToWide(release.version));
        EXPECT_EQ(PackageFilesInTemp(), std::vector<std::wstring>()) << "a package file stayed";
    }
    // The requests for path from the index first on, with the body bytes
    // each was sent.
    std::vector<RecordedRequest> RequestsFrom(size_t first, const std::string& path) const {
        std::vector<RecordedRequest> found;
        const std::vector<RecordedRequest> all = server_.Requests();
        for (size_t i = first; i < all.size(); ++i) {
            if (all[i].target == path) {
                found.push_back(all[i]);
            }
        }
        return found;
    }
    // Ends the program under test as a crash or a power cut would: at once,
    // without any of its own clean-up (TerminateProcess of the Windows
    // process; under Wine the same end as a SIGKILL, as far as files go).
    void KillSetupProcess() {
        const UniqueHandle process(OpenProcess(PROCESS_TERMINATE, FALSE, setup_.id));
        ASSERT_TRUE(process && TerminateProcess(process.get(), 137)) << GetLastError();
        EXPECT_EQ(WaitForSetupExit(20000), 137u);
    }
    // The second run resumed where the first left have bytes: one request
    // for the rest, with the recorded validator, and nothing more sent.
    void ExpectResumedFrom(size_t firstRequest, const std::string& path, std::uintmax_t have,
                           size_t size) {
        const std::vector<RecordedRequest> requests = RequestsFrom(firstRequest, path);
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].Header("Range"), "bytes=" + std::to_string(have) + "-");
        EXPECT_EQ(requests[0].Header("If-Range"), kTag);
        EXPECT_EQ(requests[0].bodyBytesSent, size - have);
    }

    size_t size_ = 0;
    std::string path_;
};

TEST_F(ResumeFlowTest, WindowClosedAtSeventyPercentThenTheNextRunResumes) {
    const TestRelease release = LargeRelease("2.0.0");
    ASSERT_NO_FATAL_FAILURE(DownloadSeventyPercent(release));
    CloseWindowAndWait();
    std::uintmax_t have = 0;
    KeptPackage(have);
    EXPECT_GE(have, size_ * 7 / 10);
    ASSERT_LT(have, size_);

    const size_t secondRun = server_.Requests().size();
    server_.Script(path_, StaticPackage(release, false));
    ASSERT_NO_FATAL_FAILURE(InstallToTheEnd());
    ExpectResumedFrom(secondRun, path_, have, size_);
    ExpectInstalledWithNothingKept(release);
}

// The record follows the download while it runs, so a process that dies
// keeps all but the last moment's bytes, and never counts bytes it had not
// flushed.
TEST_F(ResumeFlowTest, ProcessKilledAtSeventyPercentThenTheNextRunResumes) {
    const TestRelease release = LargeRelease("2.0.0");
    ASSERT_NO_FATAL_FAILURE(DownloadSeventyPercent(release));
    ASSERT_NO_FATAL_FAILURE(KillSetupProcess());
    std::uintmax_t onDisk = 0;
    KeptPackage(onDisk);

    const size_t secondRun = server_.Requests().size();
    server_.Script(path_, StaticPackage(release, false));
    ASSERT_NO_FATAL_FAILURE(InstallToTheEnd());
    const std::vector<RecordedRequest> requests = RequestsFrom(secondRun, path_);
    ASSERT_EQ(requests.size(), 1u);
    const std::string range = requests[0].Header("Range");
    ASSERT_EQ(range.rfind("bytes=", 0), 0u) << "not resumed: " << range;
    const std::uintmax_t from = std::stoull(range.substr(6));
    // At most about a second's bytes behind the file (about a fifth of it here).
    EXPECT_LE(from, onDisk);
    EXPECT_GE(from, onDisk / 2);
    ExpectResumedFrom(secondRun, path_, from, size_);
    ExpectInstalledWithNothingKept(release);
}

// The list names a new release between the runs: its package comes whole,
// and the old release's partial package and record are gone.
TEST_F(ResumeFlowTest, ListChangedBetweenTheRunsDownloadsTheNewReleaseFromZero) {
    ASSERT_NO_FATAL_FAILURE(DownloadSeventyPercent(LargeRelease("2.0.0")));
    CloseWindowAndWait();
    std::uintmax_t have = 0;
    KeptPackage(have);

    const TestRelease second = LargeRelease("2.1.0");
    const ScriptedResponse whole = StaticPackage(second, false);
    const size_t secondRun = server_.Requests().size();
    const std::string path = ServeRelease(second, whole);
    ASSERT_NO_FATAL_FAILURE(InstallToTheEnd());
    const std::vector<RecordedRequest> requests = RequestsFrom(secondRun, path);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_FALSE(requests[0].HasHeader("Range"));
    EXPECT_EQ(requests[0].bodyBytesSent, whole.body.size());
    ExpectInstalledWithNothingKept(second);
}

// What an earlier run may have left, written straight into the temporary
// folder, and how the next run must download.
struct LeftCase {
    const char* name;
    const wchar_t* version; // the package file's version
    // The record's bytes, given the package's checksum, half and size.
    std::string (*record)(const std::wstring& sha, size_t half, size_t size);
    bool damaged;      // a byte of the kept half is changed
    bool resumesFirst; // the first request asks for the rest
    size_t requests;   // requests for the package: the rest, then whole ones
};

std::string GoodRecord(const std::wstring& sha, size_t half, size_t size) {
    return PartialRecord(sha, half, size, kTag);
}

const LeftCase kLeftCases[] = {
    // Resumed, the checksum fails; then once more from zero, and installed.
    {"TamperedPart", L"2.0.0", GoodRecord, true, true, 2},
    {"GarbageRecord", L"2.0.0",
     [](const std::wstring&, size_t, size_t) { return std::string("\xff\xfe garbage"); }, false,
     false, 1},
    {"RecordOfAnotherChecksum", L"2.0.0",
     [](const std::wstring& sha, size_t half, size_t size) {
         return GoodRecord(std::wstring(sha.size(), L'e'), half, size);
     },
     false, false, 1},
    // Another release's part with its own record: swept.
    {"OtherVersionsPart", L"1.9.0", GoodRecord, false, false, 1},
};

void PrintTo(const LeftCase& c, std::ostream* out) {
    *out << c.name;
}

class LeftFromEarlierRunTest : public ResumeFlowTest,
                               public ::testing::WithParamInterface<LeftCase> {};

TEST_P(LeftFromEarlierRunTest, DownloadsOnlyWhatCanBeTrustedAndInstalls) {
    const LeftCase& c = GetParam();
    const TestRelease release = MakeRelease("2.0.0", Layout::Top);
    const ScriptedResponse package = StaticPackage(release, false);
    const size_t size = package.body.size();
    const size_t half = size / 2;
    const std::string path = ServeRelease(release, package);
    std::string part = package.body.substr(0, half);
    if (c.damaged) {
        part[half / 2] ^= 0x5a;
    }
    const std::wstring left = TempFolderPath() + L"Movora-" + c.version + L".zip";
    WriteFileBytes(left, part);
    WriteFileBytes(left + L".resume", c.record(Utf8ToWide(Sha256Hex(package.body)), half, size));

    ASSERT_NO_FATAL_FAILURE(InstallToTheEnd());
    const std::vector<RecordedRequest> requests = RequestsFrom(0, path);
    ASSERT_EQ(requests.size(), c.requests);
    EXPECT_EQ(requests.front().HasHeader("Range"), c.resumesFirst);
    EXPECT_FALSE(requests.back().HasHeader("Range") && c.requests > 1);
    size_t sent = 0;
    for (const RecordedRequest& request : requests) {
        sent += request.bodyBytesSent;
    }
    const size_t whole = c.requests - (c.resumesFirst ? 1 : 0);
    EXPECT_EQ(sent, (c.resumesFirst ? size - half : 0) + whole * size);
    ExpectInstalledWithNothingKept(release);
}

INSTANTIATE_TEST_SUITE_P(Cases, LeftFromEarlierRunTest, ::testing::ValuesIn(kLeftCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
