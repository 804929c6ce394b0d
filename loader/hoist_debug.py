# The debugger-independent part of hoist's debugger extensions
# (hoist-gdb.py, hoist_lldb.py): from a memory reader and the files mapped
# in a process it finds what hoist started and where, as a HandOff, and
# reads the dynamic linker's list of libraries.  It knows no debugger.
#
#   ELF files       Elf: entry, program headers, a few symbols, sections
#   the process     the start-up record, dynamic sections, mappings, r_debug
#   the hand-off    HandOff: PROGRAM, its bias, the linker, its bias, the
#                   linker's event function and its record; decoded at
#                   hoist's jump (a way in of WAYS_IN) or from the mappings
#                   of a process already started (attach, a core file)
#   the libraries   the linker's link-map list, and what changed in it
#
# A memory reader is read(address) -> the 64-bit little-endian word there;
# file_at(address) -> the path of the file mapped there, or None.
import os
import re
import struct
from collections import namedtuple

AT_NULL, AT_PHDR, AT_ENTRY = 0, 3, 9
ET_CORE = 4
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
            self.type = struct.unpack_from("<H", header, 16)[0]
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


PT_NOTE, NT_FILE = 4, 0x46494C45


def core_mappings(path):
    """The file mappings that a core file's NT_FILE note records."""
    core = Elf(path)
    with open(path, "rb") as f:
        for p in core.phdrs:
            if p[0] != PT_NOTE:
                continue
            f.seek(p[2])
            notes, at = f.read(p[5]), 0
            while at + 12 <= len(notes):
                namesz, descsz, note_type = struct.unpack_from("<III", notes, at)
                desc = at + 12 + ((namesz + 3) & ~3)
                if note_type == NT_FILE:
                    return file_note(notes[desc:desc + descsz])
                at = desc + ((descsz + 3) & ~3)
    return []


def file_note(desc):
    """NT_FILE: a count, the page size, (start, end, offset in pages) of
    each mapping, then each mapping's path."""
    count, page = struct.unpack_from("<QQ", desc)
    names = desc[16 + 24 * count:].split(b"\0")
    ranges = struct.iter_unpack("<QQQ", desc[16:16 + 24 * count])
    return [Mapping(start, end, offset * page, names[i].decode(errors="replace"))
            for i, (start, end, offset) in enumerate(ranges)]


def find_mapping(mappings, address):
    """The path of the file mapped at address, or None (the vDSO, say)."""
    return next((m.path for m in mappings if m.start <= address < m.end), None)


def auxv_value(read, record, wanted):
    """The value of an auxiliary-vector entry of the start-up record at
    record: argc, the argc argument pointers and their NULL, the
    environment pointers and their NULL, then type and value words to
    AT_NULL."""
    at = record + 8 * (read(record) + 2)  # argc itself, and argv's NULL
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


def same_file(a, b):
    try:
        sa, sb = os.stat(a), os.stat(b)
    except OSError:
        return False
    return (sa.st_dev, sa.st_ino) == (sb.st_dev, sb.st_ino)


# --- the program a debugger is started on -------------------------------------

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


# How an extension knows hoist's image: these symbols, and the section that
# holds the record, which stripping leaves.
HOIST_SYMBOLS = ("hand_off", "_r_debug", "do_load")
HOIST_RECORD_SECTION = ".r_debug"
# Before the program runs, its symbols are read at this bias, so that
# "break main" and "list" work as they do before a direct start.  Nothing is
# mapped there when hoist starts, so breakpoints a debugger places there
# before the hand-off fail quietly, as they do in a library not loaded yet;
# the hand-off moves them to the real addresses.
PRELOAD_BIAS = 0x100000000000


# --- the hand-off ---------------------------------------------------------------

# What hoist started, where: PROGRAM (an Elf) at its load bias; the dynamic
# linker that runs first (its interpreter, or PROGRAM itself when it has
# none) at its bias; the run-time address of the linker's event function
# (None for a linker of a kind not known here, or a static program that has
# none); and how to find the linker's record (see record_address).
HandOff = namedtuple("HandOff", "program bias linker linker_bias event record")


def wrapper_way_in(read, sp):
    """hoist started as "hoist PROGRAM", stopped at hand_off: the stack
    pointer is the rewritten start-up record, and the word below it the
    jump target, PROGRAM's entry or its interpreter's.  Returns the record
    and the target."""
    return sp, read(sp - 8)


# Each way into a program hoist has, by name: how the start-up record and
# the jump target are found where the extension stops.
WAYS_IN = {"wrapper": wrapper_way_in}


def decode_hand_off(read, sp, file_at, way_in="wrapper"):
    """The HandOff at hoist's jump, from the stack pointer there."""
    record, target = WAYS_IN[way_in](read, sp)
    entry = auxv_value(read, record, AT_ENTRY)
    program = elf_mapped_at(file_at, auxv_value(read, record, AT_PHDR))
    bias = entry - program.entry
    if target == entry:
        return hand_off_of(program, bias, program, bias)
    linker = elf_mapped_at(file_at, target)
    return hand_off_of(program, bias, linker, target - linker.entry)


def elf_mapped_at(file_at, address):
    path = file_at(address)
    if path is None:
        raise ValueError(f"nothing is mapped from a file at {address:#x}")
    return Elf(path)


def hand_off_of(program, bias, linker, linker_bias):
    """The HandOff of PROGRAM and the linker, each at its bias.  The
    linker's list is found through its record, or (musl) a pointer to it,
    or else through PROGRAM's DT_DEBUG."""
    dynamic = program.vaddr(PT_DYNAMIC)
    record = ("dynamic", dynamic + bias) if dynamic is not None else None
    found = linker.symbols((EVENT_FUNCTION, RECORD, RECORD_POINTER))
    event = None
    if EVENT_FUNCTION in found:
        event = found[EVENT_FUNCTION] + linker_bias
        if RECORD in found:
            record = ("record", found[RECORD] + linker_bias)
        elif RECORD_POINTER in found:
            record = ("pointer", found[RECORD_POINTER] + linker_bias)
    return HandOff(program, bias, linker, linker_bias, event, record)


def is_static(hand_off):
    return hand_off.linker.path == hand_off.program.path and hand_off.linker_bias == hand_off.bias


def started_hand_off(mappings, is_hoist):
    """The HandOff of a process past its hand-off that nobody saw start (a
    debugger attached, a core file), from its file mappings; is_hoist(path)
    tells hoist's own image.  None when no ELF file is mapped."""
    files = []
    for m in mappings:
        if m.offset != 0 or is_hoist(m.path) or any(same_file(m.path, f.path) for f, _ in files):
            continue
        try:
            elf = Elf(m.path)
            files.append((elf, m.start - elf.first_page()))
        except (OSError, ValueError, struct.error):
            continue  # not an ELF file, or one without a loadable segment
    # PROGRAM is the file with a debugger's entry in its dynamic section
    # (executables have one, libraries not), or else the first one mapped;
    # its linker is the one run as a dynamic linker, or PROGRAM itself.
    programs = [(f, b) for f, b in files if DT_DEBUG in f.dynamic_tags()] or files[:1]
    if not programs:
        return None
    linkers = [(f, b) for f, b in files if is_dynamic_linker(f)] or programs
    return hand_off_of(*programs[0], *linkers[0])


# --- the libraries ------------------------------------------------------------------


def record_address(read, record):
    """The address of the linker's r_debug, 0 while it has none; record is
    a HandOff's."""
    if record is None:
        return 0
    kind, at = record
    if kind == "pointer":
        return read(at)
    if kind == "dynamic":
        return dynamic_value(read, at, DT_DEBUG) or 0
    return at


def read_link_maps(read, read_string, first):
    """(l_addr, l_name, l_ld) of each entry of a link-map list, through
    read(address, size) -> bytes and read_string(address)."""
    entries, at = [], first
    while at and len(entries) < 65536:
        l_addr, l_name, l_ld, l_next = struct.unpack("<QQQQ", read(at, 32))
        entries.append((l_addr, read_string(l_name) if l_name else "", l_ld))
        at = l_next
    return entries


def changes(before, after):
    """The names loaded and the names unloaded between two lists."""
    return [n for n in after if n not in before], [n for n in before if n not in after]
