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
// package names sha256 and a strong validator, and the file holds at least
// the bytes it counts (some, not all; bytes beyond them, written after the
// last flush, are not trusted and the transfer cuts them off), sets have,
// total and validator so that the transfer asks only for the rest, leaves the
// record and returns true. Otherwise (no checksum, no record, a record that
// is not one, names another checksum or disagrees with the file) deletes the
// file and the record and returns false: the download starts from zero.
// Either way every other package and record in the temporary folder has been
// swept.
bool TakePartialPackage(const std::wstring& sha256, HttpTransfer& transfer);

// What a record names besides the transfer's account of its bytes: the
// checksum the list expects and the URL that serves the package (it changes
// when the transfer moves to the download origin). recorded says whether the
// record on disk describes the package file now.
struct PartialOrigin {
    const std::wstring& sha256;
    const std::wstring& url;
    bool recorded = false;
};

// For HttpTransfer::flushed, with context a PartialOrigin: writes the record
// of the bytes the transfer has flushed, so that a process that dies or a
// run that fails keeps them for a later run; deletes it when there is nothing
// a later run could resume (no checksum, no bytes, all of them, no
// validator). A record cut short by a death while it is written is no record.
void RecordPartialPackage(const HttpTransfer& transfer, void* context);

// Deletes every package file ("Movora-*.zip") and record in the temporary
// folder but the pair of keep (a package file path; empty: none kept).
void SweepPartialPackages(const std::wstring& keep);
