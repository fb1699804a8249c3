"""The fake GCS server of the C++ tests, checked against a real client: the `gcloud storage` CLI.

The GCS back end is tested against platform/objstore/tests/fake_gcs/fake_gcs.py (no emulator
runs here); this file proves that fake faithful where the back end relies on it. gcloud runs
offline: its storage endpoint is overridden to the fake on 127.0.0.1 and credentials are
disabled, so nothing leaves the machine.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
FAKE = ROOT / "platform" / "objstore" / "tests" / "fake_gcs" / "fake_gcs.py"


@pytest.fixture(scope="module")
def gcloud():
    binary = shutil.which("gcloud")
    assert binary, "the gcloud CLI (machine image, /usr/bin/gcloud) is needed to check the fake GCS server"
    # A page size of 2 makes gcloud follow page tokens for every listing of more than two entries.
    server = subprocess.Popen([sys.executable, str(FAKE), "--page-size", "2", "bkt"], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    port = int(server.stdout.readline())
    config = tempfile.mkdtemp(prefix="velkor-gcloud-")
    env = dict(os.environ)
    env.update({
        "CLOUDSDK_CONFIG": config,
        "CLOUDSDK_API_ENDPOINT_OVERRIDES_STORAGE": f"http://127.0.0.1:{port}/",
        "CLOUDSDK_AUTH_DISABLE_CREDENTIALS": "true",
        "CLOUDSDK_CORE_PROJECT": "velkor-test",
        "CLOUDSDK_CORE_DISABLE_PROMPTS": "1",
        "CLOUDSDK_CORE_DISABLE_USAGE_REPORTING": "true",
        "CLOUDSDK_COMPONENT_MANAGER_DISABLE_UPDATE_CHECK": "true",
        "CLOUDSDK_STORAGE_PARALLEL_COMPOSITE_UPLOAD_ENABLED": "False",
    })

    def run(*args, check=True):
        r = subprocess.run([binary, "storage", *args], env=env, capture_output=True, timeout=120)
        if check:
            assert r.returncode == 0, r.stderr.decode(errors="replace")
        return r

    yield run
    server.stdin.close()
    server.wait(timeout=10)
    shutil.rmtree(config, ignore_errors=True)


def test_copy_list_cat_and_remove(gcloud, tmp_path):
    files = {"a/1.txt": b"one\n", "a/2.txt": b"two\n", "a/b/3.txt": b"three\n", "c.txt": b"0123456789"}
    for name, data in files.items():
        local = tmp_path / name.replace("/", "_")
        local.write_bytes(data)
        gcloud("cp", str(local), f"gs://bkt/{name}")

    # Listings with a delimiter (prefixes) over several pages.
    root = gcloud("ls", "gs://bkt/").stdout.decode().split()
    assert root == ["gs://bkt/c.txt", "gs://bkt/a/"]
    level = gcloud("ls", "gs://bkt/a/").stdout.decode().split()
    assert level == ["gs://bkt/a/1.txt", "gs://bkt/a/2.txt", "gs://bkt/a/b/"]
    every = gcloud("ls", "-r", "gs://bkt/**").stdout.decode().split()
    assert sorted(every) == sorted(f"gs://bkt/{n}" for n in files)

    assert gcloud("cat", "gs://bkt/c.txt").stdout == b"0123456789"
    assert gcloud("cat", "-r", "2-5", "gs://bkt/c.txt").stdout == b"2345"
    assert gcloud("cat", "-r", "7-", "gs://bkt/c.txt").stdout == b"789"
    assert gcloud("cat", "-r", "-3", "gs://bkt/c.txt").stdout == b"789"

    described = json.loads(gcloud("objects", "describe", "gs://bkt/c.txt", "--format=json").stdout)
    assert described["size"] == 10
    assert re.fullmatch(r"gs://bkt/c\.txt#\d+", described["storage_url"])  # the generation

    gcloud("rm", "gs://bkt/a/2.txt")
    assert gcloud("ls", "gs://bkt/a/").stdout.decode().split() == ["gs://bkt/a/1.txt", "gs://bkt/a/b/"]
    assert gcloud("cat", "gs://bkt/a/2.txt", check=False).returncode != 0


def test_generation_preconditions(gcloud, tmp_path):
    local = tmp_path / "v"
    local.write_bytes(b"first")
    gcloud("cp", "--if-generation-match=0", str(local), "gs://bkt/cas")
    local.write_bytes(b"second")
    refused = gcloud("cp", "--if-generation-match=0", str(local), "gs://bkt/cas", check=False)
    assert refused.returncode != 0
    assert b"412" in refused.stderr
    assert gcloud("cat", "gs://bkt/cas").stdout == b"first"


def test_large_resumable_upload_and_server_side_copy(gcloud, tmp_path):
    data = os.urandom(9 * 1024 * 1024 + 123)
    big = tmp_path / "big"
    big.write_bytes(data)
    gcloud("cp", str(big), "gs://bkt/big")
    gcloud("cp", "gs://bkt/big", "gs://bkt/big-copy")
    back = tmp_path / "back"
    gcloud("cp", "gs://bkt/big-copy", str(back))
    assert back.read_bytes() == data
