# gdb follows a program started by hoist as if the kernel had started it.
#
#   gdb -x PREFIX/share/hoist/hoist-gdb.py --args hoist PROGRAM ARGS...
#
# gdb takes hoist, the process's static executable, as the main program:
# it knows nothing of PROGRAM, and it reads the shared-library list from
# hoist's _r_debug, which hoist leaves empty.  This extension stops at
# hoist's hand-off, where the rewritten start-up record and the entry tell
# what hoist loaded, and adds PROGRAM's (and its interpreter's) symbols at
# their load bias.  It then follows the dynamic linker's own event
# breakpoint, the function its r_brk names: at each event it mirrors the
# linker's record into hoist's, so that gdb's own shared-library code reads
# the list, and loads the symbols of what changed.  Nothing here stops the
# program: every breakpoint of this module does its work in stop() and
# returns False.
import os
import re
import struct

import gdb

AT_NULL, AT_PHDR, AT_ENTRY = 0, 3, 9
PT_DYNAMIC, PT_INTERP = 2, 3
DT_NULL, DT_DEBUG = 0, 21
SHT_SYMTAB, SHT_DYNSYM = 2, 11
RT_CONSISTENT = 0
R_DEBUG_SIZE = 40  # version, map, brk, state, ldbase
R_STATE_OFFSET = 24

# The function a dynamic linker calls at each change of its list, which it
# stores in r_brk (glibc's and musl's name), and the symbols that lead to the
# list itself.
EVENT_FUNCTION = "_dl_debug_state"
RECORD_SYMBOL = "_r_debug"
RECORD_POINTER_SYMBOL = "_dl_debug_addr"  # musl: a pointer to the record
HOIST_SYMBOLS = ("hand_off", "_r_debug", "do_load")


# --- ELF files -----------------------------------------------------------


class Elf:
    """What this module reads from an ELF file: entry, program headers and
    the values of a few symbols."""

    def __init__(self, path, wanted):
        with open(path, "rb") as f:
            data = f.read()
        if data[:4] != b"\x7fELF" or data[4] != 2:
            raise ValueError(f"{path}: not a 64-bit ELF file")
        (self.entry, phoff, shoff) = struct.unpack_from("<QQQ", data, 24)
        (phentsize, phnum, shentsize, shnum) = struct.unpack_from("<HHHH", data, 54)
        self.phdrs = [
            struct.unpack_from("<IIQQQQQQ", data, phoff + i * phentsize) for i in range(phnum)
        ]
        self.symbols = {}
        sections = [
            struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize) for i in range(shnum)
        ]
        for _, sh_type, _, _, offset, size, link, _, _, entsize in sections:
            if sh_type in (SHT_SYMTAB, SHT_DYNSYM) and entsize and link < len(sections):
                strings = sections[link][4]
                for at in range(offset, offset + size, entsize):
                    name, _, _, shndx, value = struct.unpack_from("<IBBHQ", data, at)
                    end = data.index(b"\0", strings + name)
                    text = data[strings + name : end].decode(errors="replace")
                    if shndx != 0 and text in wanted:
                        self.symbols.setdefault(text, value)

    def segment(self, p_type):
        return next((p for p in self.phdrs if p[0] == p_type), None)


# --- the inferior ----------------------------------------------------------


def inferior():
    return gdb.selected_inferior()


def read_word(address):
    return struct.unpack("<Q", inferior().read_memory(address, 8))[0]


def read_string(address):
    char = gdb.lookup_type("char").pointer()
    return gdb.Value(address).cast(char).string(errors="replace")


def mapped_file(address):
    """The path of the file mapped at address, from the process's maps."""
    with open(f"/proc/{inferior().pid}/maps") as maps:
        for line in maps:
            m = re.match(r"([0-9a-f]+)-([0-9a-f]+) \S+ \S+ \S+ \d+\s+(/.*)$", line.rstrip("\n"))
            if m and int(m.group(1), 16) <= address < int(m.group(2), 16):
                return m.group(3)
    return None


def same_file(a, b):
    try:
        sa, sb = os.stat(a), os.stat(b)
    except OSError:
        return False
    return (sa.st_dev, sa.st_ino) == (sb.st_dev, sb.st_ino)


def gdb_quote(path):
    return re.sub(r"([\\\s\"'])", r"\\\1", path)


def auxv_value(record, wanted):
    """The value of an auxiliary-vector entry in the start-up record at
    record (argc, argv, 0, envp, 0, auxv), or None."""
    argc = read_word(record)
    at = record + 8 * (argc + 2)
    while read_word(at) != 0:
        at += 8
    at += 8
    while True:
        kind, value = read_word(at), read_word(at + 8)
        if kind == AT_NULL:
            return None
        if kind == wanted:
            return value
        at += 16


def link_maps(first):
    """(l_addr, l_name, l_ld) of each entry of a link-map list."""
    entries, at = [], first
    while at and len(entries) < 4096:
        l_addr, l_name, l_ld, l_next = struct.unpack("<QQQQ", inferior().read_memory(at, 32))
        entries.append((l_addr, read_string(l_name) if l_name else "", l_ld))
        at = l_next
    return entries


# --- what hoist loaded -----------------------------------------------------


class Session:
    """What this module knows of the current run."""

    def __init__(self):
        self.hoist_record = None  # address of hoist's _r_debug
        self.reset()

    def reset(self):
        self.added = []  # (path, bias) of each add-symbol-file
        self.event = None  # the linker's event function, run-time address
        self.linker = None  # (Elf, bias) of the object whose list is read
        self.dynamic = None  # run-time address of PROGRAM's dynamic section
        self.written = None  # the bytes last mirrored into hoist's record

    def add_symbols(self, path, bias):
        if any(same_file(path, p) and bias == b for p, b in self.added):
            return
        gdb.execute(f"add-symbol-file {gdb_quote(path)} -o {bias:#x}", to_string=True)
        self.added.append((path, bias))

    def remove_symbols(self, keep=lambda path, bias: False):
        for entry in list(self.added):
            path, bias = entry
            if not keep(path, bias):
                self.added.remove(entry)
                # By name: an address would also match the file's separate
                # debug information, which goes with the file.
                gdb.execute(f"remove-symbol-file {gdb_quote(path)}", to_string=True)

    def add_object(self, path, bias):
        elf = Elf(path, (EVENT_FUNCTION, RECORD_SYMBOL, RECORD_POINTER_SYMBOL))
        self.add_symbols(path, bias)
        return elf

    def hand_off(self):
        """At hoist's jump: rsp is the rewritten record, the entry below it."""
        self.remove_symbols()
        self.reset()
        record = int(gdb.parse_and_eval("$rsp"))
        target = read_word(record - 8)
        entry = auxv_value(record, AT_ENTRY)
        program = mapped_file(auxv_value(record, AT_PHDR))
        if entry is None or program is None:
            return
        elf = Elf(program, (EVENT_FUNCTION, RECORD_SYMBOL, RECORD_POINTER_SYMBOL))
        bias = entry - elf.entry
        self.add_symbols(program, bias)
        self.linker = (elf, bias)
        dynamic = elf.segment(PT_DYNAMIC)
        if dynamic:
            self.dynamic = dynamic[3] + bias
        if target != entry:
            interpreter = mapped_file(target)
            if interpreter is not None:
                ielf = Elf(interpreter, (EVENT_FUNCTION, RECORD_SYMBOL, RECORD_POINTER_SYMBOL))
                ibias = target - ielf.entry
                self.add_symbols(interpreter, ibias)
                self.linker = (ielf, ibias)
        lelf, lbias = self.linker
        if EVENT_FUNCTION in lelf.symbols:
            self.event = lelf.symbols[EVENT_FUNCTION] + lbias

    def linker_record(self):
        """The address of the dynamic linker's record, 0 while it has none."""
        elf, bias = self.linker
        if RECORD_SYMBOL in elf.symbols:
            return elf.symbols[RECORD_SYMBOL] + bias
        if RECORD_POINTER_SYMBOL in elf.symbols:
            return read_word(elf.symbols[RECORD_POINTER_SYMBOL] + bias)
        at = self.dynamic
        while at:
            tag, value = read_word(at), read_word(at + 8)
            if tag == DT_NULL:
                break
            if tag == DT_DEBUG:
                return value
            at += 16
        return 0

    def mirror(self, data):
        """Copies the linker's record into hoist's, unless the program has
        published one of its own there."""
        current = bytes(inferior().read_memory(self.hoist_record, R_DEBUG_SIZE))
        if current != bytes(R_DEBUG_SIZE) and current != self.written:
            return
        if current != data:
            inferior().write_memory(self.hoist_record, data)
        self.written = data

    def linker_event(self):
        record = self.linker_record()
        if not record:
            return
        data = bytes(inferior().read_memory(record, R_DEBUG_SIZE))
        self.mirror(data)
        if struct.unpack_from("<i", data, R_STATE_OFFSET)[0] != RT_CONSISTENT:
            return
        entries = link_maps(struct.unpack_from("<Q", data, 8)[0])
        self.reconcile(entries)
        if gdb.parameter("auto-solib-add"):
            gdb.execute("sharedlibrary")

    def reconcile(self, entries):
        """gdb lists every named entry itself; what it skips (the main
        program, which has no name) needs symbols added here, and what it
        lists must not be there twice."""
        named = [(name, l_addr) for l_addr, name, _ in entries if name]
        self.remove_symbols(
            keep=lambda path, bias: not any(same_file(path, n) and bias == a for n, a in named)
        )
        for l_addr, name, l_ld in entries:
            if name or any(bias == l_addr for _, bias in self.added):
                continue
            path = mapped_file(l_ld)
            if path is not None:
                self.add_object(path, l_addr)


session = Session()


class HandOff(gdb.Breakpoint):
    """hoist's jump into what it loaded."""

    def stop(self):
        session.hand_off()
        return False


class LinkerEvent(gdb.Breakpoint):
    """The dynamic linker's event function; pending until an object that
    defines it is loaded."""

    def stop(self):
        if session.event is not None and int(gdb.selected_frame().pc()) == session.event:
            session.linker_event()
        return False


def watch_hoist(objfile):
    """Sets the hand-off breakpoint when objfile is hoist."""
    if session.hoist_record is not None or not objfile.filename:
        return
    try:
        elf = Elf(objfile.filename, HOIST_SYMBOLS)
    except (OSError, ValueError, struct.error):
        return
    if not all(name in elf.symbols for name in HOIST_SYMBOLS):
        return
    session.hoist_record = elf.symbols["_r_debug"]
    HandOff(f"*{elf.symbols['hand_off']:#x}", internal=True)
    # Pending until the linker's symbols are added; gdb says so on stderr,
    # which only a command's output can hold.
    gdb._hoist_linker_event = LinkerEvent
    gdb.execute(
        f"python gdb._hoist_linker_event({EVENT_FUNCTION!r}, internal=True)", to_string=True
    )


def exited(_event):
    session.remove_symbols()
    session.reset()


if not getattr(gdb, "_hoist_gdb_loaded", False):
    gdb._hoist_gdb_loaded = True
    # PROGRAM's symbols come at the hand-off, so "break main" before "run"
    # has to wait for them, as for a shared library.
    if gdb.parameter("breakpoint pending") is None:
        gdb.execute("set breakpoint pending on")
    gdb.events.new_objfile.connect(lambda event: watch_hoist(event.new_objfile))
    gdb.events.exited.connect(exited)
    for loaded in gdb.objfiles():
        watch_hoist(loaded)
