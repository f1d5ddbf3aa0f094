// Which file a path names: decided by the file system's identity of the file,
// never by how the path is spelled.
#pragma once

#include <string>

// True when a and b name the same existing file or folder: the same volume
// serial number and file index, however each is spelled (letter case, short
// names, '/' or '\', "." and "..", another hard link to the same file). False
// when either cannot be opened to read its identity (not there, no rights,
// a path beyond the classic limit: both are passed to Windows as they are),
// so a file that cannot be looked at is never taken for another.
bool IsSameFile(const std::wstring& a, const std::wstring& b);

// The full path of the running program as Windows reports it; empty when it
// does not fit MAX_PATH (a cut path could name some other file).
std::wstring RunningProgramPath();
