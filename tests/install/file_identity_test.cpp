// IsSameFile on real files: one file however its path is spelled, or through
// another hard link, against a byte-identical copy, a neighbour and a path
// where nothing is.
#include "install/file_identity.h"

#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <functional>
#include <ostream>
#include <string>

using testing_support::TempFolder;
using testing_support::Utf8Text;
using testing_support::WriteFileBytes;

namespace {

// A folder holding "Setup File.exe", a byte copy of it and a second hard
// link to it, for paths spelled in every way.
class SameFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        WriteFileBytes(File(), "MZ one setup program\n");
        WriteFileBytes(folder_ / L"copy.exe", "MZ one setup program\n");
        ASSERT_TRUE(CreateHardLinkW((folder_ / L"link.exe").c_str(), File().c_str(), nullptr))
            << GetLastError();
        CreateDirectoryW((folder_ / L"sub").c_str(), nullptr);
    }

    std::wstring File() const { return folder_ / L"Setup File.exe"; }

    TempFolder folder_;
};

std::wstring Upper(std::wstring text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](wchar_t c) { return static_cast<wchar_t>(std::towupper(c)); });
    return text;
}

std::wstring WithSlashes(std::wstring text) {
    std::replace(text.begin(), text.end(), L'\\', L'/');
    return text;
}

std::wstring ShortForm(const std::wstring& path) {
    wchar_t buffer[MAX_PATH] = {};
    const DWORD length = GetShortPathNameW(path.c_str(), buffer, MAX_PATH);
    return length > 0 && length < MAX_PATH ? std::wstring(buffer, length) : path;
}

struct SpellingCase {
    const char* name;
    // The second path, given the folder and the file's own path.
    std::function<std::wstring(const std::wstring& folder, const std::wstring& file)> other;
    bool same;
};

void PrintTo(const SpellingCase& c, std::ostream* out) {
    *out << c.name;
}

class SameFileSpellingTest : public SameFileTest,
                             public ::testing::WithParamInterface<SpellingCase> {};

TEST_P(SameFileSpellingTest, DecidesByIdentity) {
    const SpellingCase& c = GetParam();
    const std::wstring other = c.other(folder_.path(), File());
    EXPECT_EQ(IsSameFile(File(), other), c.same) << Utf8Text(other);
    EXPECT_EQ(IsSameFile(other, File()), c.same) << "not symmetric: " << Utf8Text(other);
}

INSTANTIATE_TEST_SUITE_P(
    Spellings, SameFileSpellingTest,
    ::testing::Values(
        SpellingCase{"TheSamePath", [](auto&, auto& file) { return file; }, true},
        SpellingCase{"OtherLetterCase", [](auto&, auto& file) { return Upper(file); }, true},
        SpellingCase{"ForwardSlashes", [](auto&, auto& file) { return WithSlashes(file); }, true},
        SpellingCase{"ThroughDotDot",
                     [](auto& folder, auto&) { return folder + L"\\sub\\..\\.\\Setup File.exe"; },
                     true},
        SpellingCase{"ShortName", [](auto&, auto& file) { return ShortForm(file); }, true},
        SpellingCase{"AnotherHardLink", [](auto& folder, auto&) { return folder + L"\\link.exe"; },
                     true},
        SpellingCase{"AByteCopy", [](auto& folder, auto&) { return folder + L"\\copy.exe"; },
                     false},
        SpellingCase{"ItsFolder", [](auto& folder, auto&) { return folder; }, false},
        SpellingCase{"NothingThere",
                     [](auto& folder, auto&) { return folder + L"\\Setup File.old"; }, false},
        SpellingCase{"EmptyPath", [](auto&, auto&) { return std::wstring(); }, false}),
    [](const ::testing::TestParamInfo<SpellingCase>& info) {
        return std::string(info.param.name);
    });

// The running program can be opened for its identity while it runs. (A hard
// link to it from the install root cannot be shown here: Wine gives each
// drive letter a volume of its own, and the build lies on another drive than
// the test prefix; on Windows a hard link never leaves its volume anyway.)
TEST_F(SameFileTest, TheRunningProgramIsItselfAndNoCopyOfIt) {
    const std::wstring running = RunningProgramPath();
    ASSERT_FALSE(running.empty());
    EXPECT_TRUE(IsSameFile(running, Upper(running)));

    const std::wstring copy = folder_ / L"tests copy.exe";
    ASSERT_TRUE(CopyFileW(running.c_str(), copy.c_str(), FALSE));
    EXPECT_FALSE(IsSameFile(running, copy));
}

} // namespace
