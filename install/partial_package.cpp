#include "install/partial_package.h"

#include "feed/response_headers.h"
#include "install/fs_calls.h"
#include "install/locations.h"
#include "shell/scoped.h"

#include <windows.h>

#include <cstdint>

namespace {

// The record, written and read as it is: a fixed layout needs no parser, and
// a file of any other size is no record of ours. The texts end in a NUL; the
// URL, kept only for whoever looks at the record, may be cut short.
struct Record {
    std::uint64_t have;
    std::uint64_t total;
    wchar_t sha256[72];
    wchar_t validator[512];
    wchar_t url[1024];
};

UniqueHandle OpenFile(const std::wstring& path, DWORD access, DWORD disposition) {
    return UniqueHandle(CreateFileW(WindowsPathArgument(path).c_str(), access, FILE_SHARE_READ,
                                    nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// Copies text into field; false when it does not fit whole.
template <size_t N> bool Fill(wchar_t (&field)[N], const std::wstring& text) {
    lstrcpynW(field, text.c_str(), N);
    return text.size() < N;
}

// A missing file, or one that cannot go, is left to the next run's sweep.
void DeleteQuietly(const std::wstring& path) {
    DeleteFileW(WindowsPathArgument(path).c_str());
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
        const size_t zip = path.rfind(L".zip") + 4;
        const wchar_t* ending = path.c_str() + (zip < 4 ? 0 : zip);
        if ((*ending == L'\0' || wcscmp(ending, kPartialRecordSuffix) == 0) &&
            path.compare(0, zip, keep) != 0) {
            DeleteQuietly(path);
        }
    } while (FindNextFileW(find.get(), &entry));
}

bool TakePartialPackage(const std::wstring& sha256, HttpTransfer& transfer) {
    const std::wstring& package = transfer.filePath;
    const std::wstring path = package + kPartialRecordSuffix;
    SweepPartialPackages(package);
    // One byte more than a record: a longer file is no record either.
    struct {
        Record record;
        char more;
    } buffer{};
    const Record& record = buffer.record;
    DWORD read = 0;
    {
        const UniqueHandle file = OpenFile(path, GENERIC_READ, OPEN_EXISTING);
        if (!Valid(file) || !ReadFile(file.get(), &buffer, sizeof(buffer), &read, nullptr)) {
            read = 0;
        }
    }
    buffer.record.sha256[std::size(record.sha256) - 1] = L'\0';
    buffer.record.validator[std::size(record.validator) - 1] = L'\0';
    WIN32_FILE_ATTRIBUTE_DATA held{};
    if (read == sizeof(record) && !sha256.empty() && sha256 == record.sha256 && record.have > 0 &&
        record.have < record.total && record.validator[0] != L'\0' &&
        IsHeaderText(record.validator) &&
        GetFileAttributesExW(WindowsPathArgument(package).c_str(), GetFileExInfoStandard, &held) &&
        (std::uint64_t{held.nFileSizeHigh} << 32 | held.nFileSizeLow) >= record.have) {
        transfer.have = record.have;
        transfer.total = record.total;
        transfer.validator = record.validator;
        return true;
    }
    DeleteQuietly(path);
    DeleteQuietly(package);
    return false;
}

void RecordPartialPackage(const HttpTransfer& transfer, void* context) {
    auto& origin = *static_cast<PartialOrigin*>(context);
    const std::wstring path = transfer.filePath + kPartialRecordSuffix;
    Record record{transfer.have, transfer.total, {}, {}, {}};
    Fill(record.url, origin.url);
    DWORD written = 0;
    origin.recorded = false;
    if (!origin.sha256.empty() && transfer.have > 0 && transfer.have < transfer.total &&
        !transfer.validator.empty() && Fill(record.sha256, origin.sha256) &&
        Fill(record.validator, transfer.validator)) {
        const UniqueHandle file = OpenFile(path, GENERIC_WRITE, CREATE_ALWAYS);
        origin.recorded = Valid(file) &&
                          WriteFile(file.get(), &record, sizeof(record), &written, nullptr) &&
                          written == sizeof(record) && FlushFileBuffers(file.get());
    }
    if (!origin.recorded) {
        DeleteQuietly(path);
    }
}
