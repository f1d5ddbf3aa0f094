"""What a setup program a package carries must be: a 64-bit Windows program
with a window, whose header parses whole; and the version its version
resource gives.

The carried program becomes every user's setup copy, which the app starts for
each later update; a program Windows cannot start there (another architecture,
a damaged file) ends every user's updates. The rule, which the setup program
holds a carried program to as well before it makes it the setup copy:

- the MS-DOS header ("MZ") points to a "PE\\0\\0" signature inside the file;
- the COFF header names the machine AMD64 (0x8664) and an executable image,
  not a DLL;
- the optional header is PE32+ (magic 0x20B), whole, with the data directories
  it announces, and names the Windows GUI subsystem (2);
- the section table and every section's bytes lie inside the file.
"""
import struct

MACHINE_AMD64 = 0x8664
PE32_PLUS = 0x20B
PE32 = 0x10B
SUBSYSTEM_GUI = 2
SUBSYSTEM_CONSOLE = 3
EXECUTABLE_IMAGE = 0x0002
DLL = 0x2000

MACHINES = {
    0x014C: "32-bit x86 (i386)",
    0x0200: "Itanium",
    0x01C0: "ARM",
    0x01C4: "32-bit ARM (ARMv7)",
    0xAA64: "ARM64",
    0xA641: "ARM64EC",
    0xA64E: "ARM64X",
}
SUBSYSTEMS = {1: "native (a driver)", 3: "console", 9: "Windows CE", 10: "EFI application",
              14: "Xbox", 16: "boot application"}

_DOS_HEADER = 64
_COFF_HEADER = 20
_SECTION_HEADER = 40
# The fixed part of a PE32+ optional header, up to NumberOfRvaAndSizes.
_OPTIONAL_FIXED = 112
_RESOURCE_DIRECTORY = 2  # index of the resource table among the data directories
_RT_VERSION = 16


class _Header:
    """The parts of a parsed header that the version lookup needs."""

    def __init__(self, directories, sections):
        self.directories = directories  # [(RVA, size)]
        self.sections = sections  # [(virtual address, virtual size, raw offset, raw size)]


def _u16(data, at):
    return struct.unpack_from("<H", data, at)[0]


def _u32(data, at):
    return struct.unpack_from("<I", data, at)[0]


def _parse(data):
    """(the parsed header, None) for a program that passes the rule, or (None,
    why it does not, as the end of a sentence: "is ...")."""
    if data[:2] != b"MZ":
        return None, "is not a Windows program (it does not start with \"MZ\")"
    damaged = "has a damaged header ({})"
    if len(data) < _DOS_HEADER:
        return None, damaged.format(f"it is only {len(data)} bytes long")
    pe_at = _u32(data, 0x3C)
    if pe_at + 4 + _COFF_HEADER > len(data):
        return None, damaged.format("its PE header lies beyond the end of the file")
    if data[pe_at:pe_at + 4] != b"PE\0\0":
        return None, "is not a Windows program (an MS-DOS program without a PE header)"
    coff = pe_at + 4
    machine = _u16(data, coff)
    if machine != MACHINE_AMD64:
        named = MACHINES.get(machine, "another architecture")
        return None, (f"is built for {named} (machine 0x{machine:04X}), not for 64-bit x86 "
                      "(AMD64)")
    sections, optional_size = _u16(data, coff + 2), _u16(data, coff + 16)
    characteristics = _u16(data, coff + 18)
    optional = coff + _COFF_HEADER
    if optional + 2 > len(data):
        return None, damaged.format("its optional header lies beyond the end of the file")
    magic = _u16(data, optional)
    if magic == PE32:
        return None, "is a 32-bit program (PE32), not a 64-bit one (PE32+)"
    if magic != PE32_PLUS:
        return None, damaged.format(f"its optional header has the magic 0x{magic:04X}")
    if optional_size < _OPTIONAL_FIXED or optional + optional_size > len(data):
        return None, damaged.format(f"its optional header of {optional_size} bytes does not fit")
    count = _u32(data, optional + 108)
    if _OPTIONAL_FIXED + 8 * count > optional_size:
        return None, damaged.format(f"it announces {count} data directories, more than its "
                                    "optional header holds")
    if characteristics & DLL or not characteristics & EXECUTABLE_IMAGE:
        return None, "is a DLL or an object file, not a program Windows can start"
    subsystem = _u16(data, optional + 68)
    if subsystem == SUBSYSTEM_CONSOLE:
        return None, "is a console program, not a windowed one (GUI subsystem)"
    if subsystem != SUBSYSTEM_GUI:
        named = SUBSYSTEMS.get(subsystem, "unknown")
        return None, (f"is made for the subsystem {subsystem} ({named}), not a windowed Windows "
                      "program (GUI subsystem)")
    if sections == 0:
        return None, damaged.format("it has no sections")
    table = optional + optional_size
    if table + _SECTION_HEADER * sections > len(data):
        return None, damaged.format("its section table runs past the end of the file")
    if _u32(data, optional + 60) > len(data):
        return None, damaged.format("its headers are longer than the file")
    found = []
    for index in range(sections):
        at = table + _SECTION_HEADER * index
        virtual_size, virtual_address, raw_size, raw_at = struct.unpack_from("<IIII", data, at + 8)
        if raw_size and raw_at + raw_size > len(data):
            name = data[at:at + 8].rstrip(b"\0").decode("ascii", "replace")
            return None, damaged.format(f'its section "{name}" ends past the end of the file, '
                                        "which was cut short")
        found.append((virtual_address, virtual_size, raw_at, raw_size))
    directories = [struct.unpack_from("<II", data, optional + _OPTIONAL_FIXED + 8 * i)
                   for i in range(count)]
    return _Header(directories, found), None


def program_problem(data):
    """Why the bytes data cannot be the setup program, as the end of a sentence
    ("is built for ARM64 ..."), or None when they pass the rule."""
    return _parse(data)[1]


# ---------------------------------------------------------------------------
# The version resource


def _file_offset(header, rva, size):
    """The file offset of size bytes at rva, or None when no section holds them."""
    for address, _, raw_at, raw_size in header.sections:
        if address <= rva and rva + size <= address + raw_size:
            return raw_at + rva - address
    return None


def _first_entry(data, directory, wanted=None):
    """The offset field of the entry with the id wanted (the first entry when
    None) of the resource directory at directory, or None."""
    named, numbered = _u16(data, directory + 12), _u16(data, directory + 14)
    for index in range(named + numbered):
        name, offset = struct.unpack_from("<II", data, directory + 16 + 8 * index)
        if wanted is None or (not name & 0x80000000 and name == wanted):
            return offset
    return None


def _version_block(header, data):
    """(offset, length) of the VS_VERSIONINFO block in data, or None."""
    if len(header.directories) <= _RESOURCE_DIRECTORY:
        return None
    rva, size = header.directories[_RESOURCE_DIRECTORY]
    top = _file_offset(header, rva, size) if size else None
    if top is None:
        return None
    entry = _first_entry(data, top, _RT_VERSION)
    for _ in range(2):  # the resource's name, then its language
        if entry is None or not entry & 0x80000000:
            return None
        entry = _first_entry(data, top + (entry & 0x7FFFFFFF))
    if entry is None or entry & 0x80000000:
        return None
    block_rva, block_size = struct.unpack_from("<II", data, top + entry)
    at = _file_offset(header, block_rva, block_size)
    return None if at is None else (at, block_size)


def _blocks(data, start, end):
    """(key, value bytes, wType, children start, block end) of each block of a
    version resource between start and end."""
    at = start
    while at + 6 <= end:
        length, value_length, kind = struct.unpack_from("<HHH", data, at)
        if length < 6 or at + length > end:
            return
        key_end = at + 6
        while key_end + 2 <= at + length and data[key_end:key_end + 2] != b"\0\0":
            key_end += 2
        key = data[at + 6:key_end].decode("utf-16-le", "replace")
        value_at = (key_end + 2 + 3) & ~3
        value_bytes = value_length * 2 if kind == 1 else value_length
        value = data[value_at:min(value_at + value_bytes, at + length)]
        children = (value_at + value_bytes + 3) & ~3
        yield key, value, kind, children, at + length
        at = (at + length + 3) & ~3


def _strings(data, start, end):
    """{name: text} of the first string table of a StringFileInfo block."""
    for key, _, _, children, block_end in _blocks(data, start, end):
        if key == "StringFileInfo":
            for _, _, _, table_start, table_end in _blocks(data, children, block_end):
                return {name: value.decode("utf-16-le", "replace").split("\0")[0]
                        for name, value, _, _, _ in _blocks(data, table_start, table_end)}
    return {}


def program_version(data):
    """The version that the version resource of a program (which passed the
    rule) gives: its "ProductVersion" text, else the product version numbers
    of its fixed part ("0.1.3.0"); None when it has no readable version
    resource."""
    header, problem = _parse(data)
    if problem is not None:
        return None
    try:
        where = _version_block(header, data)
        if where is None:
            return None
        at, size = where
        for key, value, _, children, end in _blocks(data, at, at + size):
            if key != "VS_VERSION_INFO":
                return None
            text = _strings(data, children, end).get("ProductVersion", "").strip()
            if text:
                return text
            if len(value) >= 24 and _u32(value, 0) == 0xFEEF04BD:
                high, low = _u32(value, 16), _u32(value, 20)
                return f"{high >> 16}.{high & 0xFFFF}.{low >> 16}.{low & 0xFFFF}"
    except struct.error:
        pass
    return None
