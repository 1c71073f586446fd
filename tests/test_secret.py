"""Nothing in either file gives the hidden message away."""

import pefile
import pytest
from elftools.elf.elffile import ELFFile

from probe import LINUX, MESSAGE, WINDOWS


def code_sections(path):
    if path == WINDOWS:
        image = pefile.PE(str(path))
        return [s.get_data() for s in image.sections
                if s.Characteristics & pefile.SECTION_CHARACTERISTICS[
                    "IMAGE_SCN_MEM_EXECUTE"]]
    with open(path, "rb") as f:
        return [s.data() for s in ELFFile(f).iter_sections()
                if s["sh_flags"] & 0x4]               # SHF_EXECINSTR


@pytest.mark.parametrize("path", [LINUX, WINDOWS], ids=["linux", "windows"])
def test_file_does_not_hold_the_message(path):
    message = MESSAGE.encode()
    data = path.read_bytes()
    for encoding in ("ascii", "utf-16-le", "utf-16-be"):
        assert message.decode().encode(encoding) not in data, encoding
    # Nor as immediate operands: no four characters of it in a row in code.
    for code in code_sections(path):
        for i in range(len(message) - 3):
            assert message[i:i + 4] not in code, message[i:i + 4]
