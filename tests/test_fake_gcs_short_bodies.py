"""The fake GCS server of the C++ tests refuses an upload whose body ends before its stated length.

The service commits an upload only once it has every byte the request stated; a writer killed
mid-upload leaves no object behind. A fake that stored the bytes it got would leave a truncated
object there instead, and the tests that kill writers on `gs://` would meet objects the real
service never holds. Each case sends the request over a raw connection, states a Content-Length,
sends fewer bytes and ends its side of the connection, as a killed writer's connection ends; the
same request sent whole is stored, so the refusal is the short body's alone.
"""
import http.client
import json
import socket
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
FAKE = ROOT / "platform" / "objstore" / "tests" / "fake_gcs" / "fake_gcs.py"
BUCKET = "bkt"


@pytest.fixture(scope="module")
def port():
    server = subprocess.Popen([sys.executable, str(FAKE), BUCKET], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    yield int(server.stdout.readline())
    server.stdin.close()
    server.wait(timeout=10)


def send(port, method, target, headers, body, cut):
    """Sends the request with `body` stated whole but only its first `cut` bytes, then ends the
    sending side; the answer's status, or None when the server closed without one."""
    head = f"{method} {target} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n"
    for k, v in {**headers, "Content-Length": str(len(body))}.items():
        head += f"{k}: {v}\r\n"
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(head.encode() + b"\r\n" + body[:cut])
        s.shutdown(socket.SHUT_WR)
        answer = b""
        while chunk := s.recv(65536):
            answer += chunk
    if not answer:
        return None
    return int(answer.split(b" ", 2)[1])


def call(port, method, target, headers=None, body=None):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        c.request(method, target, body=body, headers=headers or {})
        r = c.getresponse()
        return r.status, r.getheader("Location"), r.read()
    finally:
        c.close()


def stored(port, name):
    """The object's bytes, or None when there is none."""
    status, _, data = call(port, "GET", f"/download/storage/v1/b/{BUCKET}/o/{name}?alt=media")
    assert status in (200, 404), status
    return data if status == 200 else None


def media(port, name, data, cut):
    return send(port, "POST", f"/upload/storage/v1/b/{BUCKET}/o?uploadType=media&name={name}",
                {"Content-Type": "application/octet-stream"}, data, cut)


def multipart(port, name, data, cut):
    body = (b"--b\r\nContent-Type: application/json\r\n\r\n" + json.dumps({"name": name}).encode()
            + b"\r\n--b\r\nContent-Type: application/octet-stream\r\n\r\n" + data + b"\r\n--b--\r\n")
    # Cut inside the media part, so that what arrives still parses as a metadata and a media part.
    return send(port, "POST", f"/upload/storage/v1/b/{BUCKET}/o?uploadType=multipart",
                {"Content-Type": "multipart/related; boundary=b"}, body,
                len(body) if cut == len(data) else body.index(data) + cut)


def resumable_session(port, name):
    status, location, _ = call(port, "POST", f"/upload/storage/v1/b/{BUCKET}/o?uploadType=resumable&name={name}",
                               {"Content-Length": "0"})
    assert status == 200 and location
    return location[location.index("/upload/"):]


def resumable(port, name, data, cut):
    return send(port, "PUT", resumable_session(port, name),
                {"Content-Range": f"bytes 0-{len(data) - 1}/{len(data)}"}, data, cut)


def resumable_without_range(port, name, data, cut):
    return send(port, "PUT", resumable_session(port, name), {}, data, cut)


@pytest.mark.parametrize("upload", [media, multipart, resumable, resumable_without_range])
def test_a_body_shorter_than_stated_stores_nothing(port, upload):
    data = bytes(range(256)) * 40
    name = f"short-{upload.__name__}"
    status = upload(port, name, data, len(data) // 2)
    assert status in (400, None), status
    assert stored(port, name) is None, "the fake kept an upload that ended before its stated length"

    whole = f"whole-{upload.__name__}"
    assert upload(port, whole, data, len(data)) == 200
    assert stored(port, whole) == data
