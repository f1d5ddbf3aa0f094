/*
 * Reads a built program's bytes and reaches its 64-bit NT headers through the offset in the DOS
 * header. It patches the version numbers of the version resource in a copy of the image, and lists
 * the DLLs named in the import table. Problems a test should notice are reported through gtest's
 * ADD_FAILURE and EXPECT_EQ.
 */
#include "tests/support/pe_image.h"

#include "shell/setup_version.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <utility>

namespace testing_support {

std::string ReadImage(const std::wstring& program) {
    return ReadFileBytes(program);
}

// Follows e_lfanew as read, so the image must hold a DOS header and the headers it points at.
const IMAGE_NT_HEADERS64* NtHeaders(const std::string& image) {
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(image.data());
    return reinterpret_cast<const IMAGE_NT_HEADERS64*>(image.data() + dos->e_lfanew);
}

IMAGE_NT_HEADERS64* NtHeaders(std::string& image) {
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(image.data());
    return reinterpret_cast<IMAGE_NT_HEADERS64*>(image.data() + dos->e_lfanew);
}

std::string WithFileVersion(std::string image, WORD major, WORD minor, WORD build, WORD revision) {
    // The fixed part follows the resource's key and begins with its
    // signature, 0xFEEF04BD, little-endian (which code may hold as well).
    const wchar_t key[] = L"VS_VERSION_INFO";
    // The key is matched as its UTF-16 bytes including the terminating zero, which sizeof counts.
    const size_t keyAt = image.find(std::string(reinterpret_cast<const char*>(key), sizeof(key)));
    const size_t at =
        keyAt == std::string::npos ? keyAt : image.find(std::string("\xBD\x04\xEF\xFE", 4), keyAt);
    if (at == std::string::npos || image.size() - at < sizeof(VS_FIXEDFILEINFO)) {
        ADD_FAILURE() << "the image has no version resource";
        return image;
    }
    VS_FIXEDFILEINFO fixed{};
    // Copied out and back with memcpy because the structure may sit at any byte offset.
    std::memcpy(&fixed, image.data() + at, sizeof(fixed));
    fixed.dwFileVersionMS = fixed.dwProductVersionMS = MAKELONG(minor, major);
    fixed.dwFileVersionLS = fixed.dwProductVersionLS = MAKELONG(revision, build);
    std::memcpy(image.data() + at, &fixed, sizeof(fixed));
    return image;
}

std::string WithFileVersion(std::string image, std::uint64_t version) {
    // Example: 0x0001000200030004 unpacks to 1, 2, 3, 4.
    return WithFileVersion(std::move(image), static_cast<WORD>(version >> 48),
                           static_cast<WORD>(version >> 32), static_cast<WORD>(version >> 16),
                           static_cast<WORD>(version));
}

std::uint64_t BuildVersion() {
    constexpr WORD kNumbers[4] = {MOVORA_SETUP_VERSION_NUMBERS};
    std::uint64_t version = 0;
    for (const WORD number : kNumbers) {
        // Each number shifts in below the earlier ones, so {1, 2, 3, 4} packs to
        // 0x0001000200030004.
        version = version << 16 | number;
    }
    return version;
}

std::vector<std::string> ImportedDlls(const std::wstring& program) {
    const std::string image = ReadImage(program);
    std::vector<std::string> names;
    if (image.size() < sizeof(IMAGE_DOS_HEADER)) {
        ADD_FAILURE() << "cannot read the program";
        return names;
    }
    const IMAGE_NT_HEADERS64* nt = NtHeaders(image);
    EXPECT_EQ(nt->FileHeader.Machine, IMAGE_FILE_MACHINE_AMD64);
    const IMAGE_SECTION_HEADER* sections = IMAGE_FIRST_SECTION(nt);
    // Maps an RVA to a file offset through the section holding it in raw data; an RVA in no
    // section maps to 0.
    auto toOffset = [&](DWORD rva) -> size_t {
        for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i) {
            const IMAGE_SECTION_HEADER& s = sections[i];
            if (rva >= s.VirtualAddress && rva < s.VirtualAddress + s.SizeOfRawData) {
                return rva - s.VirtualAddress + s.PointerToRawData;
            }
        }
        return 0;
    };
    const IMAGE_DATA_DIRECTORY& directory =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    // Descriptors are read until one has a zero Name, which ends the table.
    for (auto* entry = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(
             image.data() + toOffset(directory.VirtualAddress));
         entry->Name != 0; ++entry) {
        std::string name = image.data() + toOffset(entry->Name);
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        names.push_back(name);
    }
    return names;
}

} // namespace testing_support
