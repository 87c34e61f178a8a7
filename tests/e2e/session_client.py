"""Run inside `mervok run`: Python's grpcio (Debian's, with stubs protoc made from the .proto) on the session's
socket from SPIFFE_ENDPOINT_SOCKET. Prints one JSON line of what it saw: the SVIDs of the first X.509 answer,
whether the PKCS#8 key is the leaf's, the JWT-SVID minted for the session and its validation.

Usage: /usr/bin/python3 session_client.py (with the generated stubs on PYTHONPATH)
"""

import json
import os

import grpc
from cryptography import x509
from cryptography.hazmat.primitives import serialization

from workload import workload_pb2, workload_pb2_grpc

HEADER = (("workload.spiffe.io", "true"),)


def leaf_of(chain):
    """The first certificate of concatenated DER certificates, by its outer length."""
    first = chain[1]
    n = first & 0x7F if first & 0x80 else 0
    length = int.from_bytes(chain[2:2 + n], "big") if n else first
    return x509.load_der_x509_certificate(chain[:2 + n + length])


def main():
    endpoint = os.environ["SPIFFE_ENDPOINT_SOCKET"].replace("unix://", "unix:", 1)
    with grpc.insecure_channel(endpoint) as channel:
        api = workload_pb2_grpc.SpiffeWorkloadAPIStub(channel)
        stream = api.FetchX509SVID(workload_pb2.X509SVIDRequest(), metadata=HEADER, timeout=30)
        first = next(stream)
        stream.cancel()
        svid = first.svids[0]
        key = serialization.load_der_private_key(svid.x509_svid_key, password=None)
        leaf = leaf_of(svid.x509_svid)
        mine = lambda k: k.public_bytes(serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
        minted = api.FetchJWTSVID(workload_pb2.JWTSVIDRequest(audience=["py"]), metadata=HEADER, timeout=30)
        token = minted.svids[0].svid
        valid = api.ValidateJWTSVID(workload_pb2.ValidateJWTSVIDRequest(audience="py", svid=token), metadata=HEADER,
                                    timeout=30)
        print(json.dumps({
            "svids": [s.spiffe_id for s in first.svids],
            "key_is_leafs": mine(key.public_key()) == mine(leaf.public_key()),
            "jwt_svids": [s.spiffe_id for s in minted.svids],
            "validated": valid.spiffe_id,
        }))


main()
