// What the program reads from another program's file: whether it can start
// as the setup program (the built programs, and the built setup program made
// wrong in one way each) and its version, without running or importing it.
#include "install/program_image.h"

#include "shell/setup_version.h"
#include "tests/support/pe_image.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <string>

using testing_support::BuiltProgram;
using testing_support::NtHeaders;
using testing_support::ReadFileBytes;
using testing_support::TempFolder;
using testing_support::Utf8Text;
using testing_support::WithFileVersion;
using testing_support::WriteFileBytes;

namespace {

std::string SetupProgram() {
    return ReadFileBytes(BuiltProgram(L"MovoraSetup.exe"));
}

// Where the section table begins, and where the last section's bytes end.
size_t SectionTableOffset(std::string& image) {
    IMAGE_NT_HEADERS64* nt = NtHeaders(image);
    return reinterpret_cast<const char*>(IMAGE_FIRST_SECTION(nt)) - image.data();
}

size_t EndOfSections(std::string& image) {
    IMAGE_NT_HEADERS64* nt = NtHeaders(image);
    const IMAGE_SECTION_HEADER* sections = IMAGE_FIRST_SECTION(nt);
    size_t end = 0;
    for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i) {
        end = std::max<size_t>(end, sections[i].PointerToRawData + sections[i].SizeOfRawData);
    }
    return end;
}

struct ImageCase {
    const char* name;
    std::function<std::string()> bytes;
    bool runnable;
};

void PrintTo(const ImageCase& c, std::ostream* out) {
    *out << c.name;
}

// The built setup program with one change.
std::function<std::string()> Changed(std::function<void(std::string&)> change) {
    return [change] {
        std::string image = SetupProgram();
        change(image);
        return image;
    };
}

class RunnableImageTest : public ::testing::TestWithParam<ImageCase> {};

TEST_P(RunnableImageTest, OnlyA64BitWindowsGuiProgramThatParsesWhole) {
    const ImageCase& c = GetParam();
    TempFolder folder;
    const std::wstring file = folder / L"MovoraSetup.exe";
    WriteFileBytes(file, c.bytes());
    EXPECT_EQ(IsRunnableSetupImage(file), c.runnable);
}

INSTANTIATE_TEST_SUITE_P(
    Images, RunnableImageTest,
    ::testing::Values(
        ImageCase{"TheBuiltSetupProgram", SetupProgram, true},
        ImageCase{"WithBytesAppendedAsASignatureIs",
                  [] { return SetupProgram() + std::string(4096, '\x5A'); }, true},
        ImageCase{"TheAppStandIn", [] { return ReadFileBytes(BuiltProgram(L"Movora.exe")); }, true},
        ImageCase{"AConsoleProgram",
                  [] { return ReadFileBytes(BuiltProgram(L"install_tests.exe")); }, false},
        ImageCase{"NotMZ", Changed([](std::string& image) { image[0] = 'Z'; }), false},
        ImageCase{"NoPESignature",
                  Changed([](std::string& image) { NtHeaders(image)->Signature ^= 0x100; }), false},
        ImageCase{"PE32", Changed([](std::string& image) {
                      NtHeaders(image)->OptionalHeader.Magic = IMAGE_NT_OPTIONAL_HDR32_MAGIC;
                  }),
                  false},
        ImageCase{"ARM64", Changed([](std::string& image) {
                      NtHeaders(image)->FileHeader.Machine = IMAGE_FILE_MACHINE_ARM64;
                  }),
                  false},
        ImageCase{"I386", Changed([](std::string& image) {
                      NtHeaders(image)->FileHeader.Machine = IMAGE_FILE_MACHINE_I386;
                  }),
                  false},
        ImageCase{"ConsoleSubsystem", Changed([](std::string& image) {
                      NtHeaders(image)->OptionalHeader.Subsystem = IMAGE_SUBSYSTEM_WINDOWS_CUI;
                  }),
                  false},
        ImageCase{"ADll", Changed([](std::string& image) {
                      NtHeaders(image)->FileHeader.Characteristics |= IMAGE_FILE_DLL;
                  }),
                  false},
        ImageCase{"NoSections", Changed([](std::string& image) {
                      NtHeaders(image)->FileHeader.NumberOfSections = 0;
                  }),
                  false},
        ImageCase{"OptionalHeaderTooShort", Changed([](std::string& image) {
                      NtHeaders(image)->FileHeader.SizeOfOptionalHeader = 64;
                  }),
                  false},
        ImageCase{"HeadersPastTheFirst64KiB", Changed([](std::string& image) {
                      reinterpret_cast<IMAGE_DOS_HEADER*>(image.data())->e_lfanew = 0x10000;
                  }),
                  false},
        ImageCase{"NegativeHeaderOffset", Changed([](std::string& image) {
                      reinterpret_cast<IMAGE_DOS_HEADER*>(image.data())->e_lfanew = -4;
                  }),
                  false},
        ImageCase{"CutInsideTheSectionTable",
                  Changed([](std::string& image) { image.resize(SectionTableOffset(image) + 20); }),
                  false},
        ImageCase{"CutInsideTheLastSection",
                  Changed([](std::string& image) { image.resize(EndOfSections(image) - 1); }),
                  false},
        ImageCase{"JustMZ", [] { return std::string("MZ"); }, false},
        ImageCase{"Empty", [] { return std::string(); }, false}),
    [](const ::testing::TestParamInfo<ImageCase>& info) { return std::string(info.param.name); });

TEST(RunnableImage, NothingAndAFolderAreNoProgram) {
    TempFolder folder;
    EXPECT_FALSE(IsRunnableSetupImage(folder / L"missing.exe"));
    EXPECT_FALSE(IsRunnableSetupImage(folder.path()));
}

// The version is read from the file's resource, as four numbers; a program
// or file without one has none.
TEST(ProgramVersion, ReadFromTheFixedPartOfTheVersionResource) {
    TempFolder folder;
    const std::wstring file = folder / L"MovoraSetup.exe";

    std::wstring built;
    for (const char c : std::string(MOVORA_SETUP_VERSION_TEXT)) {
        built.push_back(static_cast<wchar_t>(c));
    }
    while (std::count(built.begin(), built.end(), L'.') < 3) {
        built += L".0";
    }
    EXPECT_EQ(ReadProgramVersion(BuiltProgram(L"MovoraSetup.exe")), built);

    WriteFileBytes(file, WithFileVersion(SetupProgram(), 10, 0, 65535, 7));
    EXPECT_EQ(ReadProgramVersion(file), L"10.0.65535.7");

    EXPECT_EQ(ReadProgramVersion(BuiltProgram(L"Movora.exe")), L"") << "the app stand-in has none";
    WriteFileBytes(file, "MZ and no more\n");
    EXPECT_EQ(ReadProgramVersion(file), L"");
    EXPECT_EQ(ReadProgramVersion(folder / L"missing.exe"), L"");
    EXPECT_EQ(RunningProgramVersion(), L"") << "this test program has no version resource";
}

struct ReplaceCase {
    const wchar_t* version;
    const wchar_t* installed;
    bool mayReplace;
};

void PrintTo(const ReplaceCase& c, std::ostream* out) {
    *out << Utf8Text(c.version) << " over " << Utf8Text(c.installed);
}

class MayReplaceTest : public ::testing::TestWithParam<ReplaceCase> {};

TEST_P(MayReplaceTest, NotOlderReplacesAndNoVersionIsTheOldest) {
    const ReplaceCase& c = GetParam();
    EXPECT_EQ(MayReplaceVersion(c.version, c.installed), c.mayReplace);
}

INSTANTIATE_TEST_SUITE_P(Versions, MayReplaceTest,
                         ::testing::Values(ReplaceCase{L"5.2.0.0", L"5.1.9.9", true},
                                           ReplaceCase{L"5.2.0.0", L"5.2.0.0", true},
                                           ReplaceCase{L"5.2.0.0", L"5.2.0.1", false},
                                           ReplaceCase{L"10.0.0.0", L"9.9.9.9", true},
                                           ReplaceCase{L"9.0.0.0", L"10.0.0.0", false},
                                           ReplaceCase{L"0.1.3.0", L"", true},
                                           ReplaceCase{L"", L"", true},
                                           ReplaceCase{L"", L"0.0.0.1", false}));

} // namespace
