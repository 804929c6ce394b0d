# lldb debugs a program that hoist starts as it would one the kernel started.
#
#   lldb -o 'command script import PREFIX/share/hoist/hoist_lldb.py' -- hoist PROGRAM ARGS...
#   lldb -p PID -o 'command script import PREFIX/share/hoist/hoist_lldb.py'
#   lldb -c CORE PREFIX/bin/hoist -o 'command script import PREFIX/share/hoist/hoist_lldb.py'
#
# lldb takes hoist, the process's static executable, for the program, and
# its dynamic loader finds no list of libraries in it.  So this module, as
# the gdb extension does (hoist_debug.py decodes the hand-off for both),
#  - adds PROGRAM's module before the program runs, loaded nowhere yet, so
#    that "breakpoint set -n main" resolves from the start;
#  - stops at hoist's hand_off and loads PROGRAM and its interpreter at
#    their load bias;
#  - stops at the dynamic linker's event function and loads what its list
#    holds: the libraries, and those loaded later with dlopen;
#  - for a process it did not see start (lldb -p, a core file), finds the
#    same from the mappings and the linker's record.
# Its breakpoints never stop the program.  What it knows is kept per target.
import os
import struct
import sys

import lldb

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hoist_debug as hd  # noqa: E402  (beside this file, installed with it)


def warn(text):
    sys.stderr.write(f"warning: hoist_lldb: {text}\n")


class Target:
    """What this module knows of one target and its process."""

    def __init__(self, target, hoist_path, hoist_record):
        self.target = target
        self.hoist_path = hoist_path
        self.hoist_record = hoist_record
        self.loaded = {}  # path -> slide of each module loaded here
        self.started = False  # past the hand-off
        self.event = None
        self.record = None


# Each target's Target, found by its target.
targets = []


def state_of(target):
    return next((state for state in targets if state.target == target), None)


# --- the process ------------------------------------------------------------


def reader(process):
    def read(address):
        error = lldb.SBError()
        value = process.ReadUnsignedFromMemory(address, 8, error)
        if error.Fail():
            raise ValueError(f"cannot read {address:#x}: {error.GetCString()}")
        return value
    return read


def read_bytes(process, address, size):
    error = lldb.SBError()
    data = process.ReadMemory(address, size, error)
    if error.Fail():
        raise ValueError(f"cannot read {address:#x}: {error.GetCString()}")
    return bytes(data)


def read_string(process, address):
    error = lldb.SBError()
    return process.ReadCStringFromMemory(address, 4096, error) if address else ""


def is_core(process):
    return process.GetPluginName() == "elf-core"


def core_file(state):
    """The core file lldb has open for the target: lldb maps it, and its
    NT_FILE note names hoist's image."""
    with open("/proc/self/maps") as maps:
        paths = dict.fromkeys(line.split(None, 5)[5].strip() for line in maps
                              if len(line.split(None, 5)) == 6)
    for path in paths:
        try:
            if hd.Elf(path).type == hd.ET_CORE and any(
                    hd.same_file(m.path, state.hoist_path) for m in hd.core_mappings(path)):
                return path
        except (OSError, ValueError, struct.error):
            continue
    raise ValueError("the core file's mappings cannot be found")


def mappings(state, process):
    if is_core(process):
        return hd.core_mappings(core_file(state))
    with open(f"/proc/{process.GetProcessID()}/maps") as maps:
        return hd.parse_mappings(maps.read())


def file_at(state, process):
    return lambda address: hd.find_mapping(mappings(state, process), address)


# --- modules --------------------------------------------------------------------


def load(state, path, slide):
    path = os.path.realpath(path)
    module = state.target.FindModule(lldb.SBFileSpec(path))
    if not module.IsValid():
        module = state.target.AddModule(path, None, None)
    if module.IsValid() and state.loaded.get(path) != slide:
        state.target.SetModuleLoadAddress(module, slide)
        state.loaded[path] = slide


def preload(state):
    """PROGRAM's module, not loaded anywhere yet: its breakpoints resolve
    from the start, and lldb plants them once the hand-off loads it."""
    info = state.target.GetLaunchInfo()
    args = [info.GetArgumentAtIndex(i) for i in range(info.GetNumArguments())]
    path = hd.program_in(args, info.GetWorkingDirectory() or os.getcwd())
    if path is not None:
        state.target.AddModule(os.path.realpath(path), None, None)


# --- the hand-off and the linker's list ---------------------------------------------


def take(state, process, hand_off):
    state.started = True
    if hand_off is None:
        return
    load(state, hand_off.program.path, hand_off.bias)
    if not hd.is_static(hand_off):
        load(state, hand_off.linker.path, hand_off.linker_bias)
    state.event, state.record = hand_off.event, hand_off.record
    if state.event is not None and not is_core(process):
        breakpoint = state.target.BreakpointCreateByAddress(state.event)
        breakpoint.SetScriptCallbackFunction(f"{__name__}.linker_event")


def at_hand_off(state, frame):
    process = frame.GetThread().GetProcess()
    sp = frame.FindRegister("sp").GetValueAsUnsigned()
    take(state, process, hd.decode_hand_off(reader(process), sp, file_at(state, process)))


def found_started(state, process):
    """lldb -p, or a core file: what hoist started, from the mappings.
    The kernel's saved auxiliary vector may describe PROGRAM (hoist sets it
    so where the kernel lets it), and lldb then slides hoist's image by
    PROGRAM's entry: it goes back to its link addresses."""
    state.loaded.pop(os.path.realpath(state.hoist_path), None)
    load(state, state.hoist_path, 0)
    take(state, process, hd.started_hand_off(
        mappings(state, process), lambda path: hd.same_file(path, state.hoist_path)))
    read_list(state, process)


def read_list(state, process):
    at = hd.record_address(reader(process), state.record)
    if not at:
        return
    record = hd.parse_r_debug(read_bytes(process, at, hd.R_DEBUG_SIZE))
    entries = hd.read_link_maps(lambda a, n: read_bytes(process, a, n),
                                lambda a: read_string(process, a), record.r_map)
    for l_addr, name, l_ld in entries:
        if name and hd.same_file(name, state.hoist_path):
            name = ""  # musl names the main program by AT_EXECFN: hoist's path
        path = name or (l_ld and file_at(state, process)(l_ld))
        if path and os.path.isabs(path):
            load(state, path, l_addr)


# --- lldb's callbacks ------------------------------------------------------------------


def guarded(work, *args):
    try:
        work(*args)
    except (OSError, ValueError, TypeError, struct.error) as e:
        warn(str(e))
    return False  # never stop


def hand_off(frame, _location, _extra=None, _dict=None):
    state = state_of(frame.GetThread().GetProcess().GetTarget())
    return guarded(at_hand_off, state, frame) if state is not None else False


def linker_event(frame, _location, _extra=None, _dict=None):
    process = frame.GetThread().GetProcess()
    state = state_of(process.GetTarget())
    return guarded(read_list, state, process) if state is not None else False


def hoist_symbols(target):
    path = target.GetExecutable().fullpath
    try:
        found = hd.Elf(path).symbols(hd.HOIST_SYMBOLS)
    except (OSError, ValueError, struct.error, TypeError) as e:
        warn(str(e))
        return path, None
    missing = [name for name in hd.HOIST_SYMBOLS if name not in found]
    if missing:
        warn(f"{path} is not hoist, or hoist without its symbol table: {', '.join(missing)}")
        return path, None
    return path, found


def in_hoist(state, process):
    pc = process.GetSelectedThread().GetFrameAtIndex(0).GetPC()
    path = hd.find_mapping(mappings(state, process), pc)
    return path is not None and hd.same_file(path, state.hoist_path)


def __lldb_init_module(debugger, _internal_dict):
    target = debugger.GetSelectedTarget()
    if not target.IsValid():
        warn("no target: import this after creating one (lldb -- hoist PROGRAM ...)")
        return
    if state_of(target) is not None:
        return
    path, found = hoist_symbols(target)
    if found is None:
        return
    state = Target(target, path, found["_r_debug"])
    targets.append(state)
    process = target.GetProcess()
    if process.IsValid() and (is_core(process) or not in_hoist(state, process)):
        guarded(found_started, state, process)  # lldb -p, a core file
        return
    # By its place in hoist's image: an address alone would stay unresolved
    # until the process exists, and never be planted.
    breakpoint = target.BreakpointCreateBySBAddress(target.ResolveFileAddress(found["hand_off"]))
    breakpoint.SetScriptCallbackFunction(f"{__name__}.hand_off")
    if not process.IsValid():
        guarded(preload, state)
