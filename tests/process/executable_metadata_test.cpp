// Reads the built MovoraSetup.exe as a file: version block, manifest, icon
// group and the DLLs it imports.
#include "shell/setup_version.h"
#include "tests/support/pe_image.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using testing_support::BuiltProgram;

namespace {

// Reads the whole version resource of the built program into memory; a size of 0 or a failed read
// leaves the vector empty, so every caller checks for an empty block before querying it.
std::vector<unsigned char> VersionBlock() {
    const std::wstring exe = BuiltProgram(L"MovoraSetup.exe");
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(exe.c_str(), &ignored);
    std::vector<unsigned char> block(size);
    if (size == 0 || !GetFileVersionInfoW(exe.c_str(), 0, size, block.data())) {
        block.clear();
    }
    return block;
}

// The build's version (MOVORA_SETUP_VERSION), four numbers, missing ones 0.
constexpr WORD kBuildVersion[4] = {MOVORA_SETUP_VERSION_NUMBERS};
// The empty wide literal placed before the macro's narrow text makes the joined literal wide, so
// it can be compared with the wide strings in the string table.
constexpr wchar_t kBuildVersionText[] = L"" MOVORA_SETUP_VERSION_TEXT;

TEST(ExecutableMetadata, FixedVersionIsTheBuildsVersion) {
    std::vector<unsigned char> block = VersionBlock();
    ASSERT_FALSE(block.empty());
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    const DWORD high = MAKELONG(kBuildVersion[1], kBuildVersion[0]);
    const DWORD low = MAKELONG(kBuildVersion[3], kBuildVersion[2]);
    EXPECT_EQ(fixed->dwFileVersionMS, high);
    EXPECT_EQ(fixed->dwFileVersionLS, low);
    EXPECT_EQ(fixed->dwProductVersionMS, high);
    EXPECT_EQ(fixed->dwProductVersionLS, low);
}

TEST(ExecutableMetadata, StringTableHoldsEveryString) {
    std::vector<unsigned char> block = VersionBlock();
    ASSERT_FALSE(block.empty());
    WORD* translation = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation",
                               reinterpret_cast<void**>(&translation), &length));
    // The translation value is a pair of WORDs, language then code page, and 4 bytes means exactly
    // one pair; the string table key queried below is built from that same pair.
    ASSERT_EQ(length, 4u);
    EXPECT_EQ(translation[0], 0x0409);
    EXPECT_EQ(translation[1], 0x04B0);

    const std::pair<const wchar_t*, const wchar_t*> expected[] = {
        {L"CompanyName", L"Movora"},
        {L"FileDescription", L"Movora Setup"},
        {L"FileVersion", kBuildVersionText},
        {L"InternalName", L"MovoraSetup"},
        {L"OriginalFilename", L"MovoraSetup.exe"},
        {L"ProductName", L"Movora"},
        {L"ProductVersion", kBuildVersionText},
    };
    for (const auto& [name, value] : expected) {
        wchar_t* text = nullptr;
        const std::wstring query = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
        ASSERT_TRUE(
            VerQueryValueW(block.data(), query.c_str(), reinterpret_cast<void**>(&text), &length))
            << fs::path(name).string();
        EXPECT_STREQ(text, value) << fs::path(name).string();
    }
}

// Lets unique_ptr release the module with FreeLibrary when it goes out of scope.
struct ModuleFreer {
    void operator()(HMODULE module) const { FreeLibrary(module); }
};
using UniqueModule = std::unique_ptr<std::remove_pointer_t<HMODULE>, ModuleFreer>;

// Maps the executable only as a data and resource image, so none of its code runs; a null module
// means the file could not be mapped.
UniqueModule LoadAsResources() {
    return UniqueModule(LoadLibraryExW(BuiltProgram(L"MovoraSetup.exe").c_str(), nullptr,
                                       LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE));
}

// Returns an empty string when the resource is absent, and copies its bytes so the result stays
// valid after the module is freed.
std::string ResourceBytes(HMODULE module, LPCWSTR name, LPCWSTR type) {
    HRSRC resource = FindResourceW(module, name, type);
    if (resource == nullptr) {
        return std::string();
    }
    const auto* data = static_cast<const char*>(LockResource(LoadResource(module, resource)));
    return std::string(data, SizeofResource(module, resource));
}

TEST(ExecutableMetadata, ManifestAsksForNoElevationAndPerMonitorDpi) {
    UniqueModule module = LoadAsResources();
    ASSERT_TRUE(module);
    const std::string manifest = ResourceBytes(module.get(), MAKEINTRESOURCEW(1), RT_MANIFEST);
    ASSERT_FALSE(manifest.empty());
    const std::string version =
        "version=\"" + std::to_string(kBuildVersion[0]) + "." + std::to_string(kBuildVersion[1]) +
        "." + std::to_string(kBuildVersion[2]) + "." + std::to_string(kBuildVersion[3]) + "\"";
    for (const std::string& part :
         {std::string("name=\"Movora.Setup\""), version,
          std::string("processorArchitecture=\"amd64\""), std::string("level=\"asInvoker\""),
          std::string("uiAccess=\"false\""), std::string(">PerMonitorV2<")}) {
        // Each part is a plain substring search, so attribute order and the surrounding XML layout
        // do not matter.
        EXPECT_NE(manifest.find(part), std::string::npos) << part;
    }
}

#pragma pack(push, 2)
struct IconGroupHeader {
    WORD reserved;
    WORD type;
    WORD count;
};
// Under pack(2) the entry is 14 bytes with no trailing padding, and the header is 6 bytes,
// matching the resource's on-disk records; under default packing the entry would round up to 16
// bytes.
struct IconGroupEntry {
    BYTE width;
    BYTE height;
    BYTE colourCount;
    BYTE reserved;
    WORD planes;
    WORD bitCount;
    DWORD bytes;
    WORD id;
};
#pragma pack(pop)

TEST(ExecutableMetadata, IconGroupOneHoldsEightSizesIn32Bit) {
    UniqueModule module = LoadAsResources();
    ASSERT_TRUE(module);
    const std::string group = ResourceBytes(module.get(), MAKEINTRESOURCEW(1), RT_GROUP_ICON);
    ASSERT_GE(group.size(), sizeof(IconGroupHeader));
    const auto* header = reinterpret_cast<const IconGroupHeader*>(group.data());
    // The size must match exactly: eight entries give 6 + 8 * 14 = 118 bytes, so extra bytes or a
    // wrong count both fail here before the entries are read.
    ASSERT_EQ(group.size(), sizeof(IconGroupHeader) + header->count * sizeof(IconGroupEntry));
    const auto* entries = reinterpret_cast<const IconGroupEntry*>(header + 1);

    std::set<int> sizes;
    for (WORD i = 0; i < header->count; ++i) {
        // In the icon format a width or height byte of 0 stands for 256 pixels.
        const int side = entries[i].width == 0 ? 256 : entries[i].width;
        EXPECT_EQ(entries[i].height == 0 ? 256 : entries[i].height, side);
        EXPECT_EQ(entries[i].bitCount, 32) << side;
        // Each entry's id must name an RT_ICON resource that actually holds data.
        EXPECT_FALSE(ResourceBytes(module.get(), MAKEINTRESOURCEW(entries[i].id), RT_ICON).empty())
            << side;
        sizes.insert(side);
    }
    // The set ignores order, and a repeated size would collapse into one element and fail to match
    // the eight expected sizes.
    EXPECT_EQ(sizes, (std::set<int>{16, 20, 24, 32, 40, 48, 64, 256}));
}

// The imports of a built program that Windows would not take from its
// known-DLL list: each of them would be searched for in the program's own
// folder first, where a planted copy runs before the program's first line.
std::vector<std::string> ImportsOutsideKnownDlls(const std::wstring& program) {
    // Windows 10 and 11 keep these in the KnownDLLs section.
    static const char* const kKnownDlls[] = {
        "advapi32.dll", "clbcatq.dll",  "combase.dll", "comdlg32.dll", "coml2.dll",   "gdi32.dll",
        "gdiplus.dll",  "imagehlp.dll", "imm32.dll",   "kernel32.dll", "msctf.dll",   "msvcrt.dll",
        "normaliz.dll", "nsi.dll",      "ole32.dll",   "oleaut32.dll", "psapi.dll",   "rpcrt4.dll",
        "sechost.dll",  "setupapi.dll", "shcore.dll",  "shell32.dll",  "shlwapi.dll", "user32.dll",
        "wldap32.dll",  "ws2_32.dll"};
    const std::vector<std::string> dlls = testing_support::ImportedDlls(program);
    // Without this check, a failed import read would return nothing outside the list and pass the
    // test without checking anything.
    EXPECT_FALSE(dlls.empty()) << "no imports read";
    std::vector<std::string> outside;
    for (const std::string& dll : dlls) {
        // Each name is matched by exact string equality against the list, with no case folding.
        if (std::find_if(std::begin(kKnownDlls), std::end(kKnownDlls),
                         [&](const char* known) { return dll == known; }) == std::end(kKnownDlls)) {
            outside.push_back(dll);
        }
    }
    return outside;
}

TEST(ExecutableMetadata, IsAWindowsGuiProgram) {
    const std::string image = testing_support::ReadImage(BuiltProgram(L"MovoraSetup.exe"));
    // A GUI subsystem means Windows starts the program without a console window.
    EXPECT_EQ(testing_support::NtHeaders(image)->OptionalHeader.Subsystem,
              IMAGE_SUBSYSTEM_WINDOWS_GUI);
}

TEST(ExecutableMetadata, ImportsOnlyKnownDlls) {
    // Comparing with an empty vector makes a failure print the names of any DLLs found outside the
    // list.
    EXPECT_EQ(ImportsOutsideKnownDlls(BuiltProgram(L"MovoraSetup.exe")),
              std::vector<std::string>{});
    // The check sees a program that imports WinHTTP directly (the benchmark
    // program does, for its raw loop).
    const std::vector<std::string> bench = ImportsOutsideKnownDlls(BuiltProgram(L"feed_bench.exe"));
    // winhttp.dll is not in the known list, so it must appear in the benchmark program's result,
    // which shows the check can report an import.
    EXPECT_NE(std::find(bench.begin(), bench.end(), "winhttp.dll"), bench.end());
}

} // namespace
