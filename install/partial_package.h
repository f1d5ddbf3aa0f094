// The partial package an earlier run left in the temporary folder, and the
// record beside it that says what it holds, so that a later run pays only
// for the rest. Both are touched only while the setup lock is held.
#pragma once

#include "feed/http_get.h"

#include <string>

// The record's name: the package file's with this added.
inline constexpr wchar_t kPartialRecordSuffix[] = L".resume";

// Prepares transfer (whose filePath is the package file) for the download of
// the package whose expected checksum is sha256. When the record beside the
// package names sha256 and a strong validator, and the file holds exactly the
// bytes it counts (some, not all), sets have, total and validator so that the
// transfer asks only for the rest, and returns true. Otherwise (no checksum,
// no record, a record that does not parse, names another checksum or
// disagrees with the file) deletes the file and returns false: the download
// starts from zero. Either way the record is gone afterwards and every other
// package and record in the temporary folder has been swept.
bool TakePartialPackage(const std::wstring& sha256, HttpTransfer& transfer);

// Keeps what a failed or cancelled transfer left for a later run: flushes the
// file, then writes the record (checksum, bytes held, total, validator, URL).
// Returns false, writing nothing, when there is nothing a later run could
// resume (no checksum, no bytes, no validator, a file of another size); the
// caller then deletes the file.
bool KeepPartialPackage(const std::wstring& sha256, const std::wstring& url,
                        const HttpTransfer& transfer);

// Deletes every package file ("Movora-*.zip") and record in the temporary
// folder but the pair of keep (a package file path; empty: none kept).
void SweepPartialPackages(const std::wstring& keep);
