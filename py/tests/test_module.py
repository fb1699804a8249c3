import importlib.machinery
import os
import sys
import sysconfig

import velkor


def test_version():
    assert velkor.__version__ == "0.16.0"
    assert velkor._lib.__version__ == "0.16.0"


def test_extension_built_for_running_interpreter():
    path = velkor._lib.__file__
    assert path.endswith(sysconfig.get_config_var("EXT_SUFFIX"))
    assert any(path.endswith(s) for s in importlib.machinery.EXTENSION_SUFFIXES)
    assert sys.executable == "/usr/bin/python3" or os.path.realpath(sys.executable).startswith("/usr/bin/python3")
