"""No constant of the extension is made at its first use, where a fork could catch it half-made.

A function-local static is made by the first thread that reaches it, under a guard that the
C++ runtime marks "being made" meanwhile. A fork at that moment gives the child the mark with no
thread to finish it, and the child's first use waits for good. The engine therefore makes its
process-wide constants when the library is loaded (or keeps them per thread). The compiler
gives every such static outside thread-local storage a guard variable in the symbol table: this
lists them, so that a new one is found here and not in a user's pre-forking server."""
import shutil
import subprocess

import pytest

import velkor

# The guard of a function-local static is mangled `_ZGVZ<function>E<name>`, whatever the function
# is: an `extern "C"` one, a ref- or volatile-qualified member, a lambda's call operator. A static
# data member's (`_ZGVN...`) is made when the library is loaded, and is not one of them. The
# demangled names cannot tell them apart: `guard variable for c_entry::q` has no parentheses.
_FUNCTION_LOCAL_GUARD = "_ZGVZ"

pytestmark = pytest.mark.skipif(shutil.which("readelf") is None or shutil.which("c++filt") is None,
                                reason="readelf and c++filt (binutils)")


def _symbols(path):
    """(type, raw name) of every symbol of the shared object at `path`."""
    out = subprocess.run(["readelf", "-sW", path], capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        fields = line.split(None, 7)  # Num: Value Size Type Bind Vis Ndx Name
        if len(fields) == 8 and fields[0].endswith(":"):
            yield fields[3], fields[7].split("@")[0]


def _made_at_first_use(path):
    """The function-local statics outside thread-local storage of the shared object at `path`,
    demangled (without "guard variable for "), sorted; asserts that its symbol table was read."""
    symbols = list(_symbols(path))
    assert symbols, f"the symbol table of {path} was not read"
    guards = sorted({name for kind, name in symbols if kind != "TLS" and name.startswith(_FUNCTION_LOCAL_GUARD)})
    names = subprocess.run(["c++filt"], input="\n".join(guards), capture_output=True, text=True,
                           check=True).stdout.splitlines()
    prefix = "guard variable for "
    return sorted(n[len(prefix):] if n.startswith(prefix) else n for n in names)


def test_no_function_local_static_outside_thread_local_storage():
    assert any(name == "PyInit__lib" for _, name in _symbols(velkor._lib.__file__)), "the symbol table was not read"
    assert _made_at_first_use(velkor._lib.__file__) == []


# Every kind of function a static can live in, and the two statics that are not made at first use.
_PROBE = r"""
#include <cstdlib>
struct S {
  int by_const() const;
  int by_ref() &;
  int by_rvalue() &&;
  int by_volatile() volatile;
  static inline int member = std::rand();  // made at load
};
int S::by_const() const { static int q = std::rand(); return q; }
int S::by_ref() & { static int q = std::rand(); return q; }
int S::by_rvalue() && { static int q = std::rand(); return q; }
int S::by_volatile() volatile { static int q = std::rand(); return q; }
int plain() { static int q = std::rand(); return q; }
extern "C" int c_entry() { static int q = std::rand(); return q; }
int in_lambda() { return [] { static int q = std::rand(); return q; }(); }
namespace { int hidden() { static int q = std::rand(); return q; } }
int use_hidden() { return hidden(); }
int per_thread() { static thread_local int q = std::rand(); return q; }  // one per thread
"""


@pytest.mark.skipif(shutil.which("c++") is None, reason="a C++ compiler")
def test_the_check_finds_a_static_in_every_kind_of_function(tmp_path):
    (tmp_path / "probe.cpp").write_text(_PROBE)
    subprocess.run(["c++", "-std=c++20", "-O0", "-shared", "-fPIC", "-o", "probe.so", "probe.cpp"], cwd=tmp_path,
                   check=True)
    assert _made_at_first_use(str(tmp_path / "probe.so")) == sorted([
        "S::by_const() const::q",
        "S::by_ref() &::q",
        "S::by_rvalue() &&::q",
        "S::by_volatile() volatile::q",
        "plain()::q",
        "c_entry::q",
        "in_lambda()::{lambda()#1}::operator()() const::q",
        "(anonymous namespace)::hidden()::q",
    ])
