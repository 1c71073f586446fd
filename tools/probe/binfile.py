"""The deliverables as files, through the field's own parsers."""

from elftools.elf.elffile import ELFFile
import pefile

COFF_SYMBOL = ("IMAGE_SYMBOL", ("8s,Name", "I,Value", "h,SectionNumber",
                                "H,Type", "B,StorageClass",
                                "B,NumberOfAuxSymbols"))


def elf_symbols(path):
    """name -> symbol of the ELF's .symtab (value, size, type, bind, shndx)."""
    with open(path, "rb") as f:
        elf = ELFFile(f)
        symtab = elf.get_section_by_name(".symtab")
        if symtab is None:
            return {}
        return {s.name: {"value": s["st_value"], "size": s["st_size"],
                         "type": s["st_info"]["type"],
                         "bind": s["st_info"]["bind"],
                         "section": s["st_shndx"]}
                for s in symtab.iter_symbols() if s.name}


def pe(path):
    return pefile.PE(str(path))


def pe_string_table(image):
    fh = image.FILE_HEADER
    at = fh.PointerToSymbolTable + 18 * fh.NumberOfSymbols
    data = image.__data__
    size = int.from_bytes(data[at:at + 4], "little")
    return bytes(data[at:at + size])


def pe_symbols(image):
    """name -> (virtual address, section number, storage class) from the
    COFF symbol table, which pefile locates but does not read."""
    fh = image.FILE_HEADER
    strings = pe_string_table(image)
    out = {}
    i = 0
    while i < fh.NumberOfSymbols:
        s = pefile.Structure(COFF_SYMBOL)
        s.__unpack__(image.__data__[fh.PointerToSymbolTable + 18 * i:][:18])
        raw = s.Name
        if raw[:4] == b"\0\0\0\0":
            off = int.from_bytes(raw[4:], "little")
            name = strings[off:strings.index(b"\0", off)]
        else:
            name = raw.rstrip(b"\0")
        if s.SectionNumber > 0:
            sect = image.sections[s.SectionNumber - 1]
            va = image.OPTIONAL_HEADER.ImageBase + sect.VirtualAddress + s.Value
            out[name.decode()] = (va, s.SectionNumber, s.StorageClass)
        i += 1 + s.NumberOfAuxSymbols
    return out


def pe_section_names(image):
    """Section names, with long ones ("/4") looked up in the string table."""
    strings = pe_string_table(image)
    names = []
    for s in image.sections:
        name = s.Name.rstrip(b"\0")
        if name.startswith(b"/"):
            off = int(name[1:])
            name = strings[off:strings.index(b"\0", off)]
        names.append(name.decode())
    return names


def pe_read(image, va, size):
    return image.get_data(va - image.OPTIONAL_HEADER.ImageBase, size)
