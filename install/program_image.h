// What a program file holds, read from its own bytes by this program's own
// parser: no code of it runs, it is not mapped, and nothing it imports (nor
// any DLL of the version library) is loaded. Whether this machine can start
// it as the setup program, and the version its version resource names.
#pragma once

#include <cstdint>
#include <string>

// True when the file at path is a 64-bit Windows GUI executable whose
// headers parse whole: "MZ", the PE signature, machine AMD64, an executable
// image that is no DLL, a PE32+ optional header with the Windows GUI
// subsystem, a section table inside the headers and every section's bytes
// inside the file. Anything else (another architecture, a console program,
// a cut or mangled file, a folder, nothing at all) gives false. Only the
// first 4 KiB are read; a section table that ends beyond them (no linker
// writes one) counts as mangled. The path is passed to Windows as it is: the
// files looked at (in the install root) are within the classic path limit.
bool IsRunnableSetupImage(const std::wstring& path);

// A program's version: the four numbers of the fixed part of its version
// resource, the first in the highest 16 bits, so that comparing two values
// compares the versions number by number, as the program's version order
// does. 0 for a program without one, which thus counts as the oldest.
using ProgramVersion = std::uint64_t;

// The file version of the setup program at path; 0 when it has no version
// resource, or is no program that IsRunnableSetupImage accepts (one that
// cannot start counts as the oldest, whatever its resource says). The
// resource tree must lie in the first 4 KiB at its root and the version's
// data in a section of the file, as linkers write them.
ProgramVersion ReadSetupProgramVersion(const std::wstring& path);

// The running program's own version: the build's version
// (MOVORA_SETUP_VERSION), from which its version resource is made, so it
// need not read its own file.
ProgramVersion RunningProgramVersion();
