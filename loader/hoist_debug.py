# What hoist's debugger extensions (hoist-gdb.py, hoist_lldb.py) read
# without a debugger: ELF files, the records of a process, its mappings.
import os
import re
import struct
from collections import namedtuple

AT_NULL, AT_PHDR, AT_ENTRY = 0, 3, 9
PT_LOAD, PT_DYNAMIC = 1, 2
DT_NULL, DT_DEBUG = 0, 21
SHT_SYMTAB, SHT_DYNSYM = 2, 11
PAGE = 0x1000
# r_debug: r_version (int), r_map, r_brk, r_state (int), r_ldbase.
RDebug = namedtuple("RDebug", "version r_map r_brk r_state r_ldbase")
R_DEBUG_FORMAT = "<i4xQQi4xQ"
R_DEBUG_SIZE = struct.calcsize(R_DEBUG_FORMAT)  # 40

# The function a dynamic linker calls at each change of its list and stores
# in r_brk (glibc and musl alike), and what leads to the list itself: the
# record, or (musl) a pointer to it, or else the program's DT_DEBUG.
EVENT_FUNCTION = "_dl_debug_state"
RECORD = "_r_debug"
RECORD_POINTER = "_dl_debug_addr"
# --- ELF files ------------------------------------------------------------


class Elf:
    """The entry, the program headers and, on demand, a few symbols and
    sections of an ELF file."""

    def __init__(self, path):
        self.path = path
        with open(path, "rb") as f:
            header = f.read(64)
            if len(header) < 64 or header[:4] != b"\x7fELF" or header[4] != 2:
                raise ValueError(f"{path}: not a 64-bit ELF file")
            self.entry, phoff, self.shoff = struct.unpack_from("<QQQ", header, 24)
            phentsize, phnum, self.shentsize, self.shnum, self.shstrndx = struct.unpack_from(
                "<HHHHH", header, 54)
            f.seek(phoff)
            table = f.read(phentsize * phnum)
        self.phdrs = [struct.unpack_from("<IIQQQQQQ", table, i * phentsize) for i in range(phnum)]

    def vaddr(self, p_type):
        """The p_vaddr of the first program header of p_type, or None."""
        return next((p[3] for p in self.phdrs if p[0] == p_type), None)

    def dynamic_tags(self):
        """The tags of the file's dynamic section."""
        dynamic = next((p for p in self.phdrs if p[0] == PT_DYNAMIC), None)
        if dynamic is None:
            return set()
        with open(self.path, "rb") as f:
            f.seek(dynamic[2])
            data = f.read(dynamic[5] - dynamic[5] % 16)
        return {tag for tag, _ in struct.iter_unpack("<qQ", data)}

    def first_page(self):
        """The page where the lowest loadable segment starts."""
        return min(p[3] for p in self.phdrs if p[0] == PT_LOAD) & ~(PAGE - 1)

    def _sections(self, f):
        f.seek(self.shoff)
        table = f.read(self.shentsize * self.shnum)
        return [struct.unpack_from("<IIQQQQIIQQ", table, i * self.shentsize)
                for i in range(len(table) // 64)]

    def has_section(self, wanted):
        with open(self.path, "rb") as f:
            sections = self._sections(f)
            if self.shstrndx >= len(sections):
                return False
            f.seek(sections[self.shstrndx][4])
            names = f.read(sections[self.shstrndx][5])
        return any(string_at(names, s[0]) == wanted.encode() for s in sections)

    def symbols(self, names, tables=(SHT_SYMTAB, SHT_DYNSYM)):
        """Link-time values of those of names the file defines, from its
        symbol table and its dynamic symbol table."""
        wanted = {name.encode() for name in names}
        found = {}
        with open(self.path, "rb") as f:
            sections = self._sections(f)
            for _, sh_type, _, _, offset, size, link, _, _, entsize in sections:
                if sh_type not in tables or entsize != 24 or link >= len(sections):
                    continue
                f.seek(sections[link][4])
                strings = f.read(sections[link][5])
                f.seek(offset)
                for st_name, _, _, shndx, value, _ in struct.iter_unpack(
                        "<IBBHQQ", f.read(size - size % 24)):
                    if shndx == 0:
                        continue  # undefined here: another file's
                    name = string_at(strings, st_name)
                    if name in wanted:
                        found.setdefault(name.decode(), value)
        return found


def string_at(table, at):
    """The NUL-terminated string at offset at of a string table; a name may
    be the tail of a longer one."""
    end = table.find(b"\0", at)
    return table[at:end] if at < len(table) and end >= 0 else None


# --- records of the process -------------------------------------------------


def parse_r_debug(data):
    return RDebug(*struct.unpack_from(R_DEBUG_FORMAT, data))


Mapping = namedtuple("Mapping", "start end offset path")


def parse_mappings(text):
    """The file mappings of /proc/PID/maps, or of gdb's "info proc
    mappings" (which shows a core file's too)."""
    found = []
    for line in text.splitlines():
        m = re.match(r"\s*([0-9a-f]+)-([0-9a-f]+) \S+ ([0-9a-f]+) \S+ \d+\s+(/.*)$", line)
        if m is None:
            m = re.match(r"\s*0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+0x[0-9a-f]+\s+0x([0-9a-f]+)"
                         r"(?:\s+[-r][-w][-x][-ps])?\s+(/.*)$", line)
        if m:
            found.append(Mapping(int(m.group(1), 16), int(m.group(2), 16), int(m.group(3), 16),
                                 m.group(4)))
    return found


def find_mapping(mappings, address):
    """The path of the file mapped at address, or None (the vDSO, say)."""
    return next((m.path for m in mappings if m.start <= address < m.end), None)


def auxv_value(read, record, wanted):
    """The value of an auxiliary-vector entry of the start-up record at
    record: argc, argv, 0, envp, 0, then type and value words to AT_NULL."""
    at = record + 8 * (read(record) + 2)
    while read(at) != 0:
        at += 8
    at += 8
    while read(at) != AT_NULL:
        if read(at) == wanted:
            return read(at + 8)
        at += 16
    raise ValueError(f"the start-up record has no auxiliary-vector entry {wanted}")


def dynamic_value(read, dynamic, tag):
    """The value of the first entry of tag in the dynamic section at
    dynamic, or None."""
    at = dynamic
    while read(at) != DT_NULL:
        if read(at) == tag:
            return read(at + 8)
        at += 16
    return None


# The options of glibc's and musl's dynamic linkers that take a value.
LINKER_VALUE_OPTIONS = {"--library-path", "--preload", "--audit", "--argv0", "--inhibit-rpath",
                        "--glibc-hwcaps-prepend", "--glibc-hwcaps-mask"}


def is_dynamic_linker(elf):
    """A linker run as a program exports its event function; a static
    program that has one keeps it in its own symbol table."""
    return EVENT_FUNCTION in elf.symbols((EVENT_FUNCTION,), tables=(SHT_DYNSYM,))


def program_in(args, cwd):
    """The program that a loader's arguments name, as a path, or None: the
    first argument (PROGRAM, for hoist), or after a dynamic linker and its
    options the next one."""

    def elf(at):
        try:
            return Elf(os.path.join(cwd, args[at])) if at < len(args) else None
        except (OSError, ValueError, struct.error):
            return None

    first = elf(0)
    if first is None or not is_dynamic_linker(first):
        return first and first.path
    at = 1
    while at < len(args) and args[at].startswith("--"):
        at += 2 if args[at] in LINKER_VALUE_OPTIONS else 1
    program = elf(at)
    return program and program.path


def same_file(a, b):
    try:
        sa, sb = os.stat(a), os.stat(b)
    except OSError:
        return False
    return (sa.st_dev, sa.st_ino) == (sb.st_dev, sb.st_ino)


# How an extension knows hoist's image: these symbols, and the section that
# holds the record, which stripping leaves.
HOIST_SYMBOLS = ("hand_off", "_r_debug", "do_load")
HOIST_RECORD_SECTION = ".r_debug"
# Before the program runs, its symbols are read at this bias, so that
# "break main" and "list" work as they do before a direct start.  Nothing is
# mapped there when hoist starts, so breakpoints gdb places there before the
# hand-off fail quietly, as they do in a library not loaded yet; the
# hand-off moves them to the real addresses.
PRELOAD_BIAS = 0x100000000000


def read_link_maps(read, read_string, first):
    """(l_addr, l_name, l_ld) of each entry of a link-map list, through
    read(address, size) and read_string(address)."""
    entries, at = [], first
    while at and len(entries) < 65536:
        l_addr, l_name, l_ld, l_next = struct.unpack("<QQQQ", read(at, 32))
        entries.append((l_addr, read_string(l_name) if l_name else "", l_ld))
        at = l_next
    return entries
