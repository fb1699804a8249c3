"""The fake GCS server of the C++ tests keeps its tokens for the lifetime it issues them with.

The GCS back end's token refresh is tested against this fake: a fake that took an expired token,
or kept every token for an hour whatever `--token-lifetime` says, would let a client that never
replaces its token pass. The server is started with a key of the test's own and a one-second
lifetime; a token it issues is taken right after issuance and refused (401) once its second has
passed.
"""
import base64
import hashlib
import json
import secrets
import subprocess
import sys
import time
import urllib.error
import urllib.parse
import urllib.request
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
FAKE = ROOT / "platform" / "objstore" / "tests" / "fake_gcs" / "fake_gcs.py"
BUCKET = "bkt"
LIFETIME = 1  # seconds


def _probable_prime(bits):
    while True:
        n = secrets.randbits(bits) | (1 << (bits - 1)) | 1
        if all(pow(a, n - 1, n) == 1 for a in (2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37)):
            return n


def _rsa_key():
    """(n, e, d) of a fresh 1024-bit RSA key: enough room for an RS256 signature's padding."""
    e = 65537
    while True:
        p, q = _probable_prime(512), _probable_prime(512)
        phi = (p - 1) * (q - 1)
        if p != q and phi % e:
            return p * q, e, pow(e, -1, phi)


def _b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def _assertion(key):
    """A JWT-bearer assertion signed RS256 with `key`, as a service account signs one."""
    n, _, d = key
    now = int(time.time())
    head = _b64(json.dumps({"alg": "RS256", "typ": "JWT"}).encode())
    body = _b64(json.dumps({"iss": "test@velkor", "scope": "https://www.googleapis.com/auth/devstorage.read_write",
                            "aud": "token", "iat": now, "exp": now + 3600}).encode())
    k = (n.bit_length() + 7) // 8
    digest_info = bytes.fromhex("3031300d060960864801650304020105000420")
    digest = hashlib.sha256(f"{head}.{body}".encode()).digest()
    em = b"\x00\x01" + b"\xff" * (k - 3 - len(digest_info) - len(digest)) + b"\x00" + digest_info + digest
    signature = pow(int.from_bytes(em, "big"), d, n).to_bytes(k, "big")
    return f"{head}.{body}.{_b64(signature)}"


@pytest.fixture(scope="module")
def server():
    key = _rsa_key()
    proc = subprocess.Popen([sys.executable, str(FAKE), "--rsa-public", f"{key[0]:x}:{key[1]:x}",
                             "--token-lifetime", str(LIFETIME), BUCKET],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    yield f"http://127.0.0.1:{int(proc.stdout.readline())}", key
    proc.stdin.close()
    proc.wait(timeout=10)


def _issue(base, key):
    form = urllib.parse.urlencode({"grant_type": "urn:ietf:params:oauth:grant-type:jwt-bearer",
                                   "assertion": _assertion(key)}).encode()
    with urllib.request.urlopen(f"{base}/token", data=form, timeout=30) as r:
        return json.loads(r.read())


def _list_status(base, token):
    """The status of a listing of the bucket made with `token`."""
    request = urllib.request.Request(f"{base}/storage/v1/b/{BUCKET}/o",
                                     headers={"Authorization": f"Bearer {token}"})
    try:
        with urllib.request.urlopen(request, timeout=30) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def test_a_token_is_taken_until_its_lifetime_ends_and_refused_after(server):
    base, key = server
    # Right after issuance: taken. A listing that only ends once the lifetime has passed (a
    # stalled machine) proves nothing either way, and is tried again with a fresh token.
    for _ in range(5):
        issued_at = time.monotonic()
        token = _issue(base, key)
        assert token["expires_in"] == LIFETIME and token["token_type"] == "Bearer", token
        status, body = _list_status(base, token["access_token"])
        if status == 200:
            break
        assert time.monotonic() - issued_at >= LIFETIME, f"a token refused within its lifetime: {status} {body!r}"
    assert status == 200, "no listing came back within a token's lifetime of its issuance"

    # Once its lifetime has passed: refused, as the service refuses an expired token. The limit
    # only guards against a token kept for good.
    deadline = issued_at + LIFETIME + 60
    while (status := _list_status(base, token["access_token"]))[0] == 200 and time.monotonic() < deadline:
        time.sleep(0.1)
    assert status[0] == 401 and b"Invalid Credentials" in status[1], status
    assert time.monotonic() - issued_at >= LIFETIME  # never before its lifetime ended
