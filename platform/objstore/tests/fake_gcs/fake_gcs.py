"""A small Google Cloud Storage JSON-API server for tests (Python standard library only).

It keeps objects in memory and serves the parts of the JSON API that the GCS back end and the
`gcloud storage` CLI use: object metadata (with `generation`, `etag` and `mediaLink`), media
downloads with Range (416 past the end), listings with prefix, delimiter and page tokens,
media, multipart and resumable uploads, delete, copy and rewrite. Preconditions
(`ifGenerationMatch`, `ifGenerationNotMatch`) are checked and the write applied under one lock.
A request whose body ends before its stated Content-Length (a writer killed mid-upload) is
refused with 400 and stores nothing, as the service commits nothing of such an upload.

With `--rsa-public N:E` (hex modulus and exponent) the server also runs an OAuth2 token endpoint
at /token that accepts only JWT-bearer assertions signed RS256 with that key, and then every
API call needs a token it issued; without it, calls are anonymous. A token lasts the
`expires_in` it is issued with, 3599 seconds or `--token-lifetime S`; once it has expired, a call
that carries it is refused as the service refuses it (401 "Invalid Credentials").

Usage: fake_gcs.py [--page-size N] [--rsa-public N:E] [--token-lifetime S] BUCKET...  Prints the
port once ready and serves until stdin is closed.
"""
import base64
import hashlib
import http.server
import json
import os
import re
import secrets
import socket
import sys
import threading
import time
import urllib.parse

LOCK = threading.RLock()  # guards BUCKETS, UPLOADS (and their data), TOKENS and the generation counter
BUCKETS = {}  # bucket -> {name -> object dict with "data"}
UPLOADS = {}  # upload id -> {"bucket", "name", "data", "conditions", "metadata"}
TOKENS = {}  # token -> the time.monotonic() at which it expires
STATE = {"generation": int(time.time() * 1_000_000), "page_size": 1000, "rsa": None, "token_lifetime": 3599}


class Fail(Exception):
    def __init__(self, status, message):
        super().__init__(message)
        self.status = status
        self.message = message


def rfc3339(t):
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(t)) + ".%03dZ" % int((t % 1) * 1000)


def next_generation():
    STATE["generation"] = max(STATE["generation"] + 1, int(time.time() * 1_000_000))
    return STATE["generation"]


def resource(bucket, obj, base):
    quoted = urllib.parse.quote(obj["name"], safe="")
    return {
        "kind": "storage#object",
        "id": f"{bucket}/{obj['name']}/{obj['generation']}",
        "selfLink": f"{base}/storage/v1/b/{bucket}/o/{quoted}",
        "mediaLink": f"{base}/download/storage/v1/b/{bucket}/o/{quoted}?generation={obj['generation']}&alt=media",
        "name": obj["name"],
        "bucket": bucket,
        "generation": str(obj["generation"]),
        "metageneration": "1",
        "contentType": obj["content_type"],
        "storageClass": "STANDARD",
        "size": str(len(obj["data"])),
        "md5Hash": base64.b64encode(hashlib.md5(obj["data"]).digest()).decode(),
        "etag": obj["etag"],
        "timeCreated": rfc3339(obj["created"]),
        "updated": rfc3339(obj["created"]),
    }


def check_conditions(existing, query):
    """Raises 412 unless the preconditions in `query` hold for `existing` (None when absent)."""
    current = existing["generation"] if existing else 0
    if "ifGenerationMatch" in query and int(query["ifGenerationMatch"]) != current:
        raise Fail(412, "At least one of the pre-conditions you specified did not hold.")
    if "ifGenerationNotMatch" in query and int(query["ifGenerationNotMatch"]) == current:
        raise Fail(304 if existing else 412, "ifGenerationNotMatch")


def store(bucket, name, data, content_type, query):
    with LOCK:
        objects = bucket_objects(bucket)
        check_conditions(objects.get(name), query)
        generation = next_generation()
        obj = {
            "name": name,
            "data": bytes(data),
            "generation": generation,
            "etag": base64.b64encode(generation.to_bytes(8, "big")).decode().rstrip("="),
            "content_type": content_type or "application/octet-stream",
            "created": time.time(),
        }
        objects[name] = obj
        return obj


def bucket_objects(bucket):
    if bucket not in BUCKETS:
        raise Fail(404, f"The specified bucket does not exist: {bucket}")
    return BUCKETS[bucket]


def verify_rs256(jwt):
    """Checks an RS256 JWT against the configured public key; returns its claims."""
    try:
        head, body, sig = jwt.split(".")
        pad = lambda s: s + "=" * (-len(s) % 4)  # noqa: E731
        header = json.loads(base64.urlsafe_b64decode(pad(head)))
        claims = json.loads(base64.urlsafe_b64decode(pad(body)))
        signature = int.from_bytes(base64.urlsafe_b64decode(pad(sig)), "big")
    except Exception:
        raise Fail(400, "malformed assertion")
    if header.get("alg") != "RS256":
        raise Fail(400, "unsupported algorithm")
    n, e = STATE["rsa"]
    k = (n.bit_length() + 7) // 8
    em = pow(signature, e, n).to_bytes(k, "big")
    digest_info = bytes.fromhex("3031300d060960864801650304020105000420")
    digest = hashlib.sha256(f"{head}.{body}".encode()).digest()
    expected = b"\x00\x01" + b"\xff" * (k - 3 - len(digest_info) - len(digest)) + b"\x00" + digest_info + digest
    if em != expected:
        raise Fail(400, "invalid_grant: bad signature")
    now = time.time()
    if not (claims.get("iat", 0) - 300 <= now <= claims.get("exp", 0)):
        raise Fail(400, "invalid_grant: expired")
    if "devstorage" not in claims.get("scope", ""):
        raise Fail(400, "invalid_scope")
    return claims


def parse_range(header, size):
    """(start, end_exclusive) for a Range header, or raises 416."""
    m = re.fullmatch(r"bytes=(\d*)-(\d*)", header.strip())
    if not m or (m.group(1) == "" and m.group(2) == ""):
        raise Fail(416, "bad range")
    if m.group(1) == "":
        n = int(m.group(2))
        if n == 0 or size == 0:
            raise Fail(416, "Requested range not satisfiable")
        return max(0, size - n), size
    start = int(m.group(1))
    end = size if m.group(2) == "" else min(size, int(m.group(2)) + 1)
    if start >= size or end <= start:
        raise Fail(416, "Requested range not satisfiable")
    return start, end


def split_multipart(body, content_type):
    """The (headers, data) parts of a multipart/related body (CRLF or LF line ends)."""
    m = re.search(r"""boundary=(?:"([^"]+)"|'([^']+)'|([^;\s]+))""", content_type or "")
    if not m:
        raise Fail(400, "multipart upload without boundary")
    boundary = (m.group(1) or m.group(2) or m.group(3)).encode()
    parts = []
    # The line break before a delimiter belongs to the delimiter.
    for piece in re.split(rb"(?:^|\r?\n)--" + re.escape(boundary), body)[1:]:
        if piece.startswith(b"--"):
            break
        piece = piece[2:] if piece.startswith(b"\r\n") else piece[1:] if piece.startswith(b"\n") else piece
        sep = re.search(rb"\r?\n\r?\n", piece)
        if sep is None:
            raise Fail(400, "multipart part without headers")
        headers = {}
        for line in re.split(r"\r?\n", piece[:sep.start()].decode("latin-1")):
            if ":" in line:
                k, v = line.split(":", 1)
                headers[k.strip().lower()] = v.strip()
        parts.append((headers, piece[sep.end():]))
    if len(parts) != 2:
        raise Fail(400, "multipart upload needs a metadata part and a media part")
    return parts


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        super().setup()
        # Headers and body go out in separate writes; without this each answer waits for the
        # client's delayed acknowledgement.
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def log_message(self, fmt, *args):
        if os.environ.get("FAKE_GCS_LOG"):
            sys.stderr.write((fmt % args) + "\n")

    # -- plumbing ------------------------------------------------------------------------------
    def base(self):
        return f"http://{self.headers.get('Host', '127.0.0.1')}"

    def body(self):
        # Read once; an error reply drains it too, so that the connection stays usable. A body
        # that ends before its stated length (the client's connection ended: a writer killed
        # mid-upload) is refused before anything is stored, as the service commits nothing of it.
        if not hasattr(self, "_body"):
            n = int(self.headers.get("Content-Length") or 0)
            self._body = self.rfile.read(n) if n else b""
            if len(self._body) < n:
                self.close_connection = True
                raise Fail(400, f"the body ended after {len(self._body)} of its {n} bytes")
        return self._body

    def reply(self, status, payload=b"", headers=None, content_type="application/json"):
        if isinstance(payload, (dict, list)):
            payload = json.dumps(payload).encode()
        self.send_response(status)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        if payload or status not in (204, 304):
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(payload)

    def error_reply(self, status, message):
        self.reply(status, {"error": {"code": status, "message": message, "errors": [{"message": message}]}})

    def route(self):
        url = urllib.parse.urlsplit(self.path)
        query = {k: v[-1] for k, v in urllib.parse.parse_qs(url.query, keep_blank_values=True).items()}
        path = url.path
        if path.startswith("/resumable/upload/"):  # the form `gcloud storage` uses
            path = path[len("/resumable"):]
        if path.startswith("/storage/v1/") or path.startswith("/download/storage/v1/") or \
                path.startswith("/upload/storage/v1/"):
            self.authorize()
        return url, path, query

    def authorize(self):
        if STATE["rsa"] is None:
            return
        auth = self.headers.get("Authorization", "")
        if not auth.startswith("Bearer "):
            raise Fail(401, "Anonymous caller does not have storage access.")
        with LOCK:
            expiry = TOKENS.get(auth[7:])
        if expiry is None or time.monotonic() >= expiry:
            raise Fail(401, "Invalid Credentials")

    def dispatch(self, handler):
        if hasattr(self, "_body"):
            del self._body
        try:
            handler()
        except Fail as f:
            self.body()
            if f.status == 304:
                self.reply(304)
            else:
                self.error_reply(f.status, f.message)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def do_GET(self):
        self.dispatch(self.handle_get)

    def do_HEAD(self):
        self.dispatch(self.handle_get)

    def do_POST(self):
        self.dispatch(self.handle_post)

    def do_PUT(self):
        self.dispatch(self.handle_put)

    def do_DELETE(self):
        self.dispatch(self.handle_delete)

    def do_PATCH(self):
        self.dispatch(self.handle_patch)

    # -- reads -------------------------------------------------------------------------------------
    def handle_get(self):
        _, path, query = self.route()
        m = re.fullmatch(r"(/download)?/storage/v1/b/([^/]+)/o/(.+)", path)
        if m:
            bucket, name = m.group(2), urllib.parse.unquote(m.group(3))
            with LOCK:
                obj = bucket_objects(bucket).get(name)
                if obj is None or ("generation" in query and int(query["generation"]) != obj["generation"]):
                    raise Fail(404, f"No such object: {bucket}/{name}")
                check_conditions(obj, query)
                obj = dict(obj)
            if query.get("alt") == "media" or m.group(1):
                return self.send_media(obj)
            return self.reply(200, resource(bucket, obj, self.base()))
        m = re.fullmatch(r"/storage/v1/b/([^/]+)/o", path)
        if m:
            return self.list_objects(m.group(1), query)
        m = re.fullmatch(r"/storage/v1/b/([^/]+)", path)
        if m:
            with LOCK:
                bucket_objects(m.group(1))
            return self.reply(200, {"kind": "storage#bucket", "id": m.group(1), "name": m.group(1),
                                    "location": "US", "storageClass": "STANDARD", "metageneration": "1"})
        raise Fail(404, f"Not Found: {path}")

    def send_media(self, obj):
        data = obj["data"]
        headers = {
            "x-goog-generation": str(obj["generation"]),
            "x-goog-metageneration": "1",
            "x-goog-stored-content-length": str(len(data)),
            "x-goog-hash": "md5=" + base64.b64encode(hashlib.md5(data).digest()).decode(),
            "ETag": obj["etag"],
            "Last-Modified": time.strftime("%a, %d %b %Y %H:%M:%S GMT", time.gmtime(obj["created"])),
            "Accept-Ranges": "bytes",
        }
        rng = self.headers.get("Range")
        if rng:
            try:
                start, end = parse_range(rng, len(data))
            except Fail:
                headers["Content-Range"] = f"bytes */{len(data)}"
                return self.reply(416, {"error": {"code": 416, "message": "Requested range not satisfiable"}},
                                  headers)
            headers["Content-Range"] = f"bytes {start}-{end - 1}/{len(data)}"
            return self.reply(206, data[start:end], headers, obj["content_type"])
        return self.reply(200, data, headers, obj["content_type"])

    def list_objects(self, bucket, query):
        prefix = query.get("prefix", "")
        delimiter = query.get("delimiter", "")
        start = query.get("startOffset", "")
        page_size = min(int(query.get("maxResults") or STATE["page_size"]), STATE["page_size"])
        with LOCK:
            objects = {n: dict(o) for n, o in bucket_objects(bucket).items() if n.startswith(prefix) and n >= start}
        entries = {}  # name -> object or None for a prefix
        for name, obj in objects.items():
            rest = name[len(prefix):]
            if delimiter and delimiter in rest:
                entries[prefix + rest[:rest.index(delimiter) + len(delimiter)]] = None
            else:
                entries[name] = obj
        names = sorted(entries, key=lambda n: n.encode())
        token = query.get("pageToken")
        if token:
            after = base64.urlsafe_b64decode(token.encode()).decode()
            names = [n for n in names if n.encode() > after.encode()]
        page, more = names[:page_size], len(names) > page_size
        out = {"kind": "storage#objects"}
        items = [resource(bucket, entries[n], self.base()) for n in page if entries[n] is not None]
        prefixes = [n for n in page if entries[n] is None]
        if items:
            out["items"] = items
        if prefixes:
            out["prefixes"] = prefixes
        if more:
            out["nextPageToken"] = base64.urlsafe_b64encode(page[-1].encode()).decode()
        self.reply(200, out)

    # -- writes ------------------------------------------------------------------------------------
    def handle_post(self):
        url, path, query = self.route()
        if path == "/token":
            return self.issue_token()
        if path == "/storage/v1/b":
            name = json.loads(self.body() or b"{}").get("name", "")
            if not re.fullmatch(r"[a-z0-9][a-z0-9._-]{1,61}[a-z0-9]", name):
                raise Fail(400, "Invalid bucket name")
            with LOCK:
                if name in BUCKETS:
                    raise Fail(409, "The requested bucket name is not available.")
                BUCKETS[name] = {}
            return self.reply(200, {"kind": "storage#bucket", "id": name, "name": name})
        m = re.fullmatch(r"/upload/storage/v1/b/([^/]+)/o", path)
        if m:
            return self.upload(m.group(1), query, url)
        m = re.fullmatch(r"/storage/v1/b/([^/]+)/o/(.+)/(copyTo|rewriteTo)/b/([^/]+)/o/(.+)", path)
        if m:
            return self.copy(m.group(1), urllib.parse.unquote(m.group(2)), m.group(3), m.group(4),
                             urllib.parse.unquote(m.group(5)), query)
        raise Fail(404, f"Not Found: {path}")

    def issue_token(self):
        form = urllib.parse.parse_qs(self.body().decode())
        if STATE["rsa"] is None:
            raise Fail(400, "token endpoint disabled")
        if form.get("grant_type", [""])[0] != "urn:ietf:params:oauth:grant-type:jwt-bearer":
            raise Fail(400, "unsupported_grant_type")
        verify_rs256(form.get("assertion", [""])[0])
        token = "fake-gcs-" + secrets.token_hex(16)
        lifetime = STATE["token_lifetime"]
        with LOCK:
            TOKENS[token] = time.monotonic() + lifetime
        self.reply(200, {"access_token": token, "expires_in": lifetime, "token_type": "Bearer"})

    def upload(self, bucket, query, url):
        kind = query.get("uploadType", "media")
        body = self.body()
        if kind == "media":
            if "name" not in query:
                raise Fail(400, "name required")
            obj = store(bucket, query["name"], body, self.headers.get("Content-Type"), query)
            return self.reply(200, resource(bucket, obj, self.base()))
        if kind == "multipart":
            (meta_headers, meta), (media_headers, data) = split_multipart(body, self.headers.get("Content-Type"))
            metadata = json.loads(meta or b"{}")
            name = metadata.get("name") or query.get("name")
            if not name:
                raise Fail(400, "name required")
            content_type = metadata.get("contentType") or media_headers.get("content-type")
            obj = store(bucket, name, data, content_type, query)
            return self.reply(200, resource(bucket, obj, self.base()))
        if kind == "resumable":
            metadata = json.loads(body) if body else {}
            name = metadata.get("name") or query.get("name")
            if not name:
                raise Fail(400, "name required")
            with LOCK:
                bucket_objects(bucket)
                upload_id = secrets.token_hex(12)
                UPLOADS[upload_id] = {"bucket": bucket, "name": name, "data": bytearray(), "conditions": query,
                                      "content_type": metadata.get("contentType")
                                      or self.headers.get("X-Upload-Content-Type")}
            location = (f"{self.base()}/upload/storage/v1/b/{bucket}/o?uploadType=resumable"
                        f"&upload_id={upload_id}")
            return self.reply(200, b"", {"Location": location})
        raise Fail(400, f"unknown uploadType {kind}")

    def handle_put(self):
        _, path, query = self.route()
        upload_id = query.get("upload_id")
        if not re.fullmatch(r"/upload/storage/v1/b/([^/]+)/o", path) or not upload_id:
            raise Fail(404, f"Not Found: {path}")
        body = self.body()
        with LOCK:
            status, payload, headers = self.continue_upload(upload_id, body)
        self.reply(status, payload, headers)

    def continue_upload(self, upload_id, body):
        """Applies one PUT of a resumable upload (under LOCK); returns the answer to send."""
        up = UPLOADS.get(upload_id)
        if up is None:
            raise Fail(404, "No such upload")
        crange = self.headers.get("Content-Range", "")
        m = re.fullmatch(r"bytes (?:(\d+)-(\d+)|\*)/(\d+|\*)", crange.strip()) if crange else None
        if crange and not m:
            raise Fail(400, "bad Content-Range")
        total = None
        if m:
            if m.group(1) is not None:
                start, end = int(m.group(1)), int(m.group(2))
                if start != len(up["data"]) or end - start + 1 != len(body):
                    raise Fail(400, "chunk does not continue the upload")
                up["data"].extend(body)
            elif body:
                raise Fail(400, "data without a range")
            total = None if m.group(3) == "*" else int(m.group(3))
        else:
            up["data"].extend(body)
            total = len(up["data"])
        if total is None or len(up["data"]) < total:
            headers = {"Range": f"bytes=0-{len(up['data']) - 1}"} if up["data"] else {}
            return 308, b"", headers
        if len(up["data"]) != total:
            raise Fail(400, "upload larger than its declared size")
        obj = store(up["bucket"], up["name"], up["data"], up["content_type"], up["conditions"])
        UPLOADS.pop(upload_id, None)
        return 200, resource(up["bucket"], obj, self.base()), {}

    def copy(self, src_bucket, src_name, verb, dst_bucket, dst_name, query):
        self.body()
        with LOCK:
            src = bucket_objects(src_bucket).get(src_name)
            if src is None:
                raise Fail(404, f"No such object: {src_bucket}/{src_name}")
            data, content_type = src["data"], src["content_type"]
        obj = store(dst_bucket, dst_name, data, content_type, query)
        res = resource(dst_bucket, obj, self.base())
        if verb == "rewriteTo":
            return self.reply(200, {"kind": "storage#rewriteResponse", "totalBytesRewritten": str(len(data)),
                                    "objectSize": str(len(data)), "done": True, "resource": res})
        return self.reply(200, res)

    def handle_delete(self):
        _, path, query = self.route()
        if query.get("upload_id"):
            with LOCK:
                UPLOADS.pop(query["upload_id"], None)
            return self.reply(499, b"")
        m = re.fullmatch(r"/storage/v1/b/([^/]+)/o/(.+)", path)
        if not m:
            raise Fail(404, f"Not Found: {path}")
        bucket, name = m.group(1), urllib.parse.unquote(m.group(2))
        with LOCK:
            objects = bucket_objects(bucket)
            if name not in objects:
                raise Fail(404, f"No such object: {bucket}/{name}")
            check_conditions(objects[name], query)
            del objects[name]
        self.reply(204)

    def handle_patch(self):
        _, path, query = self.route()
        m = re.fullmatch(r"/storage/v1/b/([^/]+)/o/(.+)", path)
        if not m:
            raise Fail(404, f"Not Found: {path}")
        self.body()
        bucket, name = m.group(1), urllib.parse.unquote(m.group(2))
        with LOCK:
            obj = bucket_objects(bucket).get(name)
            if obj is None:
                raise Fail(404, f"No such object: {bucket}/{name}")
            obj = dict(obj)
        self.reply(200, resource(bucket, obj, self.base()))


def main(argv):
    buckets = []
    i = 0
    while i < len(argv):
        if argv[i] == "--page-size":
            STATE["page_size"] = int(argv[i + 1])
            i += 2
        elif argv[i] == "--token-lifetime":
            STATE["token_lifetime"] = int(argv[i + 1])
            i += 2
        elif argv[i] == "--rsa-public":
            n, e = argv[i + 1].split(":")
            STATE["rsa"] = (int(n, 16), int(e, 16))
            i += 2
        else:
            buckets.append(argv[i])
            i += 1
    for b in buckets:
        BUCKETS[b] = {}
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(server.server_address[1], flush=True)
    try:
        sys.stdin.read()
    finally:
        server.shutdown()


if __name__ == "__main__":
    main(sys.argv[1:])
