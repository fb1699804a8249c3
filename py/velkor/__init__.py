"""velkor: an embedded graph database kept in an object store."""

from velkor import _lib
from velkor._lib import *  # noqa: F401,F403

__version__ = _lib.__version__
