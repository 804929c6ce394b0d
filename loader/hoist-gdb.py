# gdb debugs a program that hoist starts as it would one the kernel started.
#
#   gdb -x PREFIX/share/hoist/hoist-gdb.py --args hoist PROGRAM ARGS...
#
# gdb takes hoist, the process's static executable, for the main program.
# It knows nothing of PROGRAM, and it reads the shared-library list from
# hoist's _r_debug, which hoist leaves empty.  So this extension
#  - reads PROGRAM's symbols before the program runs, at an address where
#    nothing is, so that breakpoints and listings work from the start;
#  - stops at hoist's hand_off and adds the symbols of PROGRAM and of its
#    interpreter at their load bias (hoist_debug.py decodes the hand-off);
#  - stops at the dynamic linker's event function, copies the linker's
#    record into hoist's, so that gdb's own shared-library code reads the
#    list, has gdb load what changed, and stops there as gdb's own library
#    events do (stop-on-solib-events, catch load, catch unload);
#  - for a process it did not see start (gdb -p, a core file, gdbserver),
#    finds the same from the mappings and the dynamic linker's record.
# gdb keeps one program space for each inferior (a forked child has its
# own), so all of this is kept per program space, in a Space; a child
# starts with what its parent had.
import os
import re
import shlex
import struct
import sys

import gdb

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hoist_debug as hd  # noqa: E402  (beside this file, installed with it)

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
# does not, so a backtrace ends there by this extension's frame filter.
GO_MAIN = "main.main"

# The first call of a lazily bound function goes through the dynamic
# linker's resolver.  gdb steps through it only for the interpreter it found
# itself, and it finds none in hoist; without this a "step" into a library
# function would stop in the resolver.
RESOLVER_SKIP = r"^_dl_runtime_(resolve|profile)"

# gdb steps a thread over a breakpoint by copying the instruction to the
# process's entry point and running it there while the other threads run
# on.  It takes the entry from the kernel's auxiliary vector: hoist's
# _start, in the text that a program past the hand-off may have taken (and
# mapped without execute permission, as an emulator maps its guest).  So
# while a process is past its hand-off, gdb steps over breakpoints in place,
# as it does where it cannot step displaced; the user's setting comes back
# when none is.
DISPLACED_STEPPING = "displaced-stepping"

# Commands after which PROGRAM may have changed.
PRELOAD_HOOKS = ("set hookpost-args", "set hookpost-cwd")


def warn(text):
    gdb.write(f"warning: hoist-gdb: {text}\n", gdb.STDERR)


# --- the state of a program space ---------------------------------------------


class Space:
    """What this extension knows of one program space: hoist's image there,
    the symbols added, and its process's hand-off."""

    def __init__(self):
        self.hoist = None  # hoist's gdb.Objfile
        self.hoist_record = 0  # the address of hoist's _r_debug
        self.hand_off_breakpoint = None
        self.event_breakpoint = None
        self.added = []  # (path, bias) of each add-symbol-file here
        self.preloaded = None  # the path read at PRELOAD_BIAS
        self.search_path = None  # libthread_db's, while it is kept empty
        self.displaced = None  # the user's displaced stepping, while held off here
        self.started = False
        self.exiting = False
        forget(self)


def space_of(progspace, create=False):
    state = getattr(progspace, "hoist_space", None)
    if state is None and create:
        state = progspace.hoist_space = Space()
    return state


def all_spaces():
    return [s for s in (space_of(p) for p in gdb.progspaces()) if s is not None]


def current_space():
    return space_of(gdb.current_progspace())


def forget(state):
    """The process ended, or is about to start over."""
    state.event = None  # the linker's event function, while followed
    state.record = None  # how to find the linker's record (a HandOff's)
    state.written = None  # what was last copied into hoist's record
    state.names = None  # the libraries gdb lists, once read
    state.go = False  # PROGRAM is a Go program
    state.interpreter = None  # PROGRAM's interpreter, which gdb lists from the start
    state.warned = False
    drop_event_breakpoint(state)
    set_started(state, False)


def set_started(state, started):
    """Past the hand-off (or found so).  hoist's text is then the
    program's to take: gdb writes its breakpoints into memory at each
    resume and the saved bytes back at each stop, so the one at hand_off
    is off until a process starts from hoist's image again."""
    state.started = started
    arm_hand_offs()
    step_in_place()


def inherit(state, parent):
    """A forked child: the parent's address space, and so its symbols."""
    for name in ("event", "record", "written", "names", "interpreter", "go", "warned",
                 "preloaded"):
        setattr(state, name, getattr(parent, name))
    set_started(state, parent.started)
    place_event_breakpoint(state)
    for path, bias in parent.added:
        add_symbols(state, path, bias)


# --- the process ------------------------------------------------------------


def inferior():
    return gdb.selected_inferior()


def read_word(address):
    return struct.unpack("<Q", inferior().read_memory(address, 8))[0]


def read_bytes(address, size):
    return bytes(inferior().read_memory(address, size))


def read_string(address):
    return gdb.Value(address).cast(gdb.lookup_type("char").pointer()).string(errors="replace")


def is_live():
    """A process, not a core file: only a process's memory can be
    written."""
    connection = inferior().connection
    return inferior().pid != 0 and connection is not None and connection.type != "core"


def is_core():
    connection = inferior().connection
    return connection is not None and connection.type == "core"


def process_mappings():
    """The process's file mappings: from /proc for a process of this
    machine, else as gdb shows them (a core file's, gdbserver's)."""
    if is_live() and inferior().connection.type == "native":
        try:
            with open(f"/proc/{inferior().pid}/maps") as maps:
                return hd.parse_mappings(maps.read())
        except OSError:
            pass
    return hd.parse_mappings(gdb.execute("info proc mappings", to_string=True))


def file_at(address):
    return hd.find_mapping(process_mappings(), address)


def program_argument():
    """The program the inferior's arguments name, as a path, or None."""
    if hasattr(gdb.Inferior, "arguments"):  # gdb 14 and later
        text = inferior().arguments or ""
    else:
        # gdb 13 keeps "--args" apart from its "args" setting: only "show
        # args" tells them.
        shown = re.search(r'"(.*)"\.\s*$', gdb.execute("show args", to_string=True), re.DOTALL)
        text = shown.group(1) if shown else ""
    try:
        args = shlex.split(text)
    except ValueError:
        return None
    return hd.program_in(args, os.path.expanduser(gdb.parameter("cwd") or os.getcwd()))


def quoted(path):
    """path as one argument of a gdb command."""
    return re.sub(r"([\\\s\"'])", r"\\\1", path)


# --- symbols ------------------------------------------------------------------


def add_symbols(state, path, bias):
    # gdb names the symbol file by its real path, and so does this.
    path = os.path.realpath(path)
    if (path, bias) in state.added:
        return
    out = gdb.execute(f"add-symbol-file {quoted(path)} -o {bias:#x}", to_string=True)
    state.added.append((path, bias))
    # What gdb says of threads as it reads a program's symbols.
    gdb.write("".join(line for line in out.splitlines(True)
                      if line.startswith(("[Thread debugging", "Using host libthread_db"))))


def remove_symbols(state, which=lambda path, bias: True):
    for path, bias in [added for added in state.added if which(*added)]:
        state.added.remove((path, bias))
        # By name: an address would match the file's separate debug
        # information first, which goes with the file anyway.
        try:
            gdb.execute(f"remove-symbol-file {quoted(path)}", to_string=True)
        except gdb.error:
            pass  # gone already


def preload(state, force=False):
    """Reads PROGRAM's symbols while no process runs, anew when the
    arguments name another file."""
    if inferior().pid != 0 and not force:
        return
    path = program_argument()
    if path == state.preloaded and not state.started:
        return
    remove_symbols(state)
    forget(state)
    state.preloaded = path
    if path is not None:
        add_symbols(state, path, hd.PRELOAD_BIAS)


def preload_from_record(state):
    """A process that gdb did not start, stopped at hoist's entry (gdbserver
    starts it so): PROGRAM is named by its own arguments, in the start-up
    record at the stack pointer."""
    if int(gdb.parse_and_eval("$pc")) != int(gdb.parse_and_eval("&_start")):
        return
    sp = int(gdb.parse_and_eval("$sp"))
    args = [read_string(read_word(sp + 8 * (1 + i))) for i in range(1, read_word(sp))]
    path = hd.program_in(args, os.getcwd())
    if path is not None:
        state.preloaded = path
        add_symbols(state, path, hd.PRELOAD_BIAS)


# --- libthread_db ---------------------------------------------------------------


def hold_threads_search(state):
    """The process is created: gdb looks for libthread_db next (see
    THREADS_VERSION)."""
    if state.search_path is not None or state.started or not state.preloaded:
        return
    try:
        if THREADS_VERSION not in hd.Elf(state.preloaded).symbols((THREADS_VERSION,)):
            return
    except (OSError, ValueError, struct.error):
        return
    state.search_path = gdb.parameter("libthread-db-search-path")
    # Only the directory of a libpthread loaded, which is none here.
    gdb.execute("set libthread-db-search-path $pdir", to_string=True)


def release_threads_search(state):
    if state.search_path is not None:
        gdb.execute(f"set libthread-db-search-path {state.search_path}", to_string=True)
        state.search_path = None


def find_threads(state, program):
    """A static program with glibc's threads: see THREADS_VERSION."""
    if THREADS_VERSION not in program.symbols((THREADS_VERSION,), tables=(hd.SHT_SYMTAB,)):
        return
    arch = os.uname().machine
    for candidate in SYSTEM_LIBC:
        if os.path.exists(candidate.format(arch=arch)):
            add_symbols(state, candidate.format(arch=arch), THREADS_TRIGGER_BIAS)
            remove_symbols(state, lambda path, bias: bias == THREADS_TRIGGER_BIAS)
            return


# --- the hand-off ---------------------------------------------------------------


def take(state, hand_off):
    """What hoist started becomes what gdb shows: PROGRAM's and its
    linker's symbols, and the linker's events followed."""
    remove_symbols(state)
    forget(state)
    release_threads_search(state)
    set_started(state, True)
    if hand_off is None:
        return
    add_symbols(state, hand_off.program.path, hand_off.bias)
    state.go = GO_MAIN in hand_off.program.symbols((GO_MAIN,))
    state.record = hand_off.record
    if hd.is_static(hand_off):
        find_threads(state, hand_off.program)
    else:
        add_symbols(state, hand_off.linker.path, hand_off.linker_bias)
        state.interpreter = hand_off.linker.path
    state.event = hand_off.event
    place_event_breakpoint(state)


def at_hand_off(state):
    """Stopped at hoist's jump."""
    sp = int(gdb.parse_and_eval("$sp"))
    take(state, hd.decode_hand_off(read_word, sp, file_at))


def found_started(state):
    """A process past the hand-off that this extension did not see (gdb -p,
    a core file, or the extension loaded late)."""
    hoist_path = state.hoist.filename if state.hoist is not None else None
    take(state, hd.started_hand_off(process_mappings(),
                                    lambda path: hoist_path and hd.same_file(path, hoist_path)))
    if not state.record:
        return
    if is_live():
        linker_event(state)
        return
    record = hd.record_address(read_word, state.record)  # a core file's memory stays as it is
    if record:
        r_map = hd.parse_r_debug(read_bytes(record, hd.R_DEBUG_SIZE)).r_map
        for l_addr, name, l_ld in hd.read_link_maps(read_bytes, read_string, r_map):
            path = name or file_at(l_ld)
            if path and os.path.isabs(path):
                add_symbols(state, path, l_addr)


# --- the linker's record and library events -----------------------------------------


def linker_event(state):
    """At an event of the linker, or on finding a started process: gdb
    reads the list as it stands, as it does at its own event breakpoint.
    Returns the names loaded and unloaded since the last time, or None
    before the linker has a record."""
    at = hd.record_address(read_word, state.record)
    if not at:
        return None
    data = read_bytes(at, hd.R_DEBUG_SIZE)
    record = hd.parse_r_debug(data)
    if record.r_brk not in (0, state.event) and not state.warned:
        state.warned = True
        warn(f"the dynamic linker's r_brk is {record.r_brk:#x}, not {hd.EVENT_FUNCTION}")
    mirror(state, data)
    entries = hd.read_link_maps(read_bytes, read_string, record.r_map)
    reconcile(state, entries)
    if gdb.parameter("auto-solib-add"):
        gdb.execute("sharedlibrary")
    # The interpreter is no news: gdb reads it before the program runs.
    names = [name for name in listed_libraries(entries)
             if not (state.interpreter and hd.same_file(name, state.interpreter))]
    before = state.names if state.names is not None else []
    state.names = names
    return hd.changes(before, names)


def listed_libraries(entries):
    """The names gdb lists of the list's entries, as it names them: it
    leaves out the main program and the vDSO."""
    progspace = gdb.current_progspace()
    names = []
    for _, name, l_ld in entries:
        listed = progspace.solib_name(l_ld) if name and l_ld else None
        if listed and listed not in names:
            names.append(listed)
    return names


def mirror(state, data):
    """Copies the linker's record into hoist's, unless the program has
    published a record of its own there."""
    current = read_bytes(state.hoist_record, hd.R_DEBUG_SIZE)
    if current not in (bytes(hd.R_DEBUG_SIZE), state.written):
        return
    if current != data:
        inferior().write_memory(state.hoist_record, data)
    state.written = data


def reconcile(state, entries):
    """gdb loads every entry of the list that has a name; the one without
    (the main program) needs its symbols added here, and what was added
    here must not be there twice."""
    named = [(name, l_addr) for l_addr, name, _ in entries if name]
    remove_symbols(state, lambda path, bias: any(hd.same_file(path, n) and bias == a
                                                 for n, a in named))
    for l_addr, name, l_ld in entries:
        if name or not l_ld or any(bias == l_addr for _, bias in state.added):
            continue
        path = file_at(l_ld)
        if path is not None:
            add_symbols(state, path, l_addr)


def parse_mi(text, at=0):
    """A value of gdb's machine interface (a string, a tuple as a dict, a
    list) at text[at:], and where it ends."""
    if text[at] == '"':
        out, at = [], at + 1
        while text[at] != '"':
            if text[at] == "\\":
                at += 1
                out.append({"n": "\n", "t": "\t"}.get(text[at], text[at]))
            else:
                out.append(text[at])
            at += 1
        return "".join(out), at + 1
    close = "}" if text[at] == "{" else "]"
    items, at = ({} if close == "}" else []), at + 1
    while text[at] != close:
        name = None
        if text[at] not in '"{[':
            equals = text.index("=", at)
            name, at = text[at:equals], equals + 1
        value, at = parse_mi(text, at)
        if close == "}":
            items[name] = value
        else:
            items.append(value)
        at += text[at] == ","
    return items, at + 1


def breakpoint_row(number):
    """gdb's own record of a breakpoint or catchpoint, as a dict.  (Not
    from a breakpoint's stop(): the machine interface run there while gdb
    resumes the program loses gdb's output from then on.)"""
    if hasattr(gdb, "execute_mi"):  # gdb 14 and later
        table = gdb.execute_mi("-break-info", str(number))
    else:
        done = gdb.execute(f'interpreter-exec mi "-break-info {number}"', to_string=True).strip()
        table = parse_mi("{" + done[done.index(",") + 1:] + "}")[0]
    return table["BreakpointTable"]["body"][0]


# Of each catch load and catch unload catchpoint, by number: whether it
# catches unloads, and its regular expression or None.  The Python API
# tells a catchpoint but not its kind, so gdb's own record is read once,
# as the catchpoint is made; this is a copy of gdb's table, which is gdb's
# and not a program space's.
library_catchpoints = {}


def catchpoint_created(breakpoint):
    if breakpoint.type != gdb.BP_CATCHPOINT:
        return
    row = guarded(breakpoint_row, breakpoint.number) or {}
    if row.get("catch-type") in ("load", "unload"):
        regex = row.get("what", "").partition(" matching ")[2] or None
        library_catchpoints[breakpoint.number] = (row["catch-type"] == "unload", regex)


def catches(catchpoint, loaded, unloaded):
    """Whether an enabled catch load or catch unload catchpoint catches
    this event."""
    kind = library_catchpoints.get(catchpoint.number)
    if kind is None or not catchpoint.enabled:
        return False
    unload, regex = kind
    return any(regex is None or re.search(regex, name) for name in (unloaded if unload else loaded))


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
    for c in gdb.breakpoints():
        if catches(c, loaded, unloaded):
            kind = "Temporary catchpoint" if c.temporary else "Catchpoint"
            number = c.number
            if c.temporary:
                c.delete()
            return True, (f"\n{kind} {number}\n" + event_report(loaded, unloaded)
                          + frame_line(gdb.selected_frame()))
    if gdb.parameter("stop-on-solib-events"):
        if loaded or unloaded:
            return True, "Stopped due to shared library event:\n" + event_report(loaded, unloaded)
        return True, "Stopped due to shared library event (no libraries added or removed)\n"
    return False, ""


# --- the extension's breakpoints ---------------------------------------------------


def guarded(work, *args):
    """Does work for a stop() or an event; a failure is a warning, never a
    stop or a traceback."""
    try:
        return work(*args)
    except (OSError, ValueError, KeyError, IndexError, struct.error, gdb.error,
            gdb.MemoryError) as e:
        warn(str(e))
    return None


class HandOff(gdb.Breakpoint):
    """hoist's jump into what it loaded."""

    def stop(self):
        state = current_space()
        if state is not None and state.hand_off_breakpoint is self:
            guarded(at_hand_off, state)
        return False


class LinkerEvent(gdb.Breakpoint):
    """The event function of the dynamic linker whose list is followed.  It
    stops where gdb's own event breakpoint would, and says what gdb says
    there."""

    def stop(self):
        state = current_space()
        if state is None or state.event_breakpoint is not self:
            return False
        changes = guarded(linker_event, state)
        if changes is None:
            return False
        stop, report = guarded(stop_for_event, *changes) or (False, "")
        gdb.write(report)
        return stop


def place_event_breakpoint(state):
    """At the event function's address: other functions of its name (a
    library's own, say) are not the linker's."""
    drop_event_breakpoint(state)
    if state.event is not None:
        state.event_breakpoint = LinkerEvent(f"*{state.event:#x}", internal=True)
        state.event_breakpoint.silent = True  # it says itself what it stopped for


def drop_event_breakpoint(state):
    if state.event_breakpoint is not None and state.event_breakpoint.is_valid():
        state.event_breakpoint.delete()
    state.event_breakpoint = None


def arm_hand_offs():
    """Each hand_off location on while its own process has not handed off.
    An address breakpoint has a location in every program space; one is on
    only where that space holds hoist's image (a forked child's holds the
    parent's) and its process has not handed off: never in a program that
    hoist's image exec'd (follow-exec-mode new)."""
    by_inferior = {i.num: space_of(i.progspace) for i in gdb.inferiors()}
    for state in all_spaces():
        breakpoint = state.hand_off_breakpoint
        if breakpoint is None or not breakpoint.is_valid():
            continue
        if breakpoint.enabled == state.started:
            breakpoint.enabled = not state.started
        for location in breakpoint.locations:
            there = [by_inferior.get(n) for n in location.thread_groups]
            wanted = all(s is not None and s.hoist is not None and not s.started for s in there)
            if location.enabled != wanted:  # a change is an event, which arms again
                location.enabled = wanted


def step_in_place():
    """Displaced stepping off while any process is past its hand-off (see
    DISPLACED_STEPPING), the user's setting back when none is."""
    spaces = all_spaces()
    holder = next((s for s in spaces if s.displaced is not None), None)
    started = [s for s in spaces if s.started]
    if started and holder is None:
        value = gdb.parameter(DISPLACED_STEPPING)
        if value is not False:
            started[0].displaced = {None: "auto", True: "on"}[value]
            gdb.execute(f"set {DISPLACED_STEPPING} off", to_string=True)
    elif not started and holder is not None:
        gdb.execute(f"set {DISPLACED_STEPPING} {holder.displaced}", to_string=True)
        holder.displaced = None


# --- gdb's events ---------------------------------------------------------------------


def hoist_symbols(objfile):
    """hoist's symbols when objfile is hoist's image loaded as the main
    program of its program space, else None."""
    if not objfile.is_valid() or not objfile.filename:
        return None
    if objfile.filename != objfile.progspace.filename:
        return None
    try:
        elf = hd.Elf(objfile.filename)
        found = elf.symbols(hd.HOIST_SYMBOLS)
    except (OSError, ValueError, struct.error):
        return None
    missing = [name for name in hd.HOIST_SYMBOLS if name not in found]
    if not missing:
        return found
    if guarded(elf.has_section, hd.HOIST_RECORD_SECTION):
        warn(f"{objfile.filename} is hoist without its symbol table (stripped?): "
             f"{', '.join(missing)} not found, so PROGRAM's symbols cannot be read; "
             "install hoist unstripped")
    return None


def new_objfile(objfile):
    """Sets the breakpoints once hoist's image is loaded as the main
    program of a program space."""
    progspace = objfile.progspace if objfile.is_valid() else None
    state = space_of(progspace) if progspace is not None else None
    if state is not None and state.hoist is not None:
        if not state.started and is_core() and inferior().threads():
            # A core file opened after hoist's image (-iex, auto-load): its
            # libraries come first.
            guarded(found_started, state)
        return
    found = hoist_symbols(objfile)
    if found is None:
        return
    live = live_spaces()
    state = space_of(progspace, create=True)
    state.hoist = objfile
    state.hoist_record = found["_r_debug"]
    progspace.frame_filters[EndAtGoMain.name] = EndAtGoMain()
    state.hand_off_breakpoint = HandOff(f"*{found['hand_off']:#x}", internal=True)
    if not any(i.progspace == progspace and i.pid for i in gdb.inferiors()):
        guarded(preload, state)
    elif guarded(in_hoist, state):
        guarded(forget, state)  # hoist's image executed again: the hand-off is to come
    elif len(live) == 1 and not gdb.parameter("detach-on-fork"):
        guarded(inherit, state, live[0])  # a forked child
    elif live:
        pass  # a parent that gdb detaches from after a fork
    elif inferior().threads():
        guarded(found_started, state)  # gdb -p, a core file, or this extension loaded late
    guarded(set_started, state, state.started)


def in_hoist(state):
    """Whether the current process runs in hoist's image: before its
    hand-off."""
    path = file_at(int(gdb.parse_and_eval("$pc")))
    return path is not None and hd.same_file(path, state.hoist.filename)


def live_spaces():
    """The spaces whose process is past the hand-off.  A new program space
    while one is stopped at a fork is the fork's: gdb gives a child that it
    keeps beside the parent (detach-on-fork off) a program space of its own
    with hoist's image alone; a child followed alone takes the parent's,
    and the parent, about to be detached, gets the new one."""
    return [space_of(i.progspace) for i in gdb.inferiors()
            if i.pid and space_of(i.progspace) is not None and space_of(i.progspace).started]


def free_objfile(objfile):
    """Symbols gdb drops itself are not this extension's to remove any
    more.  When hoist's image goes (another program, an exec, or a rebuilt
    hoist), its fixed addresses mean nothing."""
    state = space_of(objfile.progspace)
    if state is None:
        return
    state.added = [(path, bias) for path, bias in state.added if path != objfile.filename]
    if objfile != state.hoist:
        return
    if state.hand_off_breakpoint is not None and state.hand_off_breakpoint.is_valid():
        state.hand_off_breakpoint.delete()
    state.hand_off_breakpoint = None
    drop_event_breakpoint(state)
    state.hoist = None


def exited(event):
    """The process of an inferior ended, or gdb detached from it (the
    parent that a child was followed from, say)."""
    if event.inferior != inferior():
        # Its program space is not the current one: it starts over at its
        # next run, from hoist's image again.
        other = space_of(event.inferior.progspace)
        if other is not None:
            guarded(forget, other)
        return
    state = current_space()
    if state is not None:
        guarded(release_threads_search, state)
    if state is None or state.hoist is None or not state.started:
        return
    # The libraries' list lives in the process that ended: read again now,
    # hoist's record would be gone and each library "unloaded" with a warning.
    gdb.execute("nosharedlibrary", to_string=True)
    if not state.exiting:  # gdb ends: no next run to read PROGRAM for
        guarded(preload, state, True)


def gdb_exiting(_event):
    """gdb kills or detaches from its processes next."""
    for state in all_spaces():
        state.exiting = True


def new_thread(event):
    """The first thread of a process this extension will see start."""
    process = event.inferior_thread.inferior
    state = space_of(process.progspace)
    if state is not None and state.hoist is not None and len(process.threads()) <= 1:
        guarded(hold_threads_search, state)


def stopped(_event):
    """The first stop of a process attached to past the hand-off."""
    state = current_space()
    if state is None or state.hoist is None or state.started or not is_live():
        return
    if guarded(in_hoist, state) is not False:
        if state.preloaded is None:
            guarded(preload_from_record, state)  # gdbserver's, or attached at the entry
        return  # still in hoist: the hand-off is to come
    guarded(found_started, state)


def preload_now():
    """After a command that names another PROGRAM, before the script's next
    command: scripts reach no prompt."""
    state = current_space()
    if state is not None and state.hoist is not None:
        guarded(preload, state)


class EndAtGoMain:
    """The frame filter of GO_MAIN."""

    name = "hoist-go-main"
    priority = 0

    @property
    def enabled(self):
        state = current_space()
        return state is not None and state.go and not gdb.parameter("backtrace past-main")

    @staticmethod
    def filter(frames):
        for frame in frames:
            yield frame
            if frame.function() == GO_MAIN:
                return


def hand_off_modified(breakpoint):
    if any(breakpoint == s.hand_off_breakpoint for s in all_spaces()):
        arm_hand_offs()


def user_defined(command):
    try:
        gdb.execute(f"show user {command}", to_string=True)
    except gdb.error:
        return False  # "Not a user command."
    return True


def install():
    gdb._hoist_gdb_loaded = True
    gdb._hoist_preload_now = preload_now
    gdb.execute(f"skip -rfunction {RESOLVER_SKIP}", to_string=True)
    for hook in PRELOAD_HOOKS:
        if user_defined(hook):
            warn(f"{hook} is the user's own: a script's next command may not see the program")
            continue  # gdb would ask before redefining it
        gdb.execute(f"define {hook}\npython gdb._hoist_preload_now()\nend", to_string=True)
    gdb.events.new_objfile.connect(lambda event: new_objfile(event.new_objfile))
    gdb.events.free_objfile.connect(lambda event: free_objfile(event.objfile))
    gdb.events.exited.connect(exited)
    gdb.events.gdb_exiting.connect(gdb_exiting)
    gdb.events.stop.connect(stopped)
    gdb.events.new_thread.connect(new_thread)
    gdb.events.before_prompt.connect(preload_now)
    gdb.events.breakpoint_created.connect(catchpoint_created)
    # An address breakpoint gets a location in each new program space, one
    # that an exec made too (follow-exec-mode new).
    gdb.events.breakpoint_modified.connect(hand_off_modified)
    gdb.events.breakpoint_deleted.connect(lambda b: library_catchpoints.pop(b.number, None))
    for breakpoint in gdb.breakpoints():
        catchpoint_created(breakpoint)
    for loaded in gdb.objfiles():
        new_objfile(loaded)


if not getattr(gdb, "_hoist_gdb_loaded", False):
    install()
