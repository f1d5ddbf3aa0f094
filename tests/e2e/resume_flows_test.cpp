// A download kept across runs, with the real MovoraSetup.exe: kept bytes or
// records that cannot be trusted costing one download from zero, partials of
// other releases swept. What the server saw and what got
// installed are checked, not the program's inner steps.
#include "tests/e2e/flow_fixture.h"

#include "shell/text.h"
#include "system/uninstall_entry.h"
#include "tests/system/system_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;
using namespace testing_support;
using namespace install_testing;
using namespace system_testing;
using namespace e2e_testing;

namespace {

const char kTag[] = "\"movora-package\"";

// The package as a static web server serves it (ranges, a strong ETag).
ScriptedResponse StaticPackage(const TestRelease& release) {
    ScriptedResponse package{200, ZipBytes(release.entries)};
    package.etag = kTag;
    package.ranges = true;
    return package;
}

class ResumeFlowTest : public SetupFlowTest {
  protected:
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
};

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
    const ScriptedResponse package = StaticPackage(release);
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
