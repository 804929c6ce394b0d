# lldb debugs a program that hoist starts as it would one the kernel started.
#
#   lldb -o 'command script import PREFIX/share/hoist/hoist_lldb.py' -- hoist PROGRAM ARGS...
#
# lldb takes hoist, the process's static executable, for the program, and
# its dynamic loader finds no list of libraries in it.  So this module, as
# the gdb extension does,
#  - adds PROGRAM's module before the program runs, at an address where
#    nothing is, so that "breakpoint set -n main" resolves from the start;
#  - stops at hoist's hand_off, where the stack pointer is the rewritten
#    start-up record and the word below it the entry, and loads PROGRAM and
#    its interpreter at their load bias;
#  - stops at the dynamic linker's event function and loads what its list
#    holds: the libraries, and those loaded later with dlopen.
# Its breakpoints never stop the program.
import os
import struct
import sys

import lldb

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hoist_debug import (  # noqa: E402  (beside this file, installed with it)
    AT_ENTRY, AT_PHDR, EVENT_FUNCTION, HOIST_SYMBOLS, PRELOAD_BIAS, PT_DYNAMIC, DT_DEBUG,
    R_DEBUG_SIZE, RECORD, RECORD_POINTER, Elf, auxv_value, dynamic_value, find_mapping,
    is_dynamic_linker, parse_mappings, parse_r_debug, program_in, read_link_maps)


def warn(text):
    sys.stderr.write(f"warning: hoist_lldb: {text}\n")


def read_word(process, address):
    error = lldb.SBError()
    value = process.ReadUnsignedFromMemory(address, 8, error)
    if error.Fail():
        raise ValueError(f"cannot read {address:#x}: {error.GetCString()}")
    return value


def read_bytes(process, address, size):
    error = lldb.SBError()
    data = process.ReadMemory(address, size, error)
    if error.Fail():
        raise ValueError(f"cannot read {address:#x}: {error.GetCString()}")
    return bytes(data)


def read_string(process, address):
    error = lldb.SBError()
    return process.ReadCStringFromMemory(address, 4096, error) if address else ""


def mapped_file(process, address):
    with open(f"/proc/{process.GetProcessID()}/maps") as maps:
        return find_mapping(parse_mappings(maps.read()), address)


class Run:
    """What this module knows of the target and its process."""

    def __init__(self, target, hoist_record):
        self.target = target
        self.hoist_record = hoist_record
        self.loaded = {}  # path -> slide of each module loaded here
        self.event = None
        self.record = None

    def load(self, path, slide):
        path = os.path.realpath(path)
        module = self.target.FindModule(lldb.SBFileSpec(path))
        if not module.IsValid():
            module = self.target.AddModule(path, None, None)
        if module.IsValid() and self.loaded.get(path) != slide:
            self.target.SetModuleLoadAddress(module, slide)
            self.loaded[path] = slide

    def preload(self):
        info = self.target.GetLaunchInfo()
        args = [info.GetArgumentAtIndex(i) for i in range(info.GetNumArguments())]
        path = program_in(args, info.GetWorkingDirectory() or os.getcwd())
        if path is not None:
            self.load(path, PRELOAD_BIAS)

    def hand_off(self, frame):
        process = frame.GetThread().GetProcess()
        word = lambda at: read_word(process, at)  # noqa: E731
        record = frame.FindRegister("sp").GetValueAsUnsigned()
        target = word(record - 8)
        entry = auxv_value(word, record, AT_ENTRY)
        program = Elf(mapped_file(process, auxv_value(word, record, AT_PHDR)))
        bias = entry - program.entry
        self.load(program.path, bias)
        dynamic = program.vaddr(PT_DYNAMIC)
        self.record = ("dynamic", dynamic + bias) if dynamic is not None else None
        linker, linker_bias = program, bias
        if target != entry:
            linker = Elf(mapped_file(process, target))
            linker_bias = target - linker.entry
            self.load(linker.path, linker_bias)
        found = linker.symbols((EVENT_FUNCTION, RECORD, RECORD_POINTER))
        if EVENT_FUNCTION not in found:
            return
        self.event = found[EVENT_FUNCTION] + linker_bias
        if RECORD in found:
            self.record = ("record", found[RECORD] + linker_bias)
        elif RECORD_POINTER in found:
            self.record = ("pointer", found[RECORD_POINTER] + linker_bias)
        breakpoint = self.target.BreakpointCreateByAddress(self.event)
        breakpoint.SetScriptCallbackFunction(f"{__name__}.linker_event")

    def linker_event(self, frame):
        process = frame.GetThread().GetProcess()
        word = lambda at: read_word(process, at)  # noqa: E731
        kind, at = self.record or (None, 0)
        if kind == "pointer":
            at = word(at)
        elif kind == "dynamic":
            at = dynamic_value(word, at, DT_DEBUG) or 0
        if not at:
            return
        record = parse_r_debug(read_bytes(process, at, R_DEBUG_SIZE))
        entries = read_link_maps(lambda a, n: read_bytes(process, a, n),
                                 lambda a: read_string(process, a), record.r_map)
        for l_addr, name, l_ld in entries:
            path = name or (l_ld and mapped_file(process, l_ld))
            if path and os.path.isabs(path):
                self.load(path, l_addr)


run = None


def guarded(work, *args):
    try:
        work(*args)
    except (OSError, ValueError, TypeError, struct.error) as e:
        warn(str(e))
    return False  # never stop


def hand_off(frame, _location, _extra=None, _dict=None):
    return guarded(run.hand_off, frame)


def linker_event(frame, _location, _extra=None, _dict=None):
    return guarded(run.linker_event, frame)


def __lldb_init_module(debugger, _internal_dict):
    global run
    target = debugger.GetSelectedTarget()
    if not target.IsValid():
        warn("no target: import this after creating one (lldb -- hoist PROGRAM ...)")
        return
    path = target.GetExecutable().fullpath
    try:
        found = Elf(path).symbols(HOIST_SYMBOLS)
    except (OSError, ValueError, struct.error, TypeError) as e:
        warn(str(e))
        return
    missing = [name for name in HOIST_SYMBOLS if name not in found]
    if missing:
        warn(f"{path} is not hoist, or hoist without its symbol table: {', '.join(missing)}")
        return
    run = Run(target, found["_r_debug"])
    # By its place in hoist's image: an address alone would stay unresolved
    # until the process exists, and never be planted.
    breakpoint = target.BreakpointCreateBySBAddress(target.ResolveFileAddress(found["hand_off"]))
    breakpoint.SetScriptCallbackFunction(f"{__name__}.hand_off")
    guarded(run.preload)
