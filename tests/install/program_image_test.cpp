// What the program reads from another program's file: whether it can start
// as the setup program (the built programs, and the built setup program made
// wrong in one way each) and its version, without running or importing it.
// How the versions order the setup copy is shown in setup_copy_test.cpp.
#include "install/program_image.h"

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
using testing_support::WithFileVersion;
using testing_support::WriteFileBytes;

namespace {

// Each call reads the built setup program afresh, so every case that changes it works on its own
// copy and no change reaches another case.
std::string SetupProgram() {
    return ReadFileBytes(BuiltProgram(L"MovoraSetup.exe"));
}

// Where the section table begins, and where the last section's bytes end.
size_t SectionTableOffset(std::string& image) {
    // NtHeaders hands back a writable pointer into image, which is why the string is taken by
    // non-const reference. IMAGE_FIRST_SECTION steps past the optional header by
    // SizeOfOptionalHeader, and subtracting image.data() turns that address into a byte offset in
    // the file.
    IMAGE_NT_HEADERS64* nt = NtHeaders(image);
    return reinterpret_cast<const char*>(IMAGE_FIRST_SECTION(nt)) - image.data();
}

size_t EndOfSections(std::string& image) {
    IMAGE_NT_HEADERS64* nt = NtHeaders(image);
    const IMAGE_SECTION_HEADER* sections = IMAGE_FIRST_SECTION(nt);
    size_t end = 0;
    // The end is the largest PointerToRawData + SizeOfRawData over every section, so the order of
    // the table does not matter. For example, sections at 0x400 (0x200 bytes) and 0x600 (0x1000
    // bytes) end at 0x1600.
    for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i) {
        end = std::max<size_t>(end, sections[i].PointerToRawData + sections[i].SizeOfRawData);
    }
    return end;
}

// The name generator turns name into the test's name. bytes runs only when its case runs, so built
// programs are read then and not at instantiation. runnable is the answer IsRunnableSetupImage
// must give.
struct ImageCase {
    const char* name;
    std::function<std::string()> bytes;
    bool runnable;
};

// Lets gtest print a failing case by its name rather than by its raw bytes.
void PrintTo(const ImageCase& c, std::ostream* out) {
    *out << c.name;
}

// The built setup program with one change.
std::function<std::string()> Changed(std::function<void(std::string&)> change) {
    // change is captured by value because the returned function outlives the argument.
    return [change] {
        std::string image = SetupProgram();
        change(image);
        return image;
    };
}

class RunnableImageTest : public ::testing::TestWithParam<ImageCase> {};

// The bytes are written under the setup program's own file name in a fresh folder, because
// IsRunnableSetupImage reads a path and not bytes.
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
                      // 64 bytes is less than an IMAGE_OPTIONAL_HEADER64, which takes 240, so the
                      // fields the check needs would lie outside the declared header.
                      NtHeaders(image)->FileHeader.SizeOfOptionalHeader = 64;
                  }),
                  false},
        ImageCase{"HeaderOffsetBeyondTheFirst4KiB", Changed([](std::string& image) {
                      reinterpret_cast<IMAGE_DOS_HEADER*>(image.data())->e_lfanew = 4096;
                  }),
                  false},
        ImageCase{"NegativeHeaderOffset", Changed([](std::string& image) {
                      // e_lfanew is a signed LONG, so a negative offset must be refused rather
                      // than read before the start of the file.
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

// A path with nothing at it and a path that is a folder both give false rather than an error.
TEST(RunnableImage, NothingAndAFolderAreNoProgram) {
    TempFolder folder;
    EXPECT_FALSE(IsRunnableSetupImage(folder / L"missing.exe"));
    EXPECT_FALSE(IsRunnableSetupImage(folder.path()));
}

// The version is read from the file's resource, its four numbers from the
// highest; a program without one, or one that cannot start, has none (0, the
// oldest). The running program's own is the one its built file carries.
constexpr ProgramVersion Version(WORD major, WORD minor, WORD build, WORD revision) {
    // The four numbers are packed into 16 bits each, major highest, so one integer comparison
    // orders versions. For example, Version(10, 0, 65535, 7) is 0x000A0000FFFF0007.
    return ProgramVersion{major} << 48 | ProgramVersion{minor} << 32 | ProgramVersion{build} << 16 |
           revision;
}

TEST(SetupProgramVersion, ReadFromTheFixedPartOfTheVersionResource) {
    EXPECT_EQ(ReadSetupProgramVersion(BuiltProgram(L"MovoraSetup.exe")),
              testing_support::BuildVersion());
    // The test program is built with the build's version resource, so the running program's
    // version must equal BuildVersion.
    EXPECT_EQ(RunningProgramVersion(), testing_support::BuildVersion());

    TempFolder folder;
    const std::wstring file = folder / L"MovoraSetup.exe";
    WriteFileBytes(file, WithFileVersion(SetupProgram(), 10, 0, 65535, 7));
    EXPECT_EQ(ReadSetupProgramVersion(file), Version(10, 0, 65535, 7));
    // 9.65535.65535.65535 packs to 0x0009FFFFFFFFFFFF, which is below 0x000A0000FFFF0007 because
    // the major number decides first.
    EXPECT_GT(ReadSetupProgramVersion(file), Version(9, 65535, 65535, 65535))
        << "not number by number";

    std::string console = WithFileVersion(SetupProgram(), 10, 0, 0, 0);
    NtHeaders(console)->OptionalHeader.Subsystem = IMAGE_SUBSYSTEM_WINDOWS_CUI;
    WriteFileBytes(file, console);
    EXPECT_EQ(ReadSetupProgramVersion(file), 0u) << "a program that cannot start";
    EXPECT_EQ(ReadSetupProgramVersion(BuiltProgram(L"Movora.exe")), 0u)
        << "the app stand-in has no version resource";
    // A file that starts with MZ but holds no headers gives 0 rather than an error, as does a path
    // with no file.
    WriteFileBytes(file, "MZ and no more\n");
    EXPECT_EQ(ReadSetupProgramVersion(file), 0u);
    EXPECT_EQ(ReadSetupProgramVersion(folder / L"missing.exe"), 0u);
}

} // namespace
