"""No constant of the extension is made at its first use, where a fork could catch it half-made.

A function-local static is made by the first thread that reaches it, under a guard that the
C++ runtime marks "being made" meanwhile. A fork at that moment gives the child the mark with no
thread to finish it, and the child's first use waits for good. The engine therefore makes its
process-wide constants when the library is loaded (or keeps them per thread). The compiler
gives every such static outside thread-local storage a guard variable in the symbol table: this
lists them, so that a new one is found here and not in a user's pre-forking server."""
import re
import shutil
import subprocess

import pytest

import velkor

# `guard variable for ns::function(args)::name` (a lambda's call operator included); a static
# data member, made at load, has no `(...)::` in its name.
_FUNCTION_LOCAL = re.compile(r"\)(?: const)?::[^:()]+$")


def _symbols(path):
    """(type, demangled name) of every symbol of the shared object at `path`."""
    out = subprocess.run(["readelf", "-sW", "-C", path], capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        fields = line.split(None, 7)  # Num: Value Size Type Bind Vis Ndx Name
        if len(fields) == 8 and fields[0].endswith(":"):
            yield fields[3], fields[7]


@pytest.mark.skipif(shutil.which("readelf") is None, reason="readelf (binutils)")
def test_no_function_local_static_outside_thread_local_storage():
    symbols = list(_symbols(velkor._lib.__file__))
    assert any(name == "PyInit__lib" for _, name in symbols), "the symbol table was not read"
    prefix = "guard variable for "
    made_at_first_use = sorted({name[len(prefix):] for kind, name in symbols
                                if kind != "TLS" and name.startswith(prefix) and _FUNCTION_LOCAL.search(name)})
    assert made_at_first_use == []
