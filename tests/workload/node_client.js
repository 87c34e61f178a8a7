// A Workload API client that is not ours (@grpc/grpc-js with @grpc/proto-loader loading our .proto) against
// the harness's server: the one SVID with its PKCS#8 key and the bundle, a renewed SVID on the open stream,
// both bundle streams, a minted JWT-SVID that the JWT bundle verifies and the server validates, Unimplemented
// WIT calls and InvalidArgument without the security header.
// Usage: node node_client.js HARNESS PROTO
'use strict';

const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const path = require('node:path');
const readline = require('node:readline');
const { spawn } = require('node:child_process');

const peers = path.join(__dirname, '..', 'peers', 'node_modules');
const grpc = require(path.join(peers, '@grpc', 'grpc-js'));
const protoLoader = require(path.join(peers, '@grpc', 'proto-loader'));

const [harnessPath, protoPath] = process.argv.slice(2);
const kCallTimeoutMs = 20000;

// The harness, and its standard output as a queue of parsed JSON lines.
function startHarness() {
  const child = spawn(harnessPath, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = [];
  const waiters = [];
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    const value = JSON.parse(line);
    if (waiters.length) waiters.shift()(value);
    else lines.push(value);
  });
  const next = () => (lines.length ? Promise.resolve(lines.shift()) : new Promise((r) => waiters.push(r)));
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  return { child, next, exited };
}

// Splits concatenated DER certificates.
function splitDER(buf) {
  const out = [];
  let i = 0;
  while (i < buf.length) {
    assert.equal(buf[i], 0x30, 'a certificate is a SEQUENCE');
    let len = buf[i + 1];
    let head = 2;
    if (len & 0x80) {
      const n = len & 0x7f;
      len = 0;
      for (let k = 0; k < n; k++) len = len * 256 + buf[i + 2 + k];
      head = 2 + n;
    }
    out.push(buf.subarray(i, i + head + len));
    i += head + len;
  }
  return out;
}

function withHeader() {
  const md = new grpc.Metadata();
  md.set('workload.spiffe.io', 'true');
  return md;
}

const deadline = () => ({ deadline: Date.now() + kCallTimeoutMs });

// The messages of a server stream, one at a time.
function openStream(client, method, metadata) {
  const call = client[method]({}, metadata, deadline());
  const queue = [];
  const waiters = [];
  const push = (item) => (waiters.length ? waiters.shift()(item) : queue.push(item));
  call.on('data', (msg) => push({ msg }));
  call.on('error', (err) => push({ err }));
  call.on('end', () => push({ end: true }));
  const next = () => (queue.length ? Promise.resolve(queue.shift()) : new Promise((r) => waiters.push(r)));
  return { call, next };
}

function unary(client, method, request, metadata) {
  return new Promise((resolve) => {
    client[method](request, metadata, deadline(), (err, resp) => resolve({ err, resp }));
  });
}

async function expectStatus(stream, code, details) {
  const item = await stream.next();
  assert.ok(item.err, `expected status ${code}, got ${JSON.stringify(item)}`);
  assert.equal(item.err.code, code);
  assert.equal(item.err.details, details);
}

function checkSVID(msg, ready, chainB64) {
  assert.equal(msg.svids.length, 1);
  const svid = msg.svids[0];
  assert.equal(svid.spiffe_id, ready.spiffe_id);
  assert.equal(svid.x509_svid.toString('base64'), chainB64);
  assert.equal(svid.bundle.toString('base64'), ready.bundle);
  assert.equal(svid.hint, '');
  assert.equal(msg.crl.length, 0);
  assert.deepEqual(Object.keys(msg.federated_bundles), []);
  // The key is unencrypted PKCS#8 and belongs to the leaf; the leaf chains through the intermediate to the
  // bundle's root.
  const key = crypto.createPrivateKey({ key: svid.x509_svid_key, format: 'der', type: 'pkcs8' });
  const [leaf, intermediate] = splitDER(svid.x509_svid).map((d) => new crypto.X509Certificate(d));
  const root = new crypto.X509Certificate(svid.bundle);
  assert.ok(leaf.checkPrivateKey(key), 'the key is the leaf\'s');
  assert.ok(leaf.verify(intermediate.publicKey));
  assert.ok(intermediate.verify(root.publicKey));
  assert.equal(leaf.subjectAltName, `URI:${ready.spiffe_id}`);
}

// Verifies a compact ES256 JWS with a key of a JWKS document.
function verifyJWT(token, jwks) {
  const [h, c, s] = token.split('.');
  const header = JSON.parse(Buffer.from(h, 'base64url'));
  const jwk = jwks.keys.find((k) => k.kid === header.kid);
  assert.ok(jwk, `key ${header.kid} in the JWT bundle`);
  assert.equal(header.alg, 'ES256');
  const { use, kid, ...keyOnly } = jwk;
  const pub = crypto.createPublicKey({ key: keyOnly, format: 'jwk' });
  const ok = crypto.verify('sha256', Buffer.from(`${h}.${c}`), { key: pub, dsaEncoding: 'ieee-p1363' },
                           Buffer.from(s, 'base64url'));
  assert.ok(ok, 'the JWT-SVID verifies with the JWT bundle');
  return JSON.parse(Buffer.from(c, 'base64url'));
}

async function main() {
  const def = protoLoader.loadSync(protoPath, { keepCase: true, longs: String, defaults: true, oneofs: true });
  const api = grpc.loadPackageDefinition(def);
  const harness = startHarness();
  const ready = await harness.next();
  const client = new api.SpiffeWorkloadAPI(`unix://${ready.socket}`, grpc.credentials.createInsecure());
  try {
    // The one SVID, then its renewal on the same stream.
    const svids = openStream(client, 'FetchX509SVID', withHeader());
    const first = await svids.next();
    assert.ok(first.msg, JSON.stringify(first));
    checkSVID(first.msg, ready, ready.chain);
    harness.child.stdin.write('renew\n');
    const renewed = await harness.next();
    const second = await svids.next();
    assert.ok(second.msg, JSON.stringify(second));
    assert.notEqual(renewed.chain, ready.chain);
    checkSVID(second.msg, ready, renewed.chain);
    svids.call.cancel();

    // The bundles.
    const x509 = openStream(client, 'FetchX509Bundles', withHeader());
    const xb = await x509.next();
    assert.deepEqual(Object.keys(xb.msg.bundles), [ready.trust_domain]);
    assert.equal(xb.msg.bundles[ready.trust_domain].toString('base64'), ready.bundle);
    x509.call.cancel();
    const jwtBundles = openStream(client, 'FetchJWTBundles', withHeader());
    const jb = await jwtBundles.next();
    assert.deepEqual(Object.keys(jb.msg.bundles), [ready.trust_domain]);
    const jwks = JSON.parse(jb.msg.bundles[ready.trust_domain].toString());
    assert.ok(jwks.keys.length >= 1);
    for (const k of jwks.keys) assert.equal(k.use, 'jwt-svid');
    jwtBundles.call.cancel();

    // A minted JWT-SVID that the bundle verifies and the server validates.
    const minted = await unary(client, 'FetchJWTSVID', { audience: ['svc'], spiffe_id: '' }, withHeader());
    assert.ifError(minted.err);
    assert.equal(minted.resp.svids.length, 1);
    assert.equal(minted.resp.svids[0].spiffe_id, ready.spiffe_id);
    const claims = verifyJWT(minted.resp.svids[0].svid, jwks);
    assert.equal(claims.sub, ready.spiffe_id);
    const valid = await unary(client, 'ValidateJWTSVID', { audience: 'svc', svid: minted.resp.svids[0].svid },
                              withHeader());
    assert.ifError(valid.err);
    assert.equal(valid.resp.spiffe_id, ready.spiffe_id);
    // The well-known types come from protobuf.js's own copy, whose field names are camel-cased.
    assert.equal(valid.resp.claims.fields.sub.stringValue, ready.spiffe_id);
    assert.equal(valid.resp.claims.fields.aud.listValue.values[0].stringValue, 'svc');
    assert.equal(valid.resp.claims.fields.exp.numberValue, claims.exp);
    const wrong = await unary(client, 'ValidateJWTSVID', { audience: 'other', svid: minted.resp.svids[0].svid },
                              withHeader());
    assert.equal(wrong.err.code, grpc.status.INVALID_ARGUMENT);
    assert.equal(wrong.err.details, 'jwt: audience mismatch');
    const foreign = await unary(client, 'FetchJWTSVID',
                                { audience: ['svc'], spiffe_id: 'spiffe://example.test/session/dev/S2' }, withHeader());
    assert.equal(foreign.err.code, grpc.status.PERMISSION_DENIED);
    assert.equal(foreign.err.details, `this session holds ${ready.spiffe_id} alone`);

    // The WIT calls, and calls without the header.
    await expectStatus(openStream(client, 'FetchWITSVID', withHeader()), grpc.status.UNIMPLEMENTED,
                       'method FetchWITSVID not implemented');
    await expectStatus(openStream(client, 'FetchWITBundles', new grpc.Metadata()), grpc.status.UNIMPLEMENTED,
                       'method FetchWITBundles not implemented');
    await expectStatus(openStream(client, 'FetchX509SVID', new grpc.Metadata()), grpc.status.INVALID_ARGUMENT,
                       'security header missing from request');
    const bare = await unary(client, 'FetchJWTSVID', { audience: ['svc'] }, new grpc.Metadata());
    assert.equal(bare.err.code, grpc.status.INVALID_ARGUMENT);
    assert.equal(bare.err.details, 'security header missing from request');
  } finally {
    client.close();
    harness.child.stdin.end();
  }
  const { code, signal } = await harness.exited;
  assert.equal(code, 0, `harness exited with ${code} ${signal}`);
  console.log('node client: all checks passed');
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
