// What a program file holds, read from its own bytes without running or
// importing anything: whether this machine can start it as the setup
// program, and the version its version resource names.
#pragma once

#include <string>

// True when the file at path is a 64-bit Windows GUI executable whose
// headers parse whole: "MZ", the PE signature, machine AMD64, an executable
// image that is no DLL, a PE32+ optional header with the Windows GUI
// subsystem, a section table inside the headers and every section's bytes
// inside the file. Anything else (another architecture, a console program,
// a cut or mangled file, a folder, nothing at all) gives false. Only the
// first 64 KiB are read; headers that reach beyond them count as mangled.
bool IsRunnableSetupImage(const std::wstring& path);

// The file version of the fixed part of the version resource of the program
// at path, as four numbers joined by dots ("0.1.3.0"); empty when it has
// none or is no program. The file is mapped as data only: no code of it runs
// and nothing it imports is loaded.
std::wstring ReadProgramVersion(const std::wstring& path);

// The running program's own version, read the same way from its resource.
std::wstring RunningProgramVersion();

// True when a program of version may replace one of installed, by the
// program's version order: a program without a version counts as the oldest
// of all, so one with a version replaces it and it replaces nothing that has
// one; two without a version are alike.
bool MayReplaceVersion(const std::wstring& version, const std::wstring& installed);
