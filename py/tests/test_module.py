import importlib.machinery
import importlib.util
import inspect
import os
import subprocess
import sys
import sysconfig

import pytest

import velkor

CLIENT_METHODS = {
    "upsert_node": "(label, id, properties)",
    "upsert_node_with_labels": "(labels, id, properties)",
    "tombstone_node": "(label, id)",
    "upsert_edge": "(edge_type, src, dst, properties)",
    "tombstone_edge": "(edge_type, src, dst)",
    "commit": "()",
    "flush": "()",
    "lookup_node": "(label, id)",
    "out_edges": "(edge_type, src)",
    "in_edges": "(edge_type, dst)",
    "scan_label": "(label)",
    "scan_edge_type": "(edge_type)",
    "merge_nodes": "(label, rows)",
    "merge_edges": "(edge_type, rows)",
    "scan_label_arrow": "(label)",
    "load_vault": "(path, label='Note', edge_type='LINKS_TO', commit_every=1000, prune=False, placeholders=False)",
    "cypher": "(query, params=None)",
    "acypher": "(query, params=None)",
    "cache_stats": "()",
    "namespace_prefix": "()",
    "store_repr": "()",
}


def test_version():
    assert velkor.__version__ == "0.16.0"
    assert velkor._lib.__version__ == "0.16.0"


def test_extension_built_for_running_interpreter():
    path = velkor._lib.__file__
    assert path.endswith(sysconfig.get_config_var("EXT_SUFFIX"))
    assert any(path.endswith(s) for s in importlib.machinery.EXTENSION_SUFFIXES)
    assert sys.executable == "/usr/bin/python3" or os.path.realpath(sys.executable).startswith("/usr/bin/python3")


def _other_pythons():
    """Interpreters on this machine of another version than the running one."""
    import glob

    mine = f"{sys.version_info.major}.{sys.version_info.minor}"
    found = {}
    candidates = glob.glob("/usr/bin/python3.[0-9]*") + glob.glob("/usr/local/bin/python3.[0-9]*")
    candidates += glob.glob(os.path.expanduser("~/.pyenv/versions/3.*/bin/python3"))
    for exe in candidates:
        if not os.access(exe, os.X_OK) or exe.endswith("-config"):
            continue
        version = subprocess.run([exe, "-c", "import sys; print('%d.%d' % sys.version_info[:2])"],
                                 capture_output=True, text=True).stdout.strip()
        if version and version != mine:
            found.setdefault(version, exe)
    return sorted(found.values())


def test_another_python_is_told_which_one_the_extension_needs():
    others = _other_pythons()
    if not others:
        pytest.skip("no Python of another version on this machine")
    package_root = os.path.dirname(os.path.dirname(velkor.__file__))
    env = dict(os.environ, PYTHONPATH=package_root)
    tag = sysconfig.get_config_var("EXT_SUFFIX").split(".")[1]  # cpython-311-x86_64-linux-gnu
    for exe in others[:2]:
        p = subprocess.run([exe, "-c", "import velkor"], capture_output=True, text=True, env=env, cwd="/")
        assert p.returncode != 0
        last = p.stderr.strip().splitlines()[-1]
        built_for = f"CPython {sys.version_info.major}.{sys.version_info.minor}"
        assert last.startswith(f"ImportError: velkor's extension module was built for {built_for} (_lib.{tag}"), last
        assert exe in last, last


def test_client_class_declaration():
    assert velkor.Client is velkor._lib.Client
    assert velkor.Client.__module__ == "velkor"
    assert velkor.Client.__qualname__ == "Client"
    assert str(inspect.signature(velkor.Client)) == "(uri, cache_bytes=None)"
    assert velkor.Client.__doc__.startswith("A handle on one namespace")
    assert velkor._lib.__doc__.endswith("velkor.<name>.")


def test_client_methods_and_signatures():
    defined = [n for n in vars(velkor.Client) if not n.startswith("__")]
    assert defined == list(CLIENT_METHODS)
    client = velkor.Client("memory://sig")
    for name in CLIENT_METHODS:
        params = CLIENT_METHODS[name]
        text = "($self)" if params == "()" else "($self, " + params[1:]
        assert getattr(velkor.Client, name).__text_signature__.replace('"', "'") == text, name
        assert str(inspect.signature(getattr(client, name))) == params, name
    assert velkor.Client.namespace_prefix.__doc__ in (None, "")
    assert velkor.Client.upsert_node.__doc__ == "Stage a node upsert into the current batch."
    assert velkor.Client.commit.__doc__.startswith("Durably commit the current batch (WAL append + manifest CAS).")
    # No attributes beyond the methods: no dict, no weak references.
    c = velkor.Client("memory://attrs")
    with pytest.raises(AttributeError):
        c.anything = 1
    assert not hasattr(c, "__dict__")


def test_query_result_class_declaration():
    cls = velkor.QueryResult
    assert cls is velkor._lib.QueryResult and cls.__module__ == "velkor" and cls.__qualname__ == "QueryResult"
    assert cls.__doc__.startswith("The result of a Cypher query")
    assert [n for n in vars(cls) if not n.startswith("__")] == ["rows", "first", "to_arrow", "to_pandas",
                                                                 "to_polars", "columns"]
    for name in ("rows", "first", "to_arrow", "to_pandas", "to_polars"):
        assert getattr(cls, name).__text_signature__ == "($self)", name
    assert [n for n in vars(velkor._lib) if n in ("Client", "QueryResult", "__version__")] == [
        "Client", "QueryResult", "__version__"]


@pytest.mark.parametrize("cls", [velkor.Client, velkor.QueryResult])
def test_classes_cannot_be_subclassed(cls):
    with pytest.raises(TypeError, match="is not an acceptable base type"):
        type("Sub", (cls,), {})


def test_second_initialisation_in_one_process_is_refused():
    spec = importlib.util.spec_from_file_location("velkor._lib", velkor._lib.__file__)
    with pytest.raises(ImportError, match="only once per interpreter process"):
        spec.loader.create_module(spec)
    assert velkor._lib.Client is velkor.Client  # the first module stays valid
