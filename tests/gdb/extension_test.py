# The parts of hoist's debugger extensions, in gdb's own Python, over
# small crafted ELF files and records:
#
#   gdb -nx -batch -x extension_test.py -ex "python run_tests('DIR')"
#
# DIR holds hoist-gdb.py and hoist_debug.py, the module it shares with
# hoist_lldb.py.  The gdb extension is loaded as gdb loads it (its event
# handlers connect, with no program to act on); the tests call its
# functions and the shared module's.
import os
import struct
import sys
import tempfile
import types
import unittest

import gdb

ext = None  # hoist-gdb.py
debug = None  # hoist_debug.py


def elf_file(directory, phdrs=(), symbols=(), strtab=b"\0", sections=(), name="crafted",
             symbol_table=2, dynamic=None, entry=0x1040):
    """A minimal ELF64 file: the program headers (p_type, p_offset, p_vaddr),
    a symbol table (SHT_SYMTAB, or SHT_DYNSYM) of (st_name, st_shndx,
    st_value) over strtab, more named sections, and a dynamic section of
    (d_tag, d_val) with its PT_DYNAMIC header when dynamic is given.  Only
    what the extension reads is filled in."""
    shstrtab = b"\0.symtab\0.strtab\0.shstrtab\0" + b"".join(n.encode() + b"\0" for n in sections)
    symtab = bytes(24) + b"".join(struct.pack("<IBBHQQ", n, 0x12, 0, ndx, value, 0)
                                  for n, ndx, value in symbols)
    phdrs = [(t, off, vaddr, 0x10) for t, off, vaddr in phdrs]
    dyn = b"".join(struct.pack("<qQ", tag, value) for tag, value in (dynamic or ()))
    phoff = 64
    blobs_at = phoff + 56 * (len(phdrs) + (dynamic is not None))
    layout, at = [], blobs_at
    for blob in (symtab, strtab, shstrtab, dyn):
        layout.append((at, blob))
        at += len(blob)
    if dynamic is not None:
        phdrs.append((2, layout[3][0], 0x3000, len(dyn)))
    shoff = (at + 7) & ~7
    header = b"\x7fELF" + bytes([2, 1, 1]) + bytes(9)
    header += struct.pack("<HHIQQQIHHHHHH", 3, 62, 1, entry, phoff, shoff, 0, 64, 56,
                          len(phdrs), 64, 4 + len(sections), 3)
    table = b"".join(struct.pack("<IIQQQQQQ", t, 4, off, vaddr, vaddr, size, size, 0x1000)
                     for t, off, vaddr, size in phdrs)

    def section(name_at, sh_type, offset, size, link=0, entsize=0):
        return struct.pack("<IIQQQQIIQQ", name_at, sh_type, 0, 0, offset, size, link, 0, 1,
                           entsize)

    shdrs = bytes(64)
    shdrs += section(1, symbol_table, layout[0][0], len(symtab), link=2, entsize=24)
    shdrs += section(9, 3, layout[1][0], len(strtab))
    shdrs += section(17, 3, layout[2][0], len(shstrtab))
    extra_at = 27
    for n in sections:
        shdrs += section(extra_at, 1, 0, 0)
        extra_at += len(n) + 1
    data = bytearray(header + table)
    for offset, blob in layout:
        data[len(data):] = bytes(offset - len(data)) + blob
    data += bytes(shoff - len(data)) + shdrs
    path = os.path.join(directory, name)
    with open(path, "wb") as f:
        f.write(data)
    return path


class ElfReader(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def test_a_name_stored_as_the_tail_of_a_longer_one(self):
        # "_r_debug" is the tail of "__r_debug"; "hand_off" stands alone.
        strtab = b"\0__r_debug\0hand_off\0"
        path = elf_file(self.dir.name, symbols=[(1, 5, 0x111), (2, 5, 0x222), (11, 5, 0x333)],
                        strtab=strtab)
        found = debug.Elf(path).symbols(("__r_debug", "_r_debug", "hand_off", "debug"))
        self.assertEqual(found, {"__r_debug": 0x111, "_r_debug": 0x222, "hand_off": 0x333})

    def test_an_undefined_symbol_is_another_files(self):
        strtab = b"\0_dl_debug_state\0"
        path = elf_file(self.dir.name, symbols=[(1, 0, 0), (1, 7, 0x4000)], strtab=strtab)
        self.assertEqual(debug.Elf(path).symbols(("_dl_debug_state",)), {"_dl_debug_state": 0x4000})
        only_undefined = elf_file(self.dir.name, symbols=[(1, 0, 0x99)], strtab=strtab, name="u")
        self.assertEqual(debug.Elf(only_undefined).symbols(("_dl_debug_state",)), {})

    def test_a_name_past_the_string_table_is_no_name(self):
        path = elf_file(self.dir.name, symbols=[(400, 5, 0x10)], strtab=b"\0x\0")
        self.assertEqual(debug.Elf(path).symbols(("x",)), {})

    def test_program_headers_give_the_address_not_the_file_offset(self):
        path = elf_file(self.dir.name, phdrs=[(1, 0, 0x1000), (2, 0x2e10, 0x3e10)])
        elf = debug.Elf(path)
        self.assertEqual(elf.vaddr(debug.PT_DYNAMIC), 0x3e10)
        self.assertIsNone(elf.vaddr(7))
        self.assertEqual(elf.first_page(), 0x1000)

    def test_a_stripped_hoist_keeps_its_record_section(self):
        path = elf_file(self.dir.name, sections=[".text", ".r_debug"])
        self.assertTrue(debug.Elf(path).has_section(".r_debug"))
        self.assertFalse(debug.Elf(path).has_section(".r_deb"))

    def test_not_an_elf_file(self):
        path = os.path.join(self.dir.name, "text")
        with open(path, "wb") as f:
            f.write(b"#!/bin/sh\n" + bytes(64))
        with self.assertRaises(ValueError):
            debug.Elf(path)


class ProgramArgument(unittest.TestCase):
    """Which file a loader's arguments name as the program."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        # A dynamic linker exports its event function; a program does not.
        self.linker = elf_file(self.dir.name, symbols=[(1, 5, 0x1000)],
                               strtab=b"\0_dl_debug_state\0", name="ld.so", symbol_table=11)
        self.program = elf_file(self.dir.name, name="prog")

    def test_routes(self):
        d = self.dir.name
        cases = [
            (["prog", "arg"], "prog"),
            (["ld.so", "prog", "arg"], "prog"),
            (["ld.so", "--library-path", "/lib", "--inhibit-cache", "prog"], "prog"),
            (["ld.so", "--argv0", "name", "prog"], "prog"),
            (["ld.so", "--list"], None),
            (["missing"], None),
            ([], None),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                found = debug.program_in(args, d)
                self.assertEqual(found, expected and os.path.join(d, expected))


class Records(unittest.TestCase):
    def test_r_debug_fields(self):
        data = struct.pack("<iIQQiIQ", 1, 0xdead, 0x1111, 0x2222, 2, 0xbeef, 0x3333)
        self.assertEqual(len(data), debug.R_DEBUG_SIZE)
        self.assertEqual(debug.parse_r_debug(data), debug.RDebug(1, 0x1111, 0x2222, 2, 0x3333))

    def test_auxiliary_vector_after_arguments_and_environment(self):
        # Both parities of each count: a reader that skips one word too few
        # or too many lands on a pair boundary for one of them only.
        for argc in (0, 1, 2):
            for envc in (0, 1, 2, 3):
                with self.subTest(argc=argc, envc=envc):
                    memory = Memory()
                    record = memory.start_up_record(argc, envc, {debug.AT_PHDR: 0x5040,
                                                                 debug.AT_ENTRY: 0x5555})
                    self.assertEqual(debug.auxv_value(memory.read, record, debug.AT_PHDR), 0x5040)
                    self.assertEqual(debug.auxv_value(memory.read, record, debug.AT_ENTRY), 0x5555)
                    with self.assertRaises(ValueError):
                        debug.auxv_value(memory.read, record, 7)

    def test_dynamic_section_walk(self):
        memory = Memory()
        at = memory.put([1, 0x10, debug.DT_DEBUG, 0x7000, debug.DT_NULL, 0])
        self.assertEqual(debug.dynamic_value(memory.read, at, debug.DT_DEBUG), 0x7000)
        self.assertIsNone(debug.dynamic_value(memory.read, at, 5))

    def test_the_linkers_record_by_each_way_to_it(self):
        memory = Memory()
        pointer = memory.put([0x7000])
        dynamic = memory.put([1, 0x10, debug.DT_DEBUG, 0x7100, debug.DT_NULL, 0])
        empty = memory.put([debug.DT_NULL, 0])
        for record, expected in [(("record", 0x7200), 0x7200), (("pointer", pointer), 0x7000),
                                 (("dynamic", dynamic), 0x7100), (("dynamic", empty), 0),
                                 (None, 0)]:
            with self.subTest(record=record):
                self.assertEqual(debug.record_address(memory.read, record), expected)


class Memory:
    """A process's memory as words, for the shared module's readers."""

    def __init__(self):
        self.words, self.next = {}, 0x10000

    def put(self, words, at=None):
        at = self.next if at is None else at
        for i, word in enumerate(words):
            self.words[at + 8 * i] = word
        self.next = max(self.next, at + 8 * len(words) + 0x100)
        return at

    def read(self, address):
        return self.words[address]

    def start_up_record(self, argc, envc, auxv, below=None):
        """A record as hoist hands it on: argc, argv, NULL, envp, NULL,
        auxv to AT_NULL; below is the word under it (the jump target)."""
        words = [argc] + [0xa000 + i for i in range(argc)] + [0]
        words += [0xe000 + i for i in range(envc)] + [0]
        for key, value in auxv.items():
            words += [key, value]
        words += [debug.AT_NULL, 0]
        at = self.put([below or 0] + words) + 8
        return at


class Mappings(unittest.TestCase):
    MAPS = (
        "00010000-00013000 r-xp 00000000 fe:00 12 /opt/bin/hoist\n"
        "7ffff7fc3000-7ffff7fc5000 r--p 00000000 fe:00 34 /lib/ld linux.so\n"
        "7ffff7fc5000-7ffff7fef000 r-xp 00002000 fe:00 34 /lib/ld linux.so\n"
        "7ffff7ff0000-7ffff7ff2000 r-xp 00000000 00:00 0  [vdso]\n"
    )
    CORE = (
        "Mapped address spaces:\n\n"
        "          Start Addr           End Addr       Size     Offset objfile\n"
        "             0x10000            0x13000     0x3000        0x0 /opt/bin/hoist\n"
        "      0x7ffff7fc5000     0x7ffff7fef000    0x2a000     0x2000 /lib/ld linux.so\n"
    )

    def test_the_first_and_last_byte_of_a_mapping(self):
        maps = debug.parse_mappings(self.MAPS)
        self.assertEqual(debug.find_mapping(maps, 0x10000), "/opt/bin/hoist")
        self.assertEqual(debug.find_mapping(maps, 0x12fff), "/opt/bin/hoist")
        self.assertIsNone(debug.find_mapping(maps, 0x13000))
        self.assertIsNone(debug.find_mapping(maps, 0xffff))
        self.assertEqual(debug.find_mapping(maps, 0x7ffff7fc5000), "/lib/ld linux.so")
        self.assertIsNone(debug.find_mapping(maps, 0x7ffff7ff0000))  # no file

    def test_gdbs_table_for_a_core_file(self):
        maps = debug.parse_mappings(self.CORE)
        self.assertEqual(maps[1], debug.Mapping(0x7ffff7fc5000, 0x7ffff7fef000, 0x2000,
                                              "/lib/ld linux.so"))
        self.assertEqual(len(maps), 2)


DEBUG_STATE, R_DEBUG, DEBUG_ADDR = 1, 17, 26
LINKER_STRINGS = b"\0_dl_debug_state\0_r_debug\0_dl_debug_addr\0"


class HandOffs(unittest.TestCase):
    """What hoist started, from the words at its jump and the files
    mapped."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        d = self.dir.name
        self.program = elf_file(d, name="program", entry=0x1040, dynamic=[(debug.DT_DEBUG, 0)])
        self.glibc_ld = elf_file(d, name="ld-glibc", entry=0x2000, symbol_table=11,
                                 symbols=[(DEBUG_STATE, 7, 0x2100), (R_DEBUG, 8, 0x5000)],
                                 strtab=LINKER_STRINGS)
        self.musl_ld = elf_file(d, name="ld-musl", entry=0x2000, symbol_table=11,
                                symbols=[(DEBUG_STATE, 7, 0x2100), (DEBUG_ADDR, 8, 0x5008)],
                                strtab=LINKER_STRINGS)
        self.static = elf_file(d, name="static", entry=0x1040, dynamic=[(debug.DT_DEBUG, 0)],
                               symbols=[(DEBUG_STATE, 7, 0x1100), (R_DEBUG, 8, 0x4000)],
                               strtab=LINKER_STRINGS)

    def decode(self, program, linker, envc):
        """hoist's jump with PROGRAM at 0x555500000000 and its linker, if
        any, at 0x7f0000000000."""
        memory, bias, linker_bias = Memory(), 0x555500000000, 0x7f0000000000
        entry = bias + debug.Elf(program).entry
        target = linker_bias + debug.Elf(linker).entry if linker else entry
        record = memory.start_up_record(2, envc, {debug.AT_PHDR: bias + 0x40,
                                                  debug.AT_ENTRY: entry}, below=target)
        files = [(bias, bias + 0x10000, program)]
        if linker:
            files.append((linker_bias, linker_bias + 0x10000, linker))
        file_at = lambda address: next((p for s, e, p in files if s <= address < e), None)  # noqa
        return debug.decode_hand_off(memory.read, record, file_at)

    def test_each_route_at_the_jump(self):
        bias, linker_bias = 0x555500000000, 0x7f0000000000
        # PROGRAM, its linker (None: none), then the linker expected, the
        # event function and the record.
        cases = [
            ("static", None, "static", bias, bias + 0x1100, ("record", bias + 0x4000)),
            ("program", "ld-glibc", "ld-glibc", linker_bias, linker_bias + 0x2100,
             ("record", linker_bias + 0x5000)),
            ("program", "ld-musl", "ld-musl", linker_bias, linker_bias + 0x2100,
             ("pointer", linker_bias + 0x5008)),
            # No linker of a known kind: the list through PROGRAM's DT_DEBUG.
            ("program", None, "program", bias, None, ("dynamic", bias + 0x3000)),
        ]
        for program, linker, linker_seen, seen_bias, event, record in cases:
            for envc in (0, 1, 2, 3):
                with self.subTest(program=program, linker=linker, envc=envc):
                    d = self.dir.name
                    h = self.decode(os.path.join(d, program),
                                    linker and os.path.join(d, linker), envc)
                    self.assertEqual((h.program.path, h.bias), (os.path.join(d, program), bias))
                    self.assertEqual((h.linker.path, h.linker_bias),
                                     (os.path.join(d, linker_seen), seen_bias))
                    self.assertEqual((h.event, h.record), (event, record))
                    self.assertEqual(debug.is_static(h), linker is None)

    def test_nothing_mapped_at_the_entry(self):
        memory = Memory()
        record = memory.start_up_record(1, 1, {debug.AT_PHDR: 0x40, debug.AT_ENTRY: 0x1040},
                                        below=0x1040)
        with self.assertRaisesRegex(ValueError, "nothing is mapped from a file at 0x40"):
            debug.decode_hand_off(memory.read, record, lambda address: None)


class StartedProcess(unittest.TestCase):
    """What hoist started, from the mappings of a process nobody saw start
    (attach, a core file)."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        d = self.dir.name
        self.hoist = elf_file(d, name="hoist")
        load = [(debug.PT_LOAD, 0, 0)]
        self.program = elf_file(d, load, name="program", dynamic=[(debug.DT_DEBUG, 0)])
        self.library = elf_file(d, load, name="library.so", dynamic=[(1, 0)])
        self.bare = elf_file(d, load, name="bare", dynamic=[(1, 0)])  # no DT_DEBUG
        self.linker = elf_file(d, load, name="ld.so", symbol_table=11,
                               symbols=[(DEBUG_STATE, 7, 0x2100), (R_DEBUG, 8, 0x5000)],
                               strtab=LINKER_STRINGS)

    def started(self, *paths):
        mappings = [debug.Mapping(0x10000 * (i + 1), 0x10000 * (i + 1) + 0x1000, 0, path)
                    for i, path in enumerate(paths)]
        return debug.started_hand_off(mappings, lambda path: path == self.hoist)

    def test_program_and_linker_found_among_the_files(self):
        # A library mapped first is not PROGRAM: PROGRAM has DT_DEBUG.
        h = self.started(self.hoist, self.library, self.program, self.linker)
        self.assertEqual((h.program.path, h.bias), (self.program, 0x30000))
        self.assertEqual((h.linker.path, h.linker_bias), (self.linker, 0x40000))
        self.assertEqual(h.event, 0x42100)

    def test_a_program_without_dt_debug(self):
        # A shared object started as a program has no DT_DEBUG: the first
        # file past hoist's image is PROGRAM, its own linker.
        h = self.started(self.hoist, self.bare)
        self.assertEqual((h.program.path, h.bias), (self.bare, 0x20000))
        self.assertTrue(debug.is_static(h))

    def test_nothing_but_hoist(self):
        self.assertIsNone(self.started(self.hoist))


class LibraryEvents(unittest.TestCase):
    def test_report_as_gdb_words_it(self):
        self.assertEqual(ext.event_report(["/a.so", "/b.so"], ["/c.so"]),
                         "  Inferior unloaded /c.so\n  Inferior loaded /a.so\n    /b.so\n")

    def test_catchpoints_as_gdbs_machine_interface_records_them(self):
        record = ('{BreakpointTable={nr_rows="1",hdr=[{width="7",col_name="number"}],'
                  'body=[bkpt={number="2",type="catchpoint",disp="del",enabled="y",'
                  'what="unload of library matching lib\\\\.\\"so",catch-type="unload",'
                  'thread-groups=["i1"],times="0"}]}}')
        table, end = ext.parse_mi(record)
        self.assertEqual(end, len(record))
        row = table["BreakpointTable"]["body"][0]
        self.assertEqual(row["catch-type"], "unload")
        self.assertEqual(row["what"], 'unload of library matching lib\\."so')
        self.assertEqual(row["thread-groups"], ["i1"])

    def test_a_catchpoint_made_here_is_known_by_its_kind(self):
        gdb.execute("catch load flows_late")
        gdb.execute("tcatch unload")
        numbers = [b.number for b in gdb.breakpoints()][-2:]
        self.assertEqual([ext.library_catchpoints.get(n) for n in numbers],
                         [(False, "flows_late"), (True, None)])
        for b in gdb.breakpoints()[-2:]:
            b.delete()
        self.assertFalse(any(n in ext.library_catchpoints for n in numbers))


class Arguments(unittest.TestCase):
    def test_a_path_with_blanks_and_quotes_is_one_argument(self):
        self.assertEqual(ext.quoted("/a b/c\td'e\"f\\g"), "/a\\ b/c\\\td\\'e\\\"f\\\\g")


def load(path, name):
    module = types.ModuleType(name)
    module.__file__ = path
    with open(path) as source:
        exec(compile(source.read(), path, "exec"), module.__dict__)
    return module


def run_tests(directory):
    global ext, debug
    ext = load(os.path.join(directory, "hoist-gdb.py"), "hoist_gdb")
    debug = load(os.path.join(directory, "hoist_debug.py"), "hoist_debug")
    result = unittest.TextTestRunner(verbosity=2).run(
        unittest.defaultTestLoader.loadTestsFromModule(sys.modules[__name__]))
    if not result.wasSuccessful():
        raise gdb.GdbError("extension tests failed")
