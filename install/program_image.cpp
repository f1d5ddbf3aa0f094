#include "install/program_image.h"

#include "shell/scoped.h"
#include "shell/setup_version.h"

#include <windows.h>

#include <cstddef>
#include <cstring>

namespace {

// Headers of real programs take a few hundred bytes, and no linker writes
// more than 4 KiB of them.
constexpr DWORD kHeaderBytes = 4096;

// Where the records of the headers lie, from the start of the file or of the
// NT headers.
constexpr std::uint64_t kFileHeaderAt = sizeof(DWORD); // after the PE signature
constexpr std::uint64_t kOptionalHeaderAt = kFileHeaderAt + sizeof(IMAGE_FILE_HEADER);
constexpr std::uint64_t kResourceDirectoryAt =
    kOptionalHeaderAt + offsetof(IMAGE_OPTIONAL_HEADER64, DataDirectory) +
    IMAGE_DIRECTORY_ENTRY_RESOURCE * sizeof(IMAGE_DATA_DIRECTORY);

// The value of type T at offset of count bytes; zero when it lies beyond
// them, which no check below accepts.
template <typename T> T At(const unsigned char* bytes, std::uint64_t count, std::uint64_t offset) {
    T value{};
    if (offset <= count && count - offset >= sizeof(T)) {
        std::memcpy(&value, bytes + offset, sizeof(T));
    }
    return value;
}

// Reads up to size bytes at offset of file; how many were read.
DWORD ReadAt(HANDLE file, std::uint64_t offset, void* into, DWORD size) {
    OVERLAPPED position{};
    position.Offset = static_cast<DWORD>(offset);
    position.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD read = 0;
    return ReadFile(file, into, size, &read, &position) ? read : 0;
}

// An open program file, the first bytes of it and what they say.
struct Image {
    UniqueHandle file;
    unsigned char headers[kHeaderBytes];
    DWORD headerCount = 0;
    std::uint64_t fileSize = 0;
    std::uint64_t ntAt = 0;
    std::uint64_t sectionsAt = 0;
    std::uint64_t sectionsEnd = 0;

    template <typename T> T At(std::uint64_t offset) const {
        return ::At<T>(headers, headerCount, offset);
    }
    template <typename T> T Nt(std::uint64_t offset) const { return At<T>(ntAt + offset); }

    // Reads up to size bytes at the relative virtual address rva, from the
    // section that holds it in the file; how many were read (0 when no
    // section holds it).
    DWORD ReadVirtual(DWORD rva, void* into, DWORD size) const {
        for (std::uint64_t at = sectionsAt; at < sectionsEnd; at += sizeof(IMAGE_SECTION_HEADER)) {
            const DWORD start = At<DWORD>(at + offsetof(IMAGE_SECTION_HEADER, VirtualAddress));
            const DWORD rawSize = At<DWORD>(at + offsetof(IMAGE_SECTION_HEADER, SizeOfRawData));
            if (rva >= start && rva - start < rawSize) {
                return ReadAt(file.get(),
                              At<DWORD>(at + offsetof(IMAGE_SECTION_HEADER, PointerToRawData)) +
                                  std::uint64_t{rva} - start,
                              into, rva - start + size > rawSize ? rawSize - (rva - start) : size);
            }
        }
        return 0;
    }
};

// Opens path and reads its headers: a 64-bit PE image for AMD64 whose section
// table lies in the headers and whose sections all lie in the file. False for
// anything else.
bool OpenImage(const std::wstring& path, Image& image) {
    image.file.reset(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!Valid(image.file) || !GetFileInformationByHandle(image.file.get(), &info) ||
        !ReadFile(image.file.get(), image.headers, kHeaderBytes, &image.headerCount, nullptr)) {
        return false;
    }
    image.fileSize = std::uint64_t{info.nFileSizeHigh} << 32 | info.nFileSizeLow;
    image.ntAt = image.At<DWORD>(offsetof(IMAGE_DOS_HEADER, e_lfanew));
    const WORD sections =
        image.Nt<WORD>(kFileHeaderAt + offsetof(IMAGE_FILE_HEADER, NumberOfSections));
    const WORD optionalSize =
        image.Nt<WORD>(kFileHeaderAt + offsetof(IMAGE_FILE_HEADER, SizeOfOptionalHeader));
    image.sectionsAt = image.ntAt + kOptionalHeaderAt + optionalSize;
    image.sectionsEnd = image.sectionsAt + std::uint64_t{sections} * sizeof(IMAGE_SECTION_HEADER);
    // The optional header must reach the data directories, so every field
    // read from it lies inside it.
    const DWORD headersSize =
        image.Nt<DWORD>(kOptionalHeaderAt + offsetof(IMAGE_OPTIONAL_HEADER64, SizeOfHeaders));
    if (image.At<WORD>(0) != IMAGE_DOS_SIGNATURE || image.Nt<DWORD>(0) != IMAGE_NT_SIGNATURE ||
        image.Nt<WORD>(kFileHeaderAt + offsetof(IMAGE_FILE_HEADER, Machine)) !=
            IMAGE_FILE_MACHINE_AMD64 ||
        image.Nt<WORD>(kOptionalHeaderAt + offsetof(IMAGE_OPTIONAL_HEADER64, Magic)) !=
            IMAGE_NT_OPTIONAL_HDR64_MAGIC ||
        optionalSize < offsetof(IMAGE_OPTIONAL_HEADER64, DataDirectory) || sections == 0 ||
        image.sectionsEnd > image.headerCount || headersSize < image.sectionsEnd ||
        headersSize > image.fileSize) {
        return false;
    }
    // Every section's bytes are in the file, so it was not cut short.
    for (std::uint64_t at = image.sectionsAt; at < image.sectionsEnd;
         at += sizeof(IMAGE_SECTION_HEADER)) {
        if (std::uint64_t{image.At<DWORD>(at + offsetof(IMAGE_SECTION_HEADER, PointerToRawData))} +
                image.At<DWORD>(at + offsetof(IMAGE_SECTION_HEADER, SizeOfRawData)) >
            image.fileSize) {
            return false;
        }
    }
    return true;
}

// The file version of the image's version resource; 0 without one. The
// resource tree is read from the first 4 KiB at its root (a program's tree
// takes a few hundred bytes). It has three levels (type, name, language):
// the version type's entry, then the first name and the first language, as
// the loader finds a program's version.
ProgramVersion VersionOf(const Image& image) {
    const WORD optionalSize =
        image.Nt<WORD>(kFileHeaderAt + offsetof(IMAGE_FILE_HEADER, SizeOfOptionalHeader));
    if (image.Nt<DWORD>(kOptionalHeaderAt +
                        offsetof(IMAGE_OPTIONAL_HEADER64, NumberOfRvaAndSizes)) <=
            IMAGE_DIRECTORY_ENTRY_RESOURCE ||
        kOptionalHeaderAt + optionalSize < kResourceDirectoryAt + sizeof(IMAGE_DATA_DIRECTORY)) {
        return 0;
    }
    const DWORD root = image.Nt<DWORD>(kResourceDirectoryAt);
    unsigned char tree[kHeaderBytes];
    const DWORD treeCount = image.ReadVirtual(root, tree, sizeof(tree));
    const auto at = [&](std::uint64_t offset) { return ::At<DWORD>(tree, treeCount, offset); };
    DWORD below = 0; // the current directory or data entry, from the root
    for (int level = 0; level < 3; ++level) {
        // A directory: its counts of named and of id entries, then the entries.
        const DWORD counts = at(below + offsetof(IMAGE_RESOURCE_DIRECTORY, NumberOfNamedEntries));
        const DWORD count = (counts & 0xFFFF) + (counts >> 16);
        const std::uint64_t entries = below + sizeof(IMAGE_RESOURCE_DIRECTORY);
        DWORD i = 0;
        // A named entry has its high bit set, so only an id can match.
        while (level == 0 && i < count &&
               at(entries + i * sizeof(IMAGE_RESOURCE_DIRECTORY_ENTRY)) !=
                   reinterpret_cast<ULONG_PTR>(RT_VERSION)) {
            ++i;
        }
        const DWORD target = at(entries + i * sizeof(IMAGE_RESOURCE_DIRECTORY_ENTRY) +
                                offsetof(IMAGE_RESOURCE_DIRECTORY_ENTRY, OffsetToData));
        const bool directoryFollows = (target & IMAGE_RESOURCE_DATA_IS_DIRECTORY) != 0;
        if (i >= count || directoryFollows != (level < 2)) {
            return 0;
        }
        below = target & ~IMAGE_RESOURCE_DATA_IS_DIRECTORY;
    }
    // The data entry names where the resource lies and its size. It opens
    // with three lengths, the key "VS_VERSION_INFO" padded to a 32-bit
    // boundary, then the fixed part.
    constexpr DWORD kFixedAt = 40;
    unsigned char block[kFixedAt + sizeof(VS_FIXEDFILEINFO)];
    const auto fixed = ::At<VS_FIXEDFILEINFO>(
        block,
        image.ReadVirtual(at(below + offsetof(IMAGE_RESOURCE_DATA_ENTRY, OffsetToData)), block,
                          sizeof(block)),
        kFixedAt);
    if (at(below + offsetof(IMAGE_RESOURCE_DATA_ENTRY, Size)) < sizeof(block) ||
        fixed.dwSignature != VS_FFI_SIGNATURE) {
        return 0;
    }
    return ProgramVersion{fixed.dwFileVersionMS} << 32 | fixed.dwFileVersionLS;
}

// Reads the program at path: false unless OpenImage accepts it. Sets
// setupProgram to whether it is an executable (no DLL) for the Windows GUI,
// and, when version is given, its version.
bool Inspect(const std::wstring& path, bool& setupProgram, ProgramVersion* version) {
    Image image;
    if (!OpenImage(path, image)) {
        return false;
    }
    const WORD characteristics =
        image.Nt<WORD>(kFileHeaderAt + offsetof(IMAGE_FILE_HEADER, Characteristics));
    setupProgram =
        (characteristics & (IMAGE_FILE_EXECUTABLE_IMAGE | IMAGE_FILE_DLL)) ==
            IMAGE_FILE_EXECUTABLE_IMAGE &&
        image.Nt<WORD>(kOptionalHeaderAt + offsetof(IMAGE_OPTIONAL_HEADER64, Subsystem)) ==
            IMAGE_SUBSYSTEM_WINDOWS_GUI;
    if (version != nullptr) {
        *version = VersionOf(image);
    }
    return true;
}

} // namespace

bool IsRunnableSetupImage(const std::wstring& path) {
    bool setupProgram = false;
    return Inspect(path, setupProgram, nullptr) && setupProgram;
}

ProgramVersion ReadSetupProgramVersion(const std::wstring& path) {
    bool setupProgram = false;
    ProgramVersion version = 0;
    return Inspect(path, setupProgram, &version) && setupProgram ? version : 0;
}

ProgramVersion RunningProgramVersion() {
    constexpr WORD kNumbers[4] = {MOVORA_SETUP_VERSION_NUMBERS};
    return ProgramVersion{kNumbers[0]} << 48 | ProgramVersion{kNumbers[1]} << 32 |
           ProgramVersion{kNumbers[2]} << 16 | kNumbers[3];
}
