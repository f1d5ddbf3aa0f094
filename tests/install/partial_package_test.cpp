// A partial package kept across runs: a failed download leaves the bytes
// with a record beside them; the next run with the same checksum asks only
// for the rest, and everything that makes the kept bytes doubtful (a record
// that does not parse, another checksum, a size that disagrees, damaged
// bytes) costs a download from zero, never a stuck user. Through the real
// transfer, the loopback server answering ranges, and the install sequence.
#include "feed/attempt_rule.h"
#include "install/partial_package.h"
#include "shell/app_state.h"
#include "shell/text.h"
#include "tests/install/sequence_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;
using namespace install_testing;
using namespace testing_support;

namespace {

const char kTag[] = "\"pkg-2.0\"";

DWORD NoPause(DWORD) {
    return 0;
}

class PartialPackageTest : public SequenceTest {
  protected:
    void SetUp() override {
        SequenceTest::SetUp();
        savedPause_ = g_transferWaits.pause;
        g_transferWaits.pause = NoPause;
        release_ = MakeRelease("2.0", Layout::Top);
        zip_ = ZipBytes(release_.entries);
        sha_ = Utf8ToWide(Sha256Hex(zip_));
        SetRelease(server_.Url(kPath), L"2.0", sha_);
    }
    void TearDown() override {
        g_transferWaits.pause = savedPause_;
        SequenceTest::TearDown();
    }
    // The package as a static web server serves it, ranges answered.
    ScriptedResponse Static() const {
        ScriptedResponse response{200, zip_};
        response.etag = kTag;
        response.ranges = true;
        return response;
    }
    std::wstring Package(const std::wstring& version = L"2.0") const {
        return TempFolderPath() + L"Movora-" + version + L".zip";
    }
    std::wstring Record(const std::wstring& version = L"2.0") const {
        return Package(version) + kPartialRecordSuffix;
    }
    size_t Half() const { return zip_.size() / 2; }
    // A server without ranges whose connection breaks at half every time,
    // until the attempt rule gives up on it.
    ScriptedResponse BreaksAtHalf() const {
        ScriptedResponse response = Static();
        response.ranges = false;
        response.closeAfter = Half();
        return response;
    }

    static constexpr char kPath[] = "/releases/Movora-2.0.zip";
    TestRelease release_;
    std::string zip_;
    std::wstring sha_;
    DWORD (*savedPause_)(DWORD) = nullptr;
};

// A run whose download keeps breaking off at half keeps those bytes and
// their record; the next run asks for the rest with the recorded validator
// and installs, having been sent the package once in all.
TEST_F(PartialPackageTest, FailedRunKeepsThePartAndTheNextRunResumesIt) {
    server_.Script(kPath, BreaksAtHalf());

    ASSERT_FALSE(Install());
    EXPECT_EQ(fs::file_size(Package()), Half());
    ASSERT_TRUE(fs::exists(Record()));
    const std::string record = ReadFileBytes(Record());
    const std::string expected = PartialRecord(sha_, Half(), zip_.size(), kTag);
    // All but the URL, which names this test's server.
    const size_t url = expected.find(RecordBytes(L"http"));
    ASSERT_EQ(record.size(), expected.size());
    EXPECT_TRUE(record.compare(0, url, expected, 0, url) == 0);
    EXPECT_NE(record.find(RecordBytes(server_.Url(kPath))), std::string::npos);

    const size_t sentBefore = server_.BodyBytesSent();
    server_.Script(kPath, Static());
    ASSERT_TRUE(Install()) << Utf8Text(error_);
    ExpectInstalled(release_);
    const auto requests = server_.Requests();
    EXPECT_EQ(requests.back().Header("Range"), "bytes=" + std::to_string(Half()) + "-");
    EXPECT_EQ(requests.back().Header("If-Range"), kTag);
    EXPECT_EQ(server_.BodyBytesSent() - sentBefore, zip_.size() - Half());
}

// What a kept record and part may be found as, and what the next run does.
struct KeptCase {
    const char* name;
    // The record's bytes, given the checksum, the half and the total.
    std::string (*record)(const std::wstring& sha, size_t half, size_t total);
    bool damagedPart; // the kept bytes differ from the package's
    bool resumes;     // the first request asks for the rest
};

std::string Good(const std::wstring& sha, size_t half, size_t total) {
    return PartialRecord(sha, half, total, kTag);
}

const KeptCase kKeptCases[] = {
    {"Whole", Good, false, true},
    {"Garbage", [](const std::wstring&, size_t, size_t) { return RecordBytes(L"\x7f\x01zz"); },
     false, false},
    {"Truncated",
     [](const std::wstring& sha, size_t half, size_t) {
         return RecordBytes(sha + L"\n" + std::to_wstring(half) + L"\n");
     },
     false, false},
    {"OtherChecksum",
     [](const std::wstring& sha, size_t half, size_t total) {
         return Good(std::wstring(sha.size(), L'0'), half, total);
     },
     false, false},
    {"SizeDisagrees",
     [](const std::wstring& sha, size_t half, size_t total) { return Good(sha, half + 1, total); },
     false, false},
    {"ValidatorThatWouldSplitTheHeader",
     [](const std::wstring& sha, size_t half, size_t total) {
         return PartialRecord(sha, half, total, "\"a\"\rX-Evil: 1");
     },
     false, false},
    // Resumed, the checksum fails; then once more from zero: half + whole.
    {"DamagedPart", Good, true, true},
};

void PrintTo(const KeptCase& c, std::ostream* out) {
    *out << c.name;
}

class KeptPartTest : public PartialPackageTest, public ::testing::WithParamInterface<KeptCase> {};

TEST_P(KeptPartTest, NextRunResumesOnlyWhatItCanTrust) {
    const KeptCase& c = GetParam();
    std::string part = zip_.substr(0, Half());
    if (c.damagedPart) {
        part[part.size() / 2] ^= 0x5a;
    }
    WriteFileBytes(Package(), part);
    WriteFileBytes(Record(), c.record(sha_, Half(), zip_.size()));
    server_.Script(kPath, Static());

    ASSERT_TRUE(Install()) << Utf8Text(error_);
    ExpectInstalled(release_);
    const auto requests = server_.Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front().HasHeader("Range"), c.resumes);
    EXPECT_EQ(requests.back().HasHeader("Range"), c.resumes && !c.damagedPart);
    EXPECT_EQ(requests.size(), c.damagedPart ? 2u : 1u);
    const size_t rest = c.resumes ? zip_.size() - Half() : 0;
    const size_t whole = c.resumes && !c.damagedPart ? 0 : zip_.size();
    EXPECT_EQ(server_.BodyBytesSent(), rest + whole);
}

INSTANTIATE_TEST_SUITE_P(Cases, KeptPartTest, ::testing::ValuesIn(kKeptCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A process that died after the last record left more bytes than it counts,
// and after a power cut those may be anything: they are cut off, and the
// next run asks for the rest from the recorded byte on.
TEST_F(PartialPackageTest, BytesBeyondTheRecordAreCutOff) {
    WriteFileBytes(Package(), zip_.substr(0, Half()) + std::string(100, '\xee'));
    WriteFileBytes(Record(), Good(sha_, Half(), zip_.size()));
    server_.Script(kPath, Static());

    ASSERT_TRUE(Install()) << Utf8Text(error_);
    ExpectInstalled(release_);
    const auto requests = server_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests.front().Header("Range"), "bytes=" + std::to_string(Half()) + "-");
    EXPECT_EQ(server_.BodyBytesSent(), zip_.size() - Half());
}

// The server's bytes are not what the list names: resumed, the checksum
// fails, the download from zero fails it too, and the sentence stands.
TEST_F(PartialPackageTest, ChecksumThatFailsFromZeroTooStands) {
    WriteFileBytes(Package(), zip_.substr(0, Half()));
    SetChecksum(std::wstring(sha_.size(), L'1'));
    WriteFileBytes(Record(), Good(std::wstring(sha_.size(), L'1'), Half(), zip_.size()));
    server_.Script(kPath, Static());

    EXPECT_FALSE(Install());
    EXPECT_EQ(error_, L"The download did not match its checksum.");
    EXPECT_EQ(server_.Requests().size(), 2u) << "resumed once, then once from zero, no more";
    EXPECT_EQ(PackageFilesInTemp(), std::vector<std::wstring>());
}

// Without a checksum nothing kept may be trusted, and nothing is kept.
TEST_F(PartialPackageTest, NoChecksumNeitherResumesNorKeeps) {
    WriteFileBytes(Package(), zip_.substr(0, Half()));
    WriteFileBytes(Record(), Good(L"", Half(), zip_.size()));
    SetChecksum(L"");
    server_.Script(kPath, BreaksAtHalf());

    EXPECT_FALSE(Install());
    EXPECT_FALSE(server_.Requests().front().HasHeader("Range"));
    EXPECT_EQ(PackageFilesInTemp(), std::vector<std::wstring>());
}

// Another version's part and record are swept, and this run's package
// installs from zero; an unrelated file of the temporary folder stays.
TEST_F(PartialPackageTest, OtherVersionsPartIsSwept) {
    WriteFileBytes(Package(L"1.9"), zip_.substr(0, Half()));
    WriteFileBytes(Record(L"1.9"), Good(sha_, Half(), zip_.size()));
    const std::wstring unrelated = TempFolderPath() + L"Movora-notes.txt";
    WriteFileBytes(unrelated, "keep");
    server_.Script(kPath, Static());

    ASSERT_TRUE(Install()) << Utf8Text(error_);
    ExpectInstalled(release_);
    EXPECT_FALSE(server_.Requests().front().HasHeader("Range"));
    EXPECT_TRUE(fs::exists(unrelated));
    fs::remove(unrelated);
}

} // namespace
