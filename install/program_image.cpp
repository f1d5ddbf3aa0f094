#include "install/program_image.h"

#include "feed/version_order.h"
#include "install/fs_calls.h"
#include "shell/scoped.h"

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <type_traits>
#include <vector>

namespace {

// Headers of real programs take a few hundred bytes; this leaves room for any
// that a linker writes without reading a whole program.
constexpr size_t kMostHeaderBytes = 64 * 1024;

// Copies a record of type T from offset of bytes; false when it does not fit.
template <typename T>
bool ReadRecord(const std::vector<unsigned char>& bytes, std::uint64_t offset, T& record,
                size_t size = sizeof(T)) {
    if (offset > bytes.size() || bytes.size() - offset < size) {
        return false;
    }
    std::memcpy(&record, bytes.data() + offset, size);
    return true;
}

bool HeadersDescribeSetupImage(const std::vector<unsigned char>& bytes, std::uint64_t fileSize) {
    IMAGE_DOS_HEADER dos{};
    if (!ReadRecord(bytes, 0, dos) || dos.e_magic != IMAGE_DOS_SIGNATURE) {
        return false;
    }
    const std::uint64_t ntAt = static_cast<DWORD>(dos.e_lfanew);
    DWORD signature = 0;
    IMAGE_FILE_HEADER file{};
    if (!ReadRecord(bytes, ntAt, signature) || signature != IMAGE_NT_SIGNATURE ||
        !ReadRecord(bytes, ntAt + sizeof(signature), file)) {
        return false;
    }
    if (file.Machine != IMAGE_FILE_MACHINE_AMD64 ||
        (file.Characteristics & IMAGE_FILE_EXECUTABLE_IMAGE) == 0 ||
        (file.Characteristics & IMAGE_FILE_DLL) != 0) {
        return false;
    }
    // Everything up to the data directories must be there; a shorter optional
    // header than the full record leaves the rest zero.
    const std::uint64_t optionalAt = ntAt + sizeof(signature) + sizeof(file);
    IMAGE_OPTIONAL_HEADER64 optional{};
    if (file.SizeOfOptionalHeader < offsetof(IMAGE_OPTIONAL_HEADER64, DataDirectory) ||
        !ReadRecord(bytes, optionalAt, optional,
                    std::min<size_t>(file.SizeOfOptionalHeader, sizeof(optional)))) {
        return false;
    }
    if (optional.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC ||
        optional.Subsystem != IMAGE_SUBSYSTEM_WINDOWS_GUI) {
        return false;
    }
    const std::uint64_t sectionsAt = optionalAt + file.SizeOfOptionalHeader;
    const std::uint64_t sectionsEnd =
        sectionsAt + std::uint64_t{file.NumberOfSections} * sizeof(IMAGE_SECTION_HEADER);
    if (file.NumberOfSections == 0 || sectionsEnd > bytes.size() ||
        optional.SizeOfHeaders < sectionsEnd || optional.SizeOfHeaders > fileSize) {
        return false;
    }
    for (WORD i = 0; i < file.NumberOfSections; ++i) {
        IMAGE_SECTION_HEADER section{};
        ReadRecord(bytes, sectionsAt + i * std::uint64_t{sizeof(section)}, section);
        if (std::uint64_t{section.PointerToRawData} + section.SizeOfRawData > fileSize) {
            return false;
        }
    }
    return true;
}

// Appends number in decimal: the runtime's formatting functions would add
// kilobytes to the program for four small numbers.
void AppendNumber(std::wstring& text, unsigned number) {
    wchar_t digits[5];
    size_t count = 0;
    do {
        digits[count++] = static_cast<wchar_t>(L'0' + number % 10);
        number /= 10;
    } while (number != 0 && count < std::size(digits));
    while (count > 0) {
        text.push_back(digits[--count]);
    }
}

// The file version of the module's version resource; empty without one. The
// resource opens with the key "VS_VERSION_INFO", padded to a 32-bit boundary,
// and then the fixed part with its signature.
std::wstring VersionOfModule(HMODULE module) {
    const HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(VS_VERSION_INFO), RT_VERSION);
    const HGLOBAL loaded = found != nullptr ? LoadResource(module, found) : nullptr;
    const auto* data = static_cast<const unsigned char*>(LockResource(loaded));
    if (data == nullptr) {
        return std::wstring();
    }
    constexpr wchar_t kKey[] = L"VS_VERSION_INFO";
    constexpr size_t kFixedAt = (3 * sizeof(WORD) + sizeof(kKey) + 3) / 4 * 4;
    VS_FIXEDFILEINFO fixed{};
    if (SizeofResource(module, found) < kFixedAt + sizeof(fixed) ||
        std::memcmp(data + 3 * sizeof(WORD), kKey, sizeof(kKey)) != 0) {
        return std::wstring();
    }
    std::memcpy(&fixed, data + kFixedAt, sizeof(fixed));
    if (fixed.dwSignature != 0xFEEF04BD) {
        return std::wstring();
    }
    std::wstring version;
    for (const DWORD part : {fixed.dwFileVersionMS >> 16, fixed.dwFileVersionMS & 0xFFFF,
                             fixed.dwFileVersionLS >> 16, fixed.dwFileVersionLS & 0xFFFF}) {
        if (!version.empty()) {
            version.push_back(L'.');
        }
        AppendNumber(version, part);
    }
    return version;
}

struct ModuleFreer {
    void operator()(HMODULE module) const { FreeLibrary(module); }
};
using UniqueModule = std::unique_ptr<std::remove_pointer_t<HMODULE>, ModuleFreer>;

} // namespace

bool IsRunnableSetupImage(const std::wstring& path) {
    const UniqueHandle file(CreateFileW(WindowsPathArgument(path).c_str(), GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
    LARGE_INTEGER size{};
    if (!Valid(file) || !GetFileSizeEx(file.get(), &size)) {
        return false;
    }
    const auto fileSize = static_cast<std::uint64_t>(size.QuadPart);
    std::vector<unsigned char> headers(
        static_cast<size_t>(std::min<std::uint64_t>(fileSize, kMostHeaderBytes)));
    DWORD read = 0;
    return ReadFile(file.get(), headers.data(), static_cast<DWORD>(headers.size()), &read,
                    nullptr) &&
           read == headers.size() && HeadersDescribeSetupImage(headers, fileSize);
}

std::wstring ReadProgramVersion(const std::wstring& path) {
    // As data, so the file's code is never prepared to run; as an image
    // resource, so the resource is found through its sections.
    const UniqueModule module(
        LoadLibraryExW(WindowsPathArgument(path).c_str(), nullptr,
                       LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE));
    return module ? VersionOfModule(module.get()) : std::wstring();
}

std::wstring RunningProgramVersion() {
    return VersionOfModule(nullptr);
}

bool MayReplaceVersion(const std::wstring& version, const std::wstring& installed) {
    if (installed.empty()) {
        return true;
    }
    return !version.empty() && !IsOlderVersion(version, installed);
}
