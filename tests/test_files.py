"""The deliverables as files: format, links, symbols, layout, hardening."""

import struct

import pefile
import pytest
from elftools.elf.elffile import ELFFile

from probe import LINUX, WINDOWS
from probe.binfile import (elf_symbols, pe, pe_read, pe_section_names,
                             pe_symbols)

NAMES = ["main", "fill_starbase", "print_starbase", "__libc_csu_gala",
         "galaxy_name", "starbase", "sc"]
IMAGE_SYM_CLASS_EXTERNAL = 2
FUNCTIONS = {"main", "fill_starbase", "print_starbase", "__libc_csu_gala"}


@pytest.fixture(scope="module")
def elf():
    with open(LINUX, "rb") as f:
        yield ELFFile(f)


@pytest.fixture(scope="module")
def image():
    return pe(WINDOWS)


# --- Linux ---

def test_elf_is_a_32bit_i386_pie(elf):
    assert elf.elfclass == 32 and elf["e_machine"] == "EM_386"
    assert elf["e_type"] == "ET_DYN"
    interp = next(s for s in elf.iter_segments() if s["p_type"] == "PT_INTERP")
    assert interp.get_interp_name() == "/lib/ld-linux.so.2"


def test_elf_needs_only_libc(elf):
    dynamic = elf.get_section_by_name(".dynamic")
    needed = [t.needed for t in dynamic.iter_tags() if t.entry.d_tag == "DT_NEEDED"]
    assert needed == ["libc.so.6"]


def test_elf_reports_through_glibc(elf):
    dynsym = elf.get_section_by_name(".dynsym")
    undefined = {s.name for s in dynsym.iter_symbols()
                 if s["st_shndx"] == "SHN_UNDEF"}
    assert {"printf", "puts", "random"} <= undefined


def test_elf_keeps_its_symbols():
    syms = elf_symbols(LINUX)
    for name in NAMES:
        assert syms[name]["bind"] == "STB_GLOBAL", name
        kind = "STT_FUNC" if name in FUNCTIONS else "STT_OBJECT"
        assert syms[name]["type"] == kind, name


def test_elf_sc_directly_follows_starbase():
    syms = elf_symbols(LINUX)
    assert syms["starbase"]["size"] == 120
    assert syms["sc"]["size"] == 61
    assert syms["sc"]["value"] == syms["starbase"]["value"] + 120
    assert syms["sc"]["section"] == syms["starbase"]["section"]


def test_elf_store_starts_zero(elf):
    bss = elf.get_section_by_name(".bss")
    syms = elf_symbols(LINUX)
    assert elf.get_section(syms["starbase"]["section"]).name == ".bss"
    start = syms["starbase"]["value"]
    assert bss["sh_addr"] <= start and start + 181 <= bss["sh_addr"] + bss["sh_size"]


def test_elf_init_array_registers_the_initialiser(elf):
    init = elf.get_section_by_name(".init_array")
    entries = struct.unpack("<%dI" % (init["sh_size"] // 4), init.data())
    assert elf_symbols(LINUX)["__libc_csu_gala"]["value"] in entries


def test_elf_hardening_is_the_toolchain_default(elf):
    kinds = {s["p_type"]: s for s in elf.iter_segments()}
    assert "PT_GNU_RELRO" in kinds
    assert not kinds["PT_GNU_STACK"]["p_flags"] & 1      # PF_X


def test_elf_has_no_debug_information(elf):
    assert not [s.name for s in elf.iter_sections() if s.name.startswith(".debug")]
    assert elf.get_section_by_name(".symtab") is not None


# --- Windows ---

def test_pe_is_an_i386_console_program(image):
    assert image.FILE_HEADER.Machine == pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_I386"]
    assert image.OPTIONAL_HEADER.Subsystem == \
        pefile.SUBSYSTEM_TYPE["IMAGE_SUBSYSTEM_WINDOWS_CUI"]


def test_pe_imports_only_msvcrt_and_kernel32(image):
    dlls = {e.dll.decode().lower() for e in image.DIRECTORY_ENTRY_IMPORT}
    assert dlls == {"msvcrt.dll", "kernel32.dll"}
    msvcrt = next(e for e in image.DIRECTORY_ENTRY_IMPORT
                  if e.dll.lower() == b"msvcrt.dll")
    # The report goes through msvcrt's own functions, not a toolchain copy.
    assert {b"printf", b"puts", b"rand"} <= {i.name for i in msvcrt.imports}


def test_pe_keeps_its_symbols(image):
    syms = pe_symbols(image)
    for name in NAMES:
        assert "_" + name in syms, name
        assert syms["_" + name][2] == IMAGE_SYM_CLASS_EXTERNAL, name


def test_pe_sc_directly_follows_starbase(image):
    syms = pe_symbols(image)
    assert syms["_sc"][0] == syms["_starbase"][0] + 120
    assert syms["_sc"][1] == syms["_starbase"][1]
    section = image.sections[syms["_sc"][1] - 1]
    assert section.Name.rstrip(b"\0") == b".bss"


def test_pe_constructor_list_registers_the_initialiser(image):
    """The list runs from __CTOR_LIST__: a -1, the constructors, a 0."""
    syms = pe_symbols(image)
    at = syms["___CTOR_LIST__"][0]
    assert struct.unpack("<I", pe_read(image, at, 4))[0] == 0xFFFFFFFF
    entries = []
    while True:
        at += 4
        (entry,) = struct.unpack("<I", pe_read(image, at, 4))
        if entry == 0:
            break
        entries.append(entry)
    assert syms["___libc_csu_gala"][0] in entries


def test_pe_hardening_is_the_toolchain_default(image):
    flags = image.OPTIONAL_HEADER.DllCharacteristics
    assert flags & pefile.DLL_CHARACTERISTICS["IMAGE_DLLCHARACTERISTICS_NX_COMPAT"]
    assert flags & pefile.DLL_CHARACTERISTICS["IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE"]


def test_pe_has_no_debug_information(image):
    assert not [n for n in pe_section_names(image) if n.startswith(".debug")]
    assert image.FILE_HEADER.NumberOfSymbols > 0
    assert WINDOWS.stat().st_size < 100_000
