"""The extension calls none of the C library's calendar conversions.

gmtime_r, timegm and their kin run under the C library's time-zone lock, which it does not free in
a forked child: a fork while another thread is inside one leaves every later call in the child
waiting for good. A cloud request dates its signature and reads the server's timestamps, so such a
call on a request path would hang a child's requests. The engine does its calendar arithmetic
itself; this reads the functions the extension imports, so that a new caller is found here."""
import shutil
import subprocess

import pytest

import velkor

_UNDER_THE_TIME_ZONE_LOCK = {"gmtime_r", "gmtime", "timegm", "localtime_r", "localtime", "mktime"}


def _imported_symbols(path):
    """Names (without a version) of the symbols the shared object at `path` imports."""
    out = subprocess.run(["readelf", "--dyn-syms", "-W", path], capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        fields = line.split()  # Num: Value Size Type Bind Vis Ndx Name
        if len(fields) >= 8 and fields[0].endswith(":") and fields[6] == "UND":
            yield fields[7].split("@")[0]


@pytest.mark.skipif(shutil.which("readelf") is None, reason="readelf (binutils)")
def test_extension_imports_no_calendar_conversion_of_the_c_library():
    imported = set(_imported_symbols(velkor._lib.__file__))
    assert "PyErr_SetString" in imported, "the symbol table was not read"
    assert sorted(imported & _UNDER_THE_TIME_ZONE_LOCK) == []
