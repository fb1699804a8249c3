"""velkor: an embedded graph database kept in an object store."""


def _explain_missing_extension():
    """The extension is built for one CPython: under another, importing it fails with a confusing
    text (a circular import, or no module named `_lib`). Name the Python it was built for."""
    import glob
    import importlib.machinery
    import os
    import re
    import sys

    here = os.path.dirname(os.path.abspath(__file__))
    if any(os.path.exists(os.path.join(here, "_lib" + suffix)) for suffix in importlib.machinery.EXTENSION_SUFFIXES):
        return None  # built for this Python, and failing for another reason: that error says it
    built = sorted(glob.glob(os.path.join(here, "_lib.*.so")))
    if not built:
        return None
    name = os.path.basename(built[0])
    tag = re.match(r"_lib\.cpython-(\d)(\d+)", name)
    built_for = f"CPython {tag.group(1)}.{tag.group(2)}" if tag else name
    return ImportError(f"velkor's extension module was built for {built_for} ({name}), not for this Python "
                       f"(Python {sys.version.split()[0]}, {sys.executable}): run velkor with the interpreter it "
                       f"was built for (on Debian 12, /usr/bin/python3)")


try:
    from velkor import _lib
except ImportError as _error:
    _explained = _explain_missing_extension()
    if _explained is None:
        raise
    raise _explained from _error

from velkor._lib import *  # noqa: E402,F401,F403

__version__ = _lib.__version__
