"""Runs moto's S3 on 127.0.0.1 with request signatures checked, for the C++ S3 tests.

Prints "<port> <access key id> <secret access key>" once the server is ready and the buckets
named on the command line exist, then serves until stdin is closed.
"""
import json
import os
import sys
import threading

# Every request after the first three (the IAM set-up below) is authenticated and its SigV4
# signature checked. Must be set before moto is imported.
os.environ["INITIAL_NO_AUTH_ACTION_COUNT"] = "3"

import boto3  # noqa: E402
from botocore.config import Config  # noqa: E402
from moto.core.responses import BaseResponse  # noqa: E402
from moto.moto_server.werkzeug_app import DomainDispatcherApplication  # noqa: E402
from moto.server import ThreadedMotoServer  # noqa: E402

# moto rebuilds the request URL through werkzeug, which turns "%2F" in the query back into "/",
# and checks the signature against that text; AWS canonicalises the query as sent ("/" in a
# value stays "%2F"). Hand moto the raw query so that its check agrees with AWS.
_setup_class = BaseResponse.setup_class


def _setup_class_with_raw_query(self, request, full_url, headers, use_raw_body=False):
    raw = getattr(request, "environ", {}).get("QUERY_STRING")
    if raw:
        full_url = full_url.split("?", 1)[0] + "?" + raw
    return _setup_class(self, request, full_url, headers, use_raw_body)


BaseResponse.setup_class = _setup_class_with_raw_query

# moto tests a conditional write's precondition and then stores the object without holding a
# lock, so two racing writes can both pass; S3 applies each request atomically. Serving one
# request at a time restores that, which the race tests rely on.
_serve_lock = threading.Lock()
_dispatch = DomainDispatcherApplication.__call__


def _serialised_dispatch(self, environ, start_response):
    with _serve_lock:
        return _dispatch(self, environ, start_response)


DomainDispatcherApplication.__call__ = _serialised_dispatch


def main():
    server = ThreadedMotoServer(ip_address="127.0.0.1", port=0, verbose=False)
    server.start()
    _, port = server.get_host_and_port()
    endpoint = f"http://127.0.0.1:{port}"
    iam = boto3.client("iam", endpoint_url=endpoint, region_name="us-east-1",
                       aws_access_key_id="setup", aws_secret_access_key="setup")
    iam.create_user(UserName="velkor-test")
    iam.put_user_policy(UserName="velkor-test", PolicyName="s3-all", PolicyDocument=json.dumps({
        "Version": "2012-10-17",
        "Statement": [{"Effect": "Allow", "Action": "s3:*", "Resource": "*"}],
    }))
    key = iam.create_access_key(UserName="velkor-test")["AccessKey"]
    s3 = boto3.client("s3", endpoint_url=endpoint, region_name="us-east-1",
                      aws_access_key_id=key["AccessKeyId"], aws_secret_access_key=key["SecretAccessKey"],
                      config=Config(s3={"addressing_style": "path"}))
    for bucket in sys.argv[1:]:
        s3.create_bucket(Bucket=bucket)
    print(port, key["AccessKeyId"], key["SecretAccessKey"], flush=True)
    sys.stdin.read()
    server.stop()


if __name__ == "__main__":
    main()
