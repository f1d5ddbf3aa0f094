#include "install/partial_package.h"

#include "feed/response_headers.h"
#include "install/fs_calls.h"
#include "install/locations.h"
#include "shell/scoped.h"

#include <windows.h>

#include <cstdint>
#include <string_view>

namespace {

// A record is a few short lines; anything longer is no record of ours.
constexpr DWORD kLongestRecordBytes = 8192;

UniqueHandle OpenFile(const std::wstring& path, DWORD access, DWORD disposition) {
    return UniqueHandle(CreateFileW(WindowsPathArgument(path).c_str(), access, FILE_SHARE_READ,
                                    nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// The size of the file at path, flushed to the disk first when flush is set;
// false when it cannot be opened.
bool FileSize(const std::wstring& path, bool flush, std::uint64_t& size) {
    const UniqueHandle file = OpenFile(path, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
    LARGE_INTEGER bytes{};
    if (!Valid(file) || !GetFileSizeEx(file.get(), &bytes) ||
        (flush && !FlushFileBuffers(file.get()))) {
        return false;
    }
    size = static_cast<std::uint64_t>(bytes.QuadPart);
    return true;
}

// The record's text, at most kLongestRecordBytes; empty when it cannot be read.
std::wstring ReadRecord(const std::wstring& path) {
    const UniqueHandle file = OpenFile(path, GENERIC_READ, OPEN_EXISTING);
    std::wstring text(kLongestRecordBytes / sizeof(wchar_t), L'\0');
    DWORD read = 0;
    if (!Valid(file) || !ReadFile(file.get(), text.data(), kLongestRecordBytes, &read, nullptr) ||
        read == kLongestRecordBytes) {
        read = 0;
    }
    text.resize(read / sizeof(wchar_t));
    return text;
}

// The next line of text from at on, moving at past it; false when no line
// ends there.
bool NextLine(std::wstring_view text, size_t& at, std::wstring_view& line) {
    const size_t end = text.find(L'\n', at);
    if (end == std::wstring_view::npos) {
        return false;
    }
    line = std::wstring_view(text.data() + at, end - at);
    at = end + 1;
    return true;
}

// A missing file, or one that cannot go, is left to the next run's sweep.
void DeleteQuietly(const std::wstring& path) {
    DeleteFileW(WindowsPathArgument(path).c_str());
}

bool EndsWith(const std::wstring& text, const wchar_t* suffix) {
    const size_t length = wcslen(suffix);
    return text.size() >= length && wcscmp(text.c_str() + text.size() - length, suffix) == 0;
}

} // namespace

void SweepPartialPackages(const std::wstring& keep) {
    const std::wstring temp = GetTempFolder();
    WIN32_FIND_DATAW entry{};
    const UniqueFind find(temp.empty() ? INVALID_HANDLE_VALUE
                                       : FindFirstFileW((temp + L"Movora-*.zip*").c_str(), &entry));
    if (find.get() == INVALID_HANDLE_VALUE) {
        return;
    }
    do {
        // The pattern also meets short names and longer endings: only the
        // exact names this program writes go.
        const std::wstring path = temp + entry.cFileName;
        std::wstring package = path;
        if (EndsWith(package, kPartialRecordSuffix)) {
            package.resize(package.size() - (std::size(kPartialRecordSuffix) - 1));
        }
        if (EndsWith(package, L".zip") && package != keep) {
            DeleteQuietly(path);
        }
    } while (FindNextFileW(find.get(), &entry));
}

bool TakePartialPackage(const std::wstring& sha256, HttpTransfer& transfer) {
    const std::wstring& package = transfer.filePath;
    const std::wstring record = package + kPartialRecordSuffix;
    SweepPartialPackages(package);
    const std::wstring text = ReadRecord(record);
    DeleteQuietly(record);
    size_t at = 0;
    std::wstring_view checksum, haveText, totalText, validator;
    std::uint64_t have = 0;
    std::uint64_t total = 0;
    std::uint64_t size = 0;
    if (!sha256.empty() && NextLine(text, at, checksum) && checksum == sha256 &&
        NextLine(text, at, haveText) && ParseDecimal(haveText, have) &&
        NextLine(text, at, totalText) && ParseDecimal(totalText, total) && have > 0 &&
        have < total && NextLine(text, at, validator) && !validator.empty() &&
        IsHeaderText(validator) && FileSize(package, false, size) && size == have) {
        transfer.have = have;
        transfer.total = total;
        transfer.validator = validator;
        return true;
    }
    DeleteQuietly(package);
    return false;
}

bool KeepPartialPackage(const std::wstring& sha256, const std::wstring& url,
                        const HttpTransfer& transfer) {
    std::uint64_t size = 0;
    if (sha256.empty() || transfer.have == 0 || transfer.have >= transfer.total ||
        transfer.validator.empty() || !FileSize(transfer.filePath, true, size) ||
        size != transfer.have) {
        return false;
    }
    std::wstring text = sha256;
    for (const std::wstring& line :
         {DecimalText(transfer.have), DecimalText(transfer.total), transfer.validator, url}) {
        text += L'\n';
        text += line;
    }
    text += L'\n';
    const std::wstring record = transfer.filePath + kPartialRecordSuffix;
    const DWORD bytes = static_cast<DWORD>(text.size() * sizeof(wchar_t));
    DWORD written = 0;
    {
        const UniqueHandle file = OpenFile(record, GENERIC_WRITE, CREATE_ALWAYS);
        if (Valid(file) && WriteFile(file.get(), text.data(), bytes, &written, nullptr) &&
            written == bytes && FlushFileBuffers(file.get())) {
            return true;
        }
    }
    DeleteQuietly(record);
    return false;
}
