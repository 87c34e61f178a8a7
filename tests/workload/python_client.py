"""A Workload API client that is not ours (Debian's grpcio, stubs made by protoc from our .proto) against the
harness's server: the one SVID with its PKCS#8 key and the bundle, a renewed SVID on the open stream, both
bundle streams, a minted JWT-SVID that the JWT bundle verifies and the server validates, Unimplemented WIT
calls and InvalidArgument without the security header.

Usage: python3 python_client.py HARNESS (with the generated stubs on PYTHONPATH)
"""

import base64
import json
import subprocess
import sys
import unittest

import grpc
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature

from workload import workload_pb2, workload_pb2_grpc

HARNESS = sys.argv.pop(1) if len(sys.argv) > 1 else None
HEADER = (("workload.spiffe.io", "true"),)
TIMEOUT = 20


def split_der(data):
    """The certificates of a concatenation of DER certificates."""
    out, i = [], 0
    while i < len(data):
        assert data[i] == 0x30
        length, head = data[i + 1], 2
        if length & 0x80:
            n = length & 0x7F
            length = int.from_bytes(data[i + 2:i + 2 + n], "big")
            head = 2 + n
        out.append(x509.load_der_x509_certificate(data[i:i + head + length]))
        i += head + length
    return out


def b64url(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


class WorkloadAPITest(unittest.TestCase):
    def setUp(self):
        self.harness = subprocess.Popen([HARNESS], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.ready = self.read_line()
        self.channel = grpc.insecure_channel("unix:" + self.ready["socket"])
        self.stub = workload_pb2_grpc.SpiffeWorkloadAPIStub(self.channel)

    def tearDown(self):
        self.channel.close()
        self.harness.stdin.close()
        self.assertEqual(self.harness.wait(timeout=TIMEOUT), 0)
        self.harness.stdout.close()

    def read_line(self):
        return json.loads(self.harness.stdout.readline())

    def check_svid(self, resp, chain_b64):
        self.assertEqual(len(resp.svids), 1)
        svid = resp.svids[0]
        self.assertEqual(svid.spiffe_id, self.ready["spiffe_id"])
        self.assertEqual(base64.b64encode(svid.x509_svid).decode(), chain_b64)
        self.assertEqual(base64.b64encode(svid.bundle).decode(), self.ready["bundle"])
        self.assertEqual(svid.hint, "")
        self.assertEqual(len(resp.crl), 0)
        self.assertEqual(len(resp.federated_bundles), 0)
        key = serialization.load_der_private_key(svid.x509_svid_key, password=None)
        # Unencrypted PKCS#8 exactly, not another encoding of the same key.
        self.assertEqual(
            key.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.PKCS8,
                              serialization.NoEncryption()), svid.x509_svid_key)
        leaf, intermediate = split_der(svid.x509_svid)
        root = x509.load_der_x509_certificate(svid.bundle)
        spki = serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo
        self.assertEqual(key.public_key().public_bytes(*spki), leaf.public_key().public_bytes(*spki))
        for cert, issuer in ((leaf, intermediate), (intermediate, root)):
            issuer.public_key().verify(cert.signature, cert.tbs_certificate_bytes,
                                       ec.ECDSA(cert.signature_hash_algorithm))
        uris = leaf.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
        self.assertEqual(uris.get_values_for_type(x509.UniformResourceIdentifier), [self.ready["spiffe_id"]])

    def test_svid_and_its_renewal_on_the_open_stream(self):
        stream = self.stub.FetchX509SVID(workload_pb2.X509SVIDRequest(), metadata=HEADER, timeout=TIMEOUT)
        self.check_svid(next(stream), self.ready["chain"])
        self.harness.stdin.write("renew\n")
        self.harness.stdin.flush()
        renewed = self.read_line()
        self.assertNotEqual(renewed["chain"], self.ready["chain"])
        self.check_svid(next(stream), renewed["chain"])
        stream.cancel()

    def test_bundles_and_a_jwt_svid_that_verifies_and_validates(self):
        td = self.ready["trust_domain"]
        x509_stream = self.stub.FetchX509Bundles(workload_pb2.X509BundlesRequest(), metadata=HEADER,
                                                 timeout=TIMEOUT)
        xb = next(x509_stream)
        self.assertEqual(list(xb.bundles.keys()), [td])
        self.assertEqual(base64.b64encode(xb.bundles[td]).decode(), self.ready["bundle"])
        x509_stream.cancel()
        jwt_stream = self.stub.FetchJWTBundles(workload_pb2.JWTBundlesRequest(), metadata=HEADER, timeout=TIMEOUT)
        jwks = json.loads(next(jwt_stream).bundles[td])
        jwt_stream.cancel()
        self.assertTrue(all(k["use"] == "jwt-svid" for k in jwks["keys"]))

        resp = self.stub.FetchJWTSVID(workload_pb2.JWTSVIDRequest(audience=["svc"]), metadata=HEADER,
                                      timeout=TIMEOUT)
        self.assertEqual(len(resp.svids), 1)
        self.assertEqual(resp.svids[0].spiffe_id, self.ready["spiffe_id"])
        token = resp.svids[0].svid
        # The token verifies with the JWT bundle's key.
        h, c, s = token.split(".")
        header = json.loads(b64url(h))
        jwk = next(k for k in jwks["keys"] if k["kid"] == header["kid"])
        pub = ec.EllipticCurvePublicNumbers(int.from_bytes(b64url(jwk["x"]), "big"),
                                            int.from_bytes(b64url(jwk["y"]), "big"), ec.SECP256R1()).public_key()
        sig = b64url(s)
        pub.verify(encode_dss_signature(int.from_bytes(sig[:32], "big"), int.from_bytes(sig[32:], "big")),
                   f"{h}.{c}".encode(), ec.ECDSA(hashes.SHA256()))

        valid = self.stub.ValidateJWTSVID(workload_pb2.ValidateJWTSVIDRequest(audience="svc", svid=token),
                                          metadata=HEADER, timeout=TIMEOUT)
        self.assertEqual(valid.spiffe_id, self.ready["spiffe_id"])
        self.assertEqual(valid.claims["sub"], self.ready["spiffe_id"])
        self.assertEqual(list(valid.claims["aud"]), ["svc"])
        self.assertEqual(valid.claims["exp"], json.loads(b64url(c))["exp"])

    def assert_status(self, call, code, details):
        with self.assertRaises(grpc.RpcError) as caught:
            next(call())  # a unary call raises at once, a stream at its first message
        self.assertEqual(caught.exception.code(), code)
        self.assertEqual(caught.exception.details(), details)

    def test_refusals(self):
        missing = "security header missing from request"
        cases = [
            (lambda: self.stub.FetchWITSVID(workload_pb2.WITSVIDRequest(), metadata=HEADER, timeout=TIMEOUT),
             grpc.StatusCode.UNIMPLEMENTED, "method FetchWITSVID not implemented"),
            (lambda: self.stub.FetchWITBundles(workload_pb2.WITBundlesRequest(), timeout=TIMEOUT),
             grpc.StatusCode.UNIMPLEMENTED, "method FetchWITBundles not implemented"),
            (lambda: self.stub.FetchX509SVID(workload_pb2.X509SVIDRequest(), timeout=TIMEOUT),
             grpc.StatusCode.INVALID_ARGUMENT, missing),
            (lambda: self.stub.FetchX509SVID(workload_pb2.X509SVIDRequest(), timeout=TIMEOUT,
                                             metadata=(("workload.spiffe.io", "True"),)),
             grpc.StatusCode.INVALID_ARGUMENT, missing),
            (lambda: self.stub.FetchJWTSVID(workload_pb2.JWTSVIDRequest(audience=["svc"]), timeout=TIMEOUT),
             grpc.StatusCode.INVALID_ARGUMENT, missing),
            (lambda: self.stub.FetchJWTSVID(workload_pb2.JWTSVIDRequest(), metadata=HEADER, timeout=TIMEOUT),
             grpc.StatusCode.INVALID_ARGUMENT, "audience must be specified"),
        ]
        for call, code, details in cases:
            with self.subTest(details=details):
                self.assert_status(call, code, details)


if __name__ == "__main__":
    unittest.main()
