# gdb debugs a program that hoist starts as it would one the kernel started.
#
#   gdb -x PREFIX/share/hoist/hoist-gdb.py --args hoist PROGRAM ARGS...
#
# gdb takes hoist, the process's static executable, for the main program.
# It knows nothing of PROGRAM, and it reads the shared-library list from
# hoist's _r_debug, which hoist leaves empty.  So this module
#  - reads PROGRAM's symbols before the program runs, at an address where
#    nothing is, so that breakpoints and listings work from the start;
#  - stops at hoist's hand_off, where the stack pointer is the rewritten
#    start-up record and the word below it the entry, and adds the symbols
#    of PROGRAM and of its interpreter at their load bias;
#  - stops at the dynamic linker's event function, the one its r_brk names,
#    copies the linker's record into hoist's, so that gdb's own
#    shared-library code reads the list, and has gdb load what changed.
# Each breakpoint here does its work in stop() and returns False: the
# program never stops for this module.
import os
import re
import shlex
import struct

import gdb

AT_NULL, AT_PHDR, AT_ENTRY = 0, 3, 9
PT_DYNAMIC = 2
DT_NULL, DT_DEBUG = 0, 21
SHT_SYMTAB, SHT_DYNSYM = 2, 11
RT_CONSISTENT = 0
R_DEBUG_SIZE = 40  # r_version, r_map, r_brk, r_state, r_ldbase
R_MAP, R_BRK, R_STATE = 8, 16, 24

# The function a dynamic linker calls at each change of its list and stores
# in r_brk (glibc and musl alike), and what leads to the list itself: the
# record, or (musl) a pointer to it, or else the program's DT_DEBUG.
EVENT_FUNCTION = "_dl_debug_state"
RECORD = "_r_debug"
RECORD_POINTER = "_dl_debug_addr"
# How this module knows hoist's image.
HOIST_SYMBOLS = ("hand_off", "_r_debug", "do_load")
# Before the program runs, its symbols are read at this bias, so that
# "break main" and "list" work as they do before a direct start.  Nothing is
# mapped there when hoist starts, so breakpoints gdb places there before the
# hand-off fail quietly, as they do in a library not loaded yet; the
# hand-off moves them to the real addresses.
PRELOAD_BIAS = 0x100000000000

# The first call of a lazily bound function goes through the dynamic
# linker's resolver.  gdb steps through it only for the interpreter it found
# itself, and it finds none in hoist; without this a "step" into a library
# function would stop in the resolver.
RESOLVER_SKIP = r"^_dl_runtime_(resolve|profile)"


def warn(text):
    gdb.write(f"warning: hoist-gdb: {text}\n", gdb.STDERR)


# --- ELF files ------------------------------------------------------------


class Elf:
    """The entry, the program headers and, on demand, a few symbols of an
    ELF file."""

    def __init__(self, path):
        self.path = path
        with open(path, "rb") as f:
            header = f.read(64)
            if len(header) < 64 or header[:4] != b"\x7fELF" or header[4] != 2:
                raise ValueError(f"{path}: not a 64-bit ELF file")
            self.entry, phoff, self.shoff = struct.unpack_from("<QQQ", header, 24)
            phentsize, phnum, self.shentsize, self.shnum = struct.unpack_from("<HHHH", header, 54)
            f.seek(phoff)
            table = f.read(phentsize * phnum)
        self.phdrs = [struct.unpack_from("<IIQQQQQQ", table, i * phentsize) for i in range(phnum)]

    def vaddr(self, p_type):
        """The p_vaddr of the first program header of p_type, or None."""
        return next((p[3] for p in self.phdrs if p[0] == p_type), None)

    def symbols(self, names, tables=(SHT_SYMTAB, SHT_DYNSYM)):
        """Link-time values of those of names the file defines, from its
        symbol table and its dynamic symbol table."""
        wanted = {name.encode() for name in names}
        found = {}
        with open(self.path, "rb") as f:
            f.seek(self.shoff)
            table = f.read(self.shentsize * self.shnum)
            sections = [
                struct.unpack_from("<IIQQQQIIQQ", table, i * self.shentsize)
                for i in range(self.shnum)
            ]
            for _, sh_type, _, _, offset, size, link, _, _, entsize in sections:
                if sh_type not in tables or entsize != 24:
                    continue
                if link >= len(sections):
                    continue
                f.seek(sections[link][4])
                strings = f.read(sections[link][5])
                at_name = {}
                for name in wanted:
                    at = strings.find(b"\0" + name + b"\0")
                    while at >= 0:
                        at_name[at + 1] = name.decode()
                        at = strings.find(b"\0" + name + b"\0", at + 1)
                f.seek(offset)
                for st_name, _, _, shndx, value, _ in struct.iter_unpack(
                    "<IBBHQQ", f.read(size - size % 24)
                ):
                    if shndx != 0 and st_name in at_name:
                        found.setdefault(at_name[st_name], value)
        return found


# --- the process ------------------------------------------------------------


def inferior():
    return gdb.selected_inferior()


def read_word(address):
    return struct.unpack("<Q", inferior().read_memory(address, 8))[0]


def read_string(address):
    return gdb.Value(address).cast(gdb.lookup_type("char").pointer()).string(errors="replace")


def mapped_file(address):
    """The path of the file mapped at address, from the process's maps, or
    None (the vDSO, say)."""
    with open(f"/proc/{inferior().pid}/maps") as maps:
        for line in maps:
            m = re.match(r"([0-9a-f]+)-([0-9a-f]+) \S+ \S+ \S+ \d+\s+(/.*)$", line.rstrip("\n"))
            if m and int(m.group(1), 16) <= address < int(m.group(2), 16):
                return m.group(3)
    return None


def elf_mapped_at(address):
    path = mapped_file(address)
    if path is None:
        raise ValueError(f"nothing is mapped from a file at {address:#x}")
    return Elf(path)


def auxv_value(record, wanted):
    """The value of an auxiliary-vector entry of the start-up record at
    record: argc, argv, 0, envp, 0, then type and value words to AT_NULL."""
    at = record + 8 * (read_word(record) + 2)
    while read_word(at) != 0:
        at += 8
    at += 8
    while read_word(at) != AT_NULL:
        if read_word(at) == wanted:
            return read_word(at + 8)
        at += 16
    raise ValueError(f"the start-up record has no auxiliary-vector entry {wanted}")


def link_maps(first):
    """(l_addr, l_name, l_ld) of each entry of a link-map list."""
    entries, at = [], first
    while at and len(entries) < 65536:
        l_addr, l_name, l_ld, l_next = struct.unpack("<QQQQ", inferior().read_memory(at, 32))
        entries.append((l_addr, read_string(l_name) if l_name else "", l_ld))
        at = l_next
    return entries


# The options of glibc's and musl's dynamic linkers that take a value.
LINKER_VALUE_OPTIONS = {"--library-path", "--preload", "--audit", "--argv0", "--inhibit-rpath",
                        "--glibc-hwcaps-prepend", "--glibc-hwcaps-mask"}


def is_dynamic_linker(elf):
    """A linker run as a program exports its event function; a static
    program that has one keeps it in its own symbol table."""
    return EVENT_FUNCTION in elf.symbols((EVENT_FUNCTION,), tables=(SHT_DYNSYM,))


def program_argument():
    """The program the inferior's arguments name, as a path, or None: the
    first argument (PROGRAM, for hoist), or after a dynamic linker and its
    options the next one."""
    shown = gdb.execute("show args", to_string=True)
    quoted_args = re.search(r'"(.*)"\.\s*$', shown, re.DOTALL)
    try:
        args = shlex.split(quoted_args.group(1)) if quoted_args else []
    except ValueError:
        return None
    cwd = os.path.expanduser(gdb.parameter("cwd") or os.getcwd())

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


def quoted(path):
    """path as one argument of a gdb command."""
    return re.sub(r"([\\\s\"'])", r"\\\1", path)


# --- what hoist loaded ------------------------------------------------------


class Run:
    """What this module knows of the process and of hoist's image."""

    def __init__(self):
        self.hoist = None  # hoist's gdb.Objfile
        self.hoist_record = 0  # the address of hoist's _r_debug
        self.breakpoints = []
        self.forget()

    def forget(self):
        """The process ended, or is about to start over."""
        self.added = []  # (path, bias) of each add-symbol-file here
        self.preloaded = None  # the path read at PRELOAD_BIAS
        self.event = None  # run-time address of the linker's event function
        self.record = None  # how to find the linker's record, see record_address
        self.written = None  # what was last copied into hoist's record
        self.warned = False

    def add_symbols(self, path, bias):
        # gdb names the symbol file by its real path, and so does this.
        path = os.path.realpath(path)
        if (path, bias) not in self.added:
            gdb.execute(f"add-symbol-file {quoted(path)} -o {bias:#x}", to_string=True)
            self.added.append((path, bias))

    def remove_symbols(self, which=lambda path, bias: True):
        for path, bias in [added for added in self.added if which(*added)]:
            self.added.remove((path, bias))
            # By name: an address would match the file's separate debug
            # information first, which goes with the file anyway.
            try:
                gdb.execute(f"remove-symbol-file {quoted(path)}", to_string=True)
            except gdb.error:
                pass  # gone already

    def preload(self):
        """Reads PROGRAM's symbols while no process runs, anew when the
        arguments name another file."""
        if inferior().pid != 0:
            return
        path = program_argument()
        if path == self.preloaded:
            return
        self.remove_symbols()
        self.preloaded = path
        if path is not None:
            self.add_symbols(path, PRELOAD_BIAS)

    def hand_off(self):
        """At hoist's jump: rsp is the rewritten start-up record, and the
        word below it the entry, PROGRAM's or its interpreter's."""
        self.remove_symbols()
        self.forget()
        record = int(gdb.parse_and_eval("$rsp"))
        target = read_word(record - 8)
        entry = auxv_value(record, AT_ENTRY)
        program = elf_mapped_at(auxv_value(record, AT_PHDR))
        bias = entry - program.entry
        self.add_symbols(program.path, bias)
        dynamic = program.vaddr(PT_DYNAMIC)
        self.record = ("dynamic", dynamic + bias) if dynamic is not None else None
        linker, linker_bias = program, bias
        if target != entry:
            linker = elf_mapped_at(target)
            linker_bias = target - linker.entry
            self.add_symbols(linker.path, linker_bias)
        self.follow(linker, linker_bias)

    def follow(self, linker, bias):
        found = linker.symbols((EVENT_FUNCTION, RECORD, RECORD_POINTER))
        if EVENT_FUNCTION not in found:
            return  # no dynamic linker, or not one of the kind this knows
        self.event = found[EVENT_FUNCTION] + bias
        if RECORD in found:
            self.record = ("record", found[RECORD] + bias)
        elif RECORD_POINTER in found:
            self.record = ("pointer", found[RECORD_POINTER] + bias)

    def record_address(self):
        """The address of the linker's record, 0 while it has none."""
        if self.record is None:
            return 0
        kind, at = self.record
        if kind == "record":
            return at
        if kind == "pointer":
            return read_word(at)
        while read_word(at) != DT_NULL:
            if read_word(at) == DT_DEBUG:
                return read_word(at + 8)
            at += 16
        return 0

    def linker_event(self):
        record = self.record_address()
        if not record:
            return
        data = bytes(inferior().read_memory(record, R_DEBUG_SIZE))
        r_brk = struct.unpack_from("<Q", data, R_BRK)[0]
        if r_brk not in (0, self.event) and not self.warned:
            self.warned = True
            warn(f"the dynamic linker's r_brk is {r_brk:#x}, not {EVENT_FUNCTION}")
        self.mirror(data)
        if struct.unpack_from("<i", data, R_STATE)[0] == RT_CONSISTENT:
            self.reconcile(link_maps(struct.unpack_from("<Q", data, R_MAP)[0]))
            if gdb.parameter("auto-solib-add"):
                gdb.execute("sharedlibrary")

    def mirror(self, data):
        """Copies the linker's record into hoist's, unless the program has
        published a record of its own there."""
        current = bytes(inferior().read_memory(self.hoist_record, R_DEBUG_SIZE))
        if current not in (bytes(R_DEBUG_SIZE), self.written):
            return
        if current != data:
            inferior().write_memory(self.hoist_record, data)
        self.written = data

    def reconcile(self, entries):
        """gdb loads every entry of the list that has a name; the one without
        (the main program) needs its symbols added here, and what was added
        here must not be there twice."""
        named = [(name, l_addr) for l_addr, name, _ in entries if name]
        self.remove_symbols(
            lambda path, bias: any(same_file(path, n) and bias == a for n, a in named)
        )
        for l_addr, name, l_ld in entries:
            if name or not l_ld or any(bias == l_addr for _, bias in self.added):
                continue
            path = mapped_file(l_ld)
            if path is not None:
                self.add_symbols(path, l_addr)


run = Run()


def guarded(work):
    """Does work for a stop() or an event; a failure is a warning, never a
    stop or a traceback."""
    try:
        work()
    except (OSError, ValueError, struct.error, gdb.error, gdb.MemoryError) as e:
        warn(str(e))
    return False


class HandOff(gdb.Breakpoint):
    """hoist's jump into what it loaded."""

    def stop(self):
        return guarded(run.hand_off)


class LinkerEvent(gdb.Breakpoint):
    """The dynamic linker's event function, wherever one is loaded; only the
    linker whose list is followed counts."""

    def stop(self):
        if run.event is None or gdb.selected_frame().pc() != run.event:
            return False
        return guarded(run.linker_event)


def new_objfile(objfile):
    """Sets the breakpoints once hoist's image is loaded as the main
    program."""
    if run.hoist is not None or not objfile.is_valid():
        return
    if not objfile.filename or objfile.filename != gdb.current_progspace().filename:
        return
    try:
        found = Elf(objfile.filename).symbols(HOIST_SYMBOLS)
    except (OSError, ValueError, struct.error):
        return
    if any(name not in found for name in HOIST_SYMBOLS):
        return
    run.hoist = objfile
    run.hoist_record = found["_r_debug"]
    run.breakpoints.append(HandOff(f"*{found['hand_off']:#x}", internal=True))
    run.breakpoints.append(pending(LinkerEvent, EVENT_FUNCTION))
    guarded(run.preload)


def pending(kind, location):
    """An internal breakpoint that waits for its symbol.  gdb says that it
    is not defined yet on its error stream, which only the output of a
    command captures."""
    gdb._hoist_pending = (kind, location, [])
    gdb.execute(
        "python gdb._hoist_pending[2].append("
        "gdb._hoist_pending[0](gdb._hoist_pending[1], internal=True))",
        to_string=True,
    )
    return gdb._hoist_pending[2][0]


def free_objfile(objfile):
    """Symbols gdb drops itself are not this module's to remove any more.
    When hoist's image goes (another program, or a rebuilt hoist), its fixed
    addresses mean nothing."""
    run.added = [(path, bias) for path, bias in run.added if path != objfile.filename]
    if objfile != run.hoist:
        return
    for breakpoint in run.breakpoints:
        if breakpoint.is_valid():
            breakpoint.delete()
    run.breakpoints.clear()
    run.hoist = None


def exited(_event):
    run.remove_symbols()
    run.forget()
    # The libraries' list lives in the process that ended: read again now,
    # hoist's record would be gone and each library "unloaded" with a warning.
    gdb.execute("nosharedlibrary", to_string=True)
    guarded(run.preload)


def before_prompt():
    if run.hoist is not None:
        guarded(run.preload)


if not getattr(gdb, "_hoist_gdb_loaded", False):
    gdb._hoist_gdb_loaded = True
    gdb.execute(f"skip -rfunction {RESOLVER_SKIP}", to_string=True)
    gdb.events.new_objfile.connect(lambda event: new_objfile(event.new_objfile))
    gdb.events.free_objfile.connect(lambda event: free_objfile(event.objfile))
    gdb.events.exited.connect(exited)
    gdb.events.before_prompt.connect(before_prompt)
    for loaded in gdb.objfiles():
        new_objfile(loaded)
