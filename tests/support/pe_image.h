// Reading a built program's PE headers, for tests of what it imports, and
// changing them, for programs that are wrong in one way each.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

// The whole file; empty when it cannot be read.
std::string ReadImage(const std::wstring& program);

// The NT headers of a PE32+ image read with ReadImage.
const IMAGE_NT_HEADERS64* NtHeaders(const std::string& image);

// The same, to change them in place.
IMAGE_NT_HEADERS64* NtHeaders(std::string& image);

// The image with the file and product version of its version resource's
// fixed part set to the four numbers (the image must have one).
std::string WithFileVersion(std::string image, WORD major, WORD minor, WORD build, WORD revision);
// The same with the four numbers packed as the program packs them, the first
// in the highest 16 bits.
std::string WithFileVersion(std::string image, std::uint64_t version);

// The version the build gives the setup program (MOVORA_SETUP_VERSION),
// packed so.
std::uint64_t BuildVersion();

// The DLL names in the import directory of a PE32+ program, in lower case,
// in the order the import table lists them.
std::vector<std::string> ImportedDlls(const std::wstring& program);

} // namespace testing_support
