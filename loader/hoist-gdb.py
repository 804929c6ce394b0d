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
#    shared-library code reads the list, has gdb load what changed, and
#    stops there as gdb's own library events do (stop-on-solib-events,
#    catch load, catch unload);
#  - for a process it did not see start (gdb -p, a core file), finds the
#    same from the mappings and the dynamic linker's record.
# gdb keeps one program space for each inferior (a forked child has its
# own), so all of this is kept per program space; a child starts with
# what its parent had.
import os
import re
import shlex
import struct
import sys
from collections import namedtuple

import gdb

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hoist_debug import (  # noqa: E402  (beside this file, installed with it)
    AT_ENTRY, AT_PHDR, DT_DEBUG, EVENT_FUNCTION, HOIST_RECORD_SECTION, HOIST_SYMBOLS,
    PRELOAD_BIAS, PT_DYNAMIC, R_DEBUG_SIZE, RECORD, RECORD_POINTER, SHT_SYMTAB, Elf,
    auxv_value, dynamic_value, find_mapping, is_dynamic_linker, parse_mappings, parse_r_debug,
    program_in, read_link_maps, same_file)

# gdb loads libthread_db (threads by name, thread-local variables) for the
# main program's symbols or for a library that is glibc's libc, and the
# symbols added here are neither: for a static program the system's libc is
# read for a moment, at an address where nothing is, so that gdb looks for
# the threads library again and finds the program's own.
# Before the hand-off gdb would look for it at the preload bias, and warn
# that it cannot read memory there; the search path leads nowhere
# meanwhile.
THREADS_VERSION = "__nptl_version"
THREADS_TRIGGER_BIAS = 0x200000000000
SYSTEM_LIBC = ("/lib/{arch}-linux-gnu/libc.so.6", "/lib64/libc.so.6", "/usr/lib/libc.so.6")

# gdb ends a backtrace at the main function, which it looks for in the
# main program's symbols: hoist's.  C's main it finds anyway; Go's it
# does not, so a backtrace ends there by this module's frame filter.
GO_MAIN = "main.main"

# The first call of a lazily bound function goes through the dynamic
# linker's resolver.  gdb steps through it only for the interpreter it found
# itself, and it finds none in hoist; without this a "step" into a library
# function would stop in the resolver.
RESOLVER_SKIP = r"^_dl_runtime_(resolve|profile)"


def warn(text):
    gdb.write(f"warning: hoist-gdb: {text}\n", gdb.STDERR)


# --- the process ------------------------------------------------------------


def inferior():
    return gdb.selected_inferior()


def read_word(address):
    return struct.unpack("<Q", inferior().read_memory(address, 8))[0]


def read_string(address):
    return gdb.Value(address).cast(gdb.lookup_type("char").pointer()).string(errors="replace")


def is_live():
    """A process, not a core file: only a process's memory can be
    written."""
    connection = inferior().connection
    return inferior().pid != 0 and connection is not None and connection.type != "core"


def process_mappings():
    if is_live():
        try:
            with open(f"/proc/{inferior().pid}/maps") as maps:
                return parse_mappings(maps.read())
        except OSError:
            pass  # another machine's process
    return parse_mappings(gdb.execute("info proc mappings", to_string=True))


def mapped_file(address):
    return find_mapping(process_mappings(), address)


def elf_mapped_at(address):
    path = mapped_file(address)
    if path is None:
        raise ValueError(f"nothing is mapped from a file at {address:#x}")
    return Elf(path)


def link_maps(first):
    return read_link_maps(lambda at, size: bytes(inferior().read_memory(at, size)), read_string,
                          first)


def program_argument():
    """The program the inferior's arguments name, as a path, or None."""
    shown = gdb.execute("show args", to_string=True)
    quoted_args = re.search(r'"(.*)"\.\s*$', shown, re.DOTALL)
    try:
        args = shlex.split(quoted_args.group(1)) if quoted_args else []
    except ValueError:
        return None
    return program_in(args, os.path.expanduser(gdb.parameter("cwd") or os.getcwd()))


def quoted(path):
    """path as one argument of a gdb command."""
    return re.sub(r"([\\\s\"'])", r"\\\1", path)


# --- library events as gdb's own --------------------------------------------

Catchpoint = namedtuple("Catchpoint", "number temporary unload regex")


def solib_catchpoints(table):
    """The enabled catch load and catch unload catchpoints of an "info
    breakpoints" table."""
    found = []
    for line in table.splitlines():
        m = re.match(r"(\d+)\s+catchpoint\s+(keep|del)\s+y\s+(un)?load of library"
                     r"(?: matching (.*))?$", line.strip())
        if m:
            found.append(Catchpoint(int(m.group(1)), m.group(2) == "del", bool(m.group(3)),
                                    m.group(4)))
    return found


def library_names(table):
    """The paths of gdb's "info sharedlibrary" table."""
    return [m.group(1) for m in re.finditer(
        r"^(?:0x[0-9a-f]+\s+0x[0-9a-f]+|\s+)\s+(?:Yes|No)(?: \(\*\))?\s+(/.*)$", table, re.M)]


def event_report(loaded, unloaded):
    """What gdb says of a library event, after its first line."""
    text = ""
    for what, names in (("unloaded", unloaded), ("loaded", loaded)):
        if names:
            text += f"  Inferior {what} " + "    ".join(name + "\n" for name in names)
    return text


def frame_line(frame):
    """The frame as gdb shows where a program stopped (a command's output
    cannot be captured in a breakpoint's stop())."""
    sal, name = frame.find_sal(), frame.name() or "??"
    if sal.symtab is None:
        return f"{frame.pc():#018x} in {name} ()\n"
    where = f"{name} () at {sal.symtab.filename}:{sal.line}\n"
    try:
        with open(sal.symtab.fullname(), errors="replace") as source:
            return where + f"{sal.line}\t{source.readlines()[sal.line - 1]}"
    except (OSError, IndexError):
        return where + f"{sal.line}\t{sal.symtab.filename}: No such file or directory.\n"


def stop_for_event(loaded, unloaded):
    """Whether gdb would stop at this event, and what it would print."""
    for c in solib_catchpoints(gdb.execute("info breakpoints", to_string=True)):
        names = unloaded if c.unload else loaded
        if any(c.regex is None or re.search(c.regex, name) for name in names):
            kind = "Temporary catchpoint" if c.temporary else "Catchpoint"
            if c.temporary:
                gdb.execute(f"delete {c.number}", to_string=True)
            return True, (f"\n{kind} {c.number}\n" + event_report(loaded, unloaded)
                          + frame_line(gdb.selected_frame()))
    if gdb.parameter("stop-on-solib-events"):
        if loaded or unloaded:
            return True, "Stopped due to shared library event:\n" + event_report(loaded, unloaded)
        return True, "Stopped due to shared library event (no libraries added or removed)\n"
    return False, ""


# --- what hoist loaded ------------------------------------------------------


class Run:
    """What this module knows of one program space's process and of hoist's
    image there."""

    def __init__(self):
        self.hoist = None  # hoist's gdb.Objfile
        self.hoist_record = 0  # the address of hoist's _r_debug
        self.breakpoints = []
        self.event_breakpoint = None
        self.added = []  # (path, bias) of each add-symbol-file here
        self.preloaded = None  # the path read at PRELOAD_BIAS
        self.search_path = None  # libthread_db's, while it is kept empty
        self.forget()

    def forget(self):
        """The process ended, or is about to start over."""
        self.set_started(False)
        self.event = None  # run-time address of the linker's event function
        self.record = None  # how to find the linker's record, see record_address
        self.written = None  # what was last copied into hoist's record
        self.names = None  # the libraries gdb lists, once read
        self.go = False  # PROGRAM is a Go program
        self.interpreter = None  # PROGRAM's interpreter, which gdb lists from the start
        self.drop_event_breakpoint()
        self.warned = False

    def set_started(self, started):
        """Past the hand-off (or found so).  hoist's text is then the
        program's to take: gdb writes its breakpoints into memory at each
        resume and the saved bytes back at each stop, so the one at
        hand_off is off until a process starts from hoist's image again."""
        self.started = started
        arm_hand_offs()
        step_in_place(any(run.started for run in runs.values()))

    def inherit(self, parent):
        """A forked child: the parent's address space, and so its symbols."""
        for name in ("started", "event", "record", "written", "names", "interpreter", "go",
                     "warned"):
            setattr(self, name, getattr(parent, name))
        self.set_started(self.started)
        self.place_event_breakpoint()
        self.preloaded = parent.preloaded
        for path, bias in parent.added:
            self.add_symbols(path, bias)

    def add_symbols(self, path, bias):
        # gdb names the symbol file by its real path, and so does this.
        path = os.path.realpath(path)
        if (path, bias) not in self.added:
            out = gdb.execute(f"add-symbol-file {quoted(path)} -o {bias:#x}", to_string=True)
            self.added.append((path, bias))
            # What gdb says of threads as it reads a program's symbols.
            gdb.write("".join(line for line in out.splitlines(True)
                              if line.startswith(("[Thread debugging", "Using host libthread_db"))))

    def hold_threads_search(self):
        """The process is created: gdb looks for libthread_db next (see
        THREADS_VERSION)."""
        if self.search_path is not None or self.started or not self.preloaded:
            return
        try:
            if THREADS_VERSION not in Elf(self.preloaded).symbols((THREADS_VERSION,)):
                return
        except (OSError, ValueError, struct.error):
            return
        self.search_path = gdb.parameter("libthread-db-search-path")
        # Only the directory of a libpthread loaded, which is none here.
        gdb.execute("set libthread-db-search-path $pdir", to_string=True)

    def release_threads_search(self):
        if self.search_path is not None:
            gdb.execute(f"set libthread-db-search-path {self.search_path}", to_string=True)
            self.search_path = None

    def find_threads(self, program):
        """A static program with glibc's threads: see THREADS_VERSION."""
        if THREADS_VERSION not in program.symbols((THREADS_VERSION,), tables=(SHT_SYMTAB,)):
            return
        arch = os.uname().machine
        for candidate in SYSTEM_LIBC:
            if os.path.exists(candidate.format(arch=arch)):
                self.add_symbols(candidate.format(arch=arch), THREADS_TRIGGER_BIAS)
                self.remove_symbols(lambda path, bias: bias == THREADS_TRIGGER_BIAS)
                return

    def remove_symbols(self, which=lambda path, bias: True):
        for path, bias in [added for added in self.added if which(*added)]:
            self.added.remove((path, bias))
            # By name: an address would match the file's separate debug
            # information first, which goes with the file anyway.
            try:
                gdb.execute(f"remove-symbol-file {quoted(path)}", to_string=True)
            except gdb.error:
                pass  # gone already

    def preload(self, force=False):
        """Reads PROGRAM's symbols while no process runs, anew when the
        arguments name another file."""
        if inferior().pid != 0 and not force:
            return
        path = program_argument()
        if path == self.preloaded and not self.started:
            return
        self.remove_symbols()
        self.forget()
        self.preloaded = path
        if path is not None:
            self.add_symbols(path, PRELOAD_BIAS)

    def hand_off(self):
        """At hoist's jump: the stack pointer is the rewritten start-up record, and the
        word below it the entry, PROGRAM's or its interpreter's."""
        self.remove_symbols()
        self.forget()
        self.release_threads_search()
        self.set_started(True)
        record = int(gdb.parse_and_eval("$sp"))
        target = read_word(record - 8)
        entry = auxv_value(read_word, record, AT_ENTRY)
        program = elf_mapped_at(auxv_value(read_word, record, AT_PHDR))
        bias = entry - program.entry
        self.add_symbols(program.path, bias)
        self.go = GO_MAIN in program.symbols((GO_MAIN,))
        dynamic = program.vaddr(PT_DYNAMIC)
        self.record = ("dynamic", dynamic + bias) if dynamic is not None else None
        linker, linker_bias = program, bias
        if target != entry:
            linker = elf_mapped_at(target)
            linker_bias = target - linker.entry
            self.add_symbols(linker.path, linker_bias)
            self.interpreter = linker.path
        else:
            self.find_threads(program)
        self.follow(linker, linker_bias)

    def find_started(self):
        """A process past the hand-off that this module did not see (gdb -p,
        a core file): PROGRAM, its interpreter and libraries from the
        mappings and the dynamic linker's record."""
        self.remove_symbols()
        self.forget()
        self.set_started(True)
        files = []
        for m in process_mappings():
            if m.offset != 0 or any(same_file(m.path, f.path) for f, _ in files):
                continue
            if self.hoist is not None and same_file(m.path, self.hoist.filename):
                continue
            try:
                elf = Elf(m.path)
                files.append((elf, m.start - elf.first_page()))
            except (OSError, ValueError, struct.error):
                continue
        # PROGRAM is the file with a debugger's entry in its dynamic
        # section (executables have one, libraries not), or else the only
        # one; its list is its interpreter's, or its own when static.
        programs = [(f, b) for f, b in files if DT_DEBUG in f.dynamic_tags()] or files[:1]
        linkers = [(f, b) for f, b in files if is_dynamic_linker(f)] or programs
        for f, b in programs[:1] + linkers[:1]:
            self.add_symbols(f.path, b)
        self.go = any(GO_MAIN in f.symbols((GO_MAIN,)) for f, _ in programs[:1])
        if programs and linkers[:1] == programs[:1]:
            self.find_threads(programs[0][0])
        if not linkers:
            return
        self.follow(*linkers[0])
        if not self.record:
            return
        if is_live():
            self.linker_event()
            return
        record = self.record_address()  # a core file's memory stays as it is
        if record:
            for l_addr, name, l_ld in link_maps(parse_r_debug(
                    bytes(inferior().read_memory(record, R_DEBUG_SIZE))).r_map):
                path = name or mapped_file(l_ld)
                if path and os.path.isabs(path):
                    self.add_symbols(path, l_addr)

    def follow(self, linker, bias):
        found = linker.symbols((EVENT_FUNCTION, RECORD, RECORD_POINTER))
        if EVENT_FUNCTION not in found:
            return  # no dynamic linker, or not one of the kind this knows
        self.event = found[EVENT_FUNCTION] + bias
        self.place_event_breakpoint()
        if RECORD in found:
            self.record = ("record", found[RECORD] + bias)
        elif RECORD_POINTER in found:
            self.record = ("pointer", found[RECORD_POINTER] + bias)

    def place_event_breakpoint(self):
        """At the event function's address: other functions of its name (a
        library's own, say) are not the linker's."""
        self.drop_event_breakpoint()
        if self.event is not None:
            self.event_breakpoint = LinkerEvent(f"*{self.event:#x}", internal=True)
            self.event_breakpoint.silent = True  # it says itself what it stopped for

    def drop_event_breakpoint(self):
        if getattr(self, "event_breakpoint", None) is not None:
            if self.event_breakpoint.is_valid():
                self.event_breakpoint.delete()
            self.event_breakpoint = None

    def record_address(self):
        """The address of the linker's record, 0 while it has none."""
        if self.record is None:
            return 0
        kind, at = self.record
        if kind == "record":
            return at
        if kind == "pointer":
            return read_word(at)
        return dynamic_value(read_word, at, DT_DEBUG) or 0

    def linker_event(self):
        """At an event of the linker, or on finding a started process: gdb
        reads the list as it stands, as it does at its own event
        breakpoint.  Returns the names loaded and unloaded since the last
        time, or None before the linker has a record."""
        at = self.record_address()
        if not at:
            return None
        data = bytes(inferior().read_memory(at, R_DEBUG_SIZE))
        record = parse_r_debug(data)
        if record.r_brk not in (0, self.event) and not self.warned:
            self.warned = True
            warn(f"the dynamic linker's r_brk is {record.r_brk:#x}, not {EVENT_FUNCTION}")
        self.mirror(data)
        entries = link_maps(record.r_map)
        self.reconcile(entries)
        if gdb.parameter("auto-solib-add"):
            gdb.execute("sharedlibrary")
        # As gdb names them (it leaves out the vDSO).  The interpreter is no
        # news: gdb reads it before the program runs.
        names = [name for name in library_names(gdb.execute("info sharedlibrary", to_string=True))
                 if not (self.interpreter and same_file(name, self.interpreter))]
        before = self.names if self.names is not None else []
        self.names = names
        return [n for n in names if n not in before], [n for n in before if n not in names]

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


class EndAtGoMain:
    """The frame filter of GO_MAIN."""

    name = "hoist-go-main"
    priority = 0

    @property
    def enabled(self):
        run = current_run()
        return run is not None and run.go and not gdb.parameter("backtrace past-main")

    @staticmethod
    def filter(frames):
        for frame in frames:
            yield frame
            if frame.function() == GO_MAIN:
                return


runs = {}  # gdb.Progspace -> Run

# gdb steps a thread over a breakpoint by copying the instruction to the
# process's entry point and running it there while the other threads run
# on.  It takes the entry from the kernel's auxiliary vector: hoist's
# _start, in the text that a program past the hand-off may have taken (and
# mapped without execute permission, as an emulator maps its guest).  So
# while a process is past its hand-off, gdb steps over breakpoints in place,
# as it does where it cannot step displaced; the user's setting comes back
# when none is.
DISPLACED_STEPPING = "displaced-stepping"
displaced_setting = []  # the user's, while it is held off


def arm_hand_offs():
    """Each hand_off breakpoint on while its own process has not handed off.
    An address breakpoint has a location in every program space that holds
    hoist's image (a forked child's too): each location is on while the
    process of its program space has not handed off."""
    spaces = {i.num: i.progspace for i in gdb.inferiors()}
    for run in runs.values():
        for breakpoint in run.breakpoints:
            if not breakpoint.is_valid():
                continue
            breakpoint.enabled = not run.started
            for location in breakpoint.locations:
                there = [runs.get(spaces.get(n)) for n in location.thread_groups]
                location.enabled = not any(r is not None and r.started for r in there)


def step_in_place(hold):
    if hold and not displaced_setting:
        value = gdb.parameter(DISPLACED_STEPPING)
        if value is False:
            return
        displaced_setting.append({None: "auto", True: "on"}[value])
        gdb.execute(f"set {DISPLACED_STEPPING} off", to_string=True)
    elif not hold and displaced_setting:
        gdb.execute(f"set {DISPLACED_STEPPING} {displaced_setting.pop()}", to_string=True)


def current_run():
    return runs.get(gdb.current_progspace())


def guarded(work, *args):
    """Does work for a stop() or an event; a failure is a warning, never a
    stop or a traceback."""
    try:
        return work(*args)
    except (OSError, ValueError, struct.error, gdb.error, gdb.MemoryError) as e:
        warn(str(e))
    return None


class HandOff(gdb.Breakpoint):
    """hoist's jump into what it loaded."""

    def stop(self):
        run = current_run()
        if run is not None and run.breakpoints and run.breakpoints[0] is self:
            guarded(run.hand_off)
        return False


class LinkerEvent(gdb.Breakpoint):
    """The event function of the dynamic linker whose list is followed.  It
    stops where gdb's own event breakpoint would, and says what gdb says
    there."""

    def stop(self):
        run = current_run()
        if run is None or run.event_breakpoint is not self:
            return False
        changes = guarded(run.linker_event)
        if changes is None:
            return False
        stop, report = guarded(stop_for_event, *changes) or (False, "")
        gdb.write(report)
        return stop


def new_objfile(objfile):
    """Sets the breakpoints once hoist's image is loaded as the main
    program of a program space."""
    progspace = objfile.progspace
    run = runs.get(progspace)
    if (run is not None and run.hoist is not None) or not objfile.is_valid():
        return
    if not objfile.filename or objfile.filename != progspace.filename:
        return
    try:
        elf = Elf(objfile.filename)
        found = elf.symbols(HOIST_SYMBOLS)
    except (OSError, ValueError, struct.error):
        return
    if any(name not in found for name in HOIST_SYMBOLS):
        if guarded(elf.has_section, HOIST_RECORD_SECTION):
            missing = ", ".join(name for name in HOIST_SYMBOLS if name not in found)
            warn(f"{objfile.filename} is hoist without its symbol table (stripped?): "
                 f"{missing} not found, so PROGRAM's symbols cannot be read; "
                 "install hoist unstripped")
        return
    live = live_runs()
    if run is None:
        run = runs[progspace] = Run()
    run.hoist = objfile
    run.hoist_record = found["_r_debug"]
    progspace.frame_filters[EndAtGoMain.name] = EndAtGoMain()
    run.breakpoints.append(HandOff(f"*{found['hand_off']:#x}", internal=True))
    if not any(i.progspace == progspace and i.pid for i in gdb.inferiors()):
        guarded(run.preload)
    elif guarded(in_hoist, run):
        guarded(run.forget)  # hoist's image executed again: the hand-off is to come
    elif len(live) == 1 and not gdb.parameter("detach-on-fork"):
        guarded(run.inherit, live[0])  # a forked child
    elif live:
        pass  # a parent that gdb detaches from after a fork
    elif inferior().threads():
        guarded(run.find_started)  # gdb -p, a core file, or this module loaded late
    guarded(run.set_started, run.started)


def in_hoist(run):
    """Whether the current process runs in hoist's image: before its
    hand-off."""
    path = mapped_file(int(gdb.parse_and_eval("$pc")))
    return path is not None and same_file(path, run.hoist.filename)


def live_runs():
    """The runs whose process is past the hand-off.  A new program space
    while one is stopped at a fork is the fork's: gdb gives a child that it
    keeps beside the parent (detach-on-fork off) a program space of its own
    with hoist's image alone; a child followed alone takes the parent's,
    and the parent, about to be detached, gets the new one."""
    return [r for p, r in runs.items()
            if r.started and any(i.progspace == p and i.pid for i in gdb.inferiors())]


def free_objfile(objfile):
    """Symbols gdb drops itself are not this module's to remove any more.
    When hoist's image goes (another program, an exec, or a rebuilt hoist),
    its fixed addresses mean nothing."""
    run = runs.get(objfile.progspace)
    if run is None:
        return
    run.added = [(path, bias) for path, bias in run.added if path != objfile.filename]
    if objfile != run.hoist:
        return
    for breakpoint in run.breakpoints:
        if breakpoint.is_valid():
            breakpoint.delete()
    run.breakpoints.clear()
    run.drop_event_breakpoint()
    run.hoist = None


def exited(event):
    """The process of an inferior ended, or gdb detached from it (the
    parent that a child was followed from, say)."""
    if event.inferior != inferior():
        # Its program space is not the current one: it starts over at its
        # next run, from hoist's image again.
        other = runs.get(event.inferior.progspace)
        if other is not None:
            guarded(other.forget)
        return
    run = current_run()
    if run is not None:
        guarded(run.release_threads_search)
    if run is None or run.hoist is None or not run.started:
        return
    # The libraries' list lives in the process that ended: read again now,
    # hoist's record would be gone and each library "unloaded" with a warning.
    gdb.execute("nosharedlibrary", to_string=True)
    guarded(run.preload, True)


def new_thread(event):
    """The first thread of a process this module will see start."""
    run = runs.get(event.inferior_thread.inferior.progspace)
    if run is not None and run.hoist is not None and len(event.inferior_thread.inferior.threads()) <= 1:
        guarded(run.hold_threads_search)


def stopped(_event):
    """The first stop of a process attached to past the hand-off."""
    run = current_run()
    if run is None or run.hoist is None or run.started or not is_live():
        return
    if guarded(in_hoist, run) is not False:
        return  # still in hoist: the hand-off is to come
    guarded(run.find_started)


def preload_now():
    """After a command that names another PROGRAM, before the script's next
    command: scripts reach no prompt."""
    run = current_run()
    if run is not None and run.hoist is not None:
        guarded(run.preload)


def before_prompt():
    preload_now()


# Commands after which PROGRAM may have changed.
PRELOAD_HOOKS = ("set hookpost-args", "set hookpost-cwd")

if not getattr(gdb, "_hoist_gdb_loaded", False):
    gdb._hoist_gdb_loaded = True
    gdb._hoist_preload_now = preload_now
    gdb.execute(f"skip -rfunction {RESOLVER_SKIP}", to_string=True)
    defined = gdb.execute("show user", to_string=True)
    for hook in PRELOAD_HOOKS:
        if f'User command "{hook}"' in defined:
            warn(f"{hook} is the user's own: a script's next command may not see the program")
            continue  # gdb would ask before redefining it
        gdb.execute(f"define {hook}\npython gdb._hoist_preload_now()\nend", to_string=True)
    gdb.events.new_objfile.connect(lambda event: new_objfile(event.new_objfile))
    gdb.events.free_objfile.connect(lambda event: free_objfile(event.objfile))
    gdb.events.exited.connect(exited)
    gdb.events.stop.connect(stopped)
    gdb.events.new_thread.connect(new_thread)
    gdb.events.before_prompt.connect(before_prompt)
    for loaded in gdb.objfiles():
        new_objfile(loaded)
