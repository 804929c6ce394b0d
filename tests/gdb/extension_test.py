# The parts of hoist's debugger extensions, in gdb's own Python, over
# small crafted ELF files and records:
#
#   gdb -nx -batch -x extension_test.py -ex "python run_tests('DIR')"
#
# DIR holds hoist-gdb.py and the module it shares with hoist-lldb.py.  The
# gdb extension is loaded as gdb loads it (its event handlers connect, with
# no program to act on); the tests call its functions.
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
             symbol_table=2):
    """A minimal ELF64 file: the program headers (p_type, p_offset, p_vaddr),
    a symbol table (SHT_SYMTAB, or SHT_DYNSYM) of (st_name, st_shndx,
    st_value) over strtab, and more named sections.  Only what the
    extension reads is filled in."""
    shstrtab = b"\0.symtab\0.strtab\0.shstrtab\0" + b"".join(n.encode() + b"\0" for n in sections)
    symtab = bytes(24) + b"".join(struct.pack("<IBBHQQ", n, 0x12, 0, ndx, value, 0)
                                  for n, ndx, value in symbols)
    phoff = 64
    blobs_at = phoff + 56 * len(phdrs)
    layout, at = [], blobs_at
    for blob in (symtab, strtab, shstrtab):
        layout.append((at, blob))
        at += len(blob)
    shoff = (at + 7) & ~7
    header = b"\x7fELF" + bytes([2, 1, 1]) + bytes(9)
    header += struct.pack("<HHIQQQIHHHHHH", 3, 62, 1, 0x1040, phoff, shoff, 0, 64, 56,
                          len(phdrs), 64, 4 + len(sections), 3)
    table = b"".join(struct.pack("<IIQQQQQQ", t, 4, off, vaddr, vaddr, 0x10, 0x10, 0x1000)
                     for t, off, vaddr in phdrs)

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

    def memory(self, words):
        return lambda address: words[(address - 0x1000) // 8]

    def test_auxiliary_vector_after_arguments_and_environment(self):
        # argc 2, argv[2], NULL, envp[1], NULL, auxv.
        words = [2, 0xa, 0xb, 0, 0xe, 0, 3, 0x5040, 9, 0x5555, 0, 0]
        read = self.memory(words)
        self.assertEqual(debug.auxv_value(read, 0x1000, debug.AT_PHDR), 0x5040)
        self.assertEqual(debug.auxv_value(read, 0x1000, debug.AT_ENTRY), 0x5555)
        with self.assertRaises(ValueError):
            debug.auxv_value(read, 0x1000, 7)

    def test_dynamic_section_walk(self):
        read = self.memory([1, 0x10, debug.DT_DEBUG, 0x7000, debug.DT_NULL, 0])
        self.assertEqual(debug.dynamic_value(read, 0x1000, debug.DT_DEBUG), 0x7000)
        self.assertIsNone(debug.dynamic_value(read, 0x1000, 5))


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


class LibraryEvents(unittest.TestCase):
    TABLE = (
        "Num     Type           Disp Enb Address            What\n"
        "1       catchpoint     keep y                      load of library\n"
        "2       catchpoint     del  y                      unload of library matching lib.*so\n"
        "3       catchpoint     keep n                      load of library\n"
        "4       breakpoint     keep y   0x0000000000001139 in main at a.c:3\n"
    )

    def test_enabled_catchpoints(self):
        self.assertEqual(ext.solib_catchpoints(self.TABLE), [
            ext.Catchpoint(1, False, False, None),
            ext.Catchpoint(2, True, True, "lib.*so"),
        ])

    def test_report_as_gdb_words_it(self):
        self.assertEqual(ext.event_report(["/a.so", "/b.so"], ["/c.so"]),
                         "  Inferior unloaded /c.so\n  Inferior loaded /a.so\n    /b.so\n")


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
