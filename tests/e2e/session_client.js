// Run inside `mervok run`: a Workload API client that is not ours (@grpc/grpc-js with @grpc/proto-loader
// loading the .proto) on the session's socket from SPIFFE_ENDPOINT_SOCKET. It prints one JSON line of what it
// saw, for the test to judge: the SVIDs served, whether the key is the leaf's and the leaf chains to the
// bundle, the bundles, a minted JWT-SVID and its validation, the refusals, the socket's modes and, with
// --renewal, whether the open stream brought a renewed SVID.
// Usage: node session_client.js PROTO [--renewal]
'use strict';

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

const modules = path.join(__dirname, '..', 'peers', 'node_modules');
const grpc = require(path.join(modules, '@grpc', 'grpc-js'));
const loader = require(path.join(modules, '@grpc', 'proto-loader'));

const [protoFile, ...flags] = process.argv.slice(2);
const endpoint = process.env.SPIFFE_ENDPOINT_SOCKET;
const limitMs = 60000;

const header = () => {
  const md = new grpc.Metadata();
  md.add('workload.spiffe.io', 'true');
  return md;
};
const opts = () => ({ deadline: new Date(Date.now() + limitMs) });
const statusOf = (err) => (err ? { code: err.code, details: err.details } : { code: 0 });

// Resolves with the first message of a stream (or its failure); `more` then gives the next ones.
function stream(client, method, md) {
  const call = client[method]({}, md, opts());
  const pending = [];
  const got = [];
  const deliver = (item) => {
    const waiter = pending.shift();
    if (waiter) waiter(item);
    else got.push(item);
  };
  call.on('data', (msg) => deliver({ msg }));
  call.on('error', (err) => deliver({ err }));
  const more = () => new Promise((resolve) => (got.length ? resolve(got.shift()) : pending.push(resolve)));
  return { call, more };
}

const unary = (client, method, req, md) =>
  new Promise((resolve) => client[method](req, md, opts(), (err, resp) => resolve({ err, resp })));

// The DER certificates one after another in `buf`, by their outer lengths.
function certificates(buf) {
  const certs = [];
  for (let at = 0; at < buf.length;) {
    const first = buf[at + 1];
    const lenBytes = first & 0x80 ? first & 0x7f : 0;
    const len = lenBytes ? buf.subarray(at + 2, at + 2 + lenBytes).reduce((n, b) => n * 256 + b, 0) : first;
    const end = at + 2 + lenBytes + len;
    certs.push(new crypto.X509Certificate(buf.subarray(at, end)));
    at = end;
  }
  return certs;
}

// Whether each certificate is signed by the next and the last by one of the roots.
function chains(certs, roots) {
  for (let i = 0; i + 1 < certs.length; i++) if (!certs[i].verify(certs[i + 1].publicKey)) return false;
  return roots.some((r) => certs[certs.length - 1].verify(r.publicKey));
}

function jwtVerifies(token, jwks) {
  const [h, c, s] = token.split('.');
  const kid = JSON.parse(Buffer.from(h, 'base64url')).kid;
  const { use: _use, kid: _kid, ...jwk } = jwks.keys.find((k) => k.kid === kid) || {};
  const key = crypto.createPublicKey({ key: jwk, format: 'jwk' });
  const signed = Buffer.from(`${h}.${c}`);
  return {
    ok: crypto.verify('sha256', signed, { key, dsaEncoding: 'ieee-p1363' }, Buffer.from(s, 'base64url')),
    sub: JSON.parse(Buffer.from(c, 'base64url')).sub,
  };
}

async function main() {
  const api = grpc.loadPackageDefinition(loader.loadSync(protoFile, { keepCase: true, defaults: true }));
  const socket = endpoint.replace(/^unix:\/\//, '');
  const client = new api.SpiffeWorkloadAPI(endpoint, grpc.credentials.createInsecure());
  const seen = {
    env_id: process.env.MERVOK_SPIFFE_ID,
    session_id: process.env.MERVOK_SESSION_ID,
    socket_mode: (fs.statSync(socket).mode & 0o777).toString(8),
    dir_mode: (fs.statSync(path.dirname(socket)).mode & 0o777).toString(8),
  };

  const svids = stream(client, 'FetchX509SVID', header());
  const first = await svids.more();
  if (first.err) throw first.err;
  const svid = first.msg.svids[0];
  const roots = certificates(svid.bundle);
  const chain = certificates(svid.x509_svid);
  const key = crypto.createPrivateKey({ key: svid.x509_svid_key, format: 'der', type: 'pkcs8' });
  Object.assign(seen, {
    svids: first.msg.svids.map((s) => s.spiffe_id),
    san: chain[0].subjectAltName,
    key_is_leafs: chain[0].checkPrivateKey(key),
    chains_to_bundle: chains(chain, roots),
    not_after: chain[0].validTo,
  });

  const x509Bundles = stream(client, 'FetchX509Bundles', header());
  const xb = await x509Bundles.more();
  seen.x509_bundles = xb.err ? statusOf(xb.err) : Object.keys(xb.msg.bundles);
  x509Bundles.call.cancel();
  const jwtBundles = stream(client, 'FetchJWTBundles', header());
  const jb = await jwtBundles.more();
  jwtBundles.call.cancel();
  const domain = Object.keys(jb.msg.bundles)[0];
  const jwks = JSON.parse(jb.msg.bundles[domain].toString());
  seen.jwt_bundle = { domains: Object.keys(jb.msg.bundles), uses: [...new Set(jwks.keys.map((k) => k.use))] };

  const minted = await unary(client, 'FetchJWTSVID', { audience: ['e2e'] }, header());
  if (minted.err) throw minted.err;
  const token = minted.resp.svids[0].svid;
  seen.jwt = { svids: minted.resp.svids.map((s) => s.spiffe_id), ...jwtVerifies(token, jwks) };
  const valid = await unary(client, 'ValidateJWTSVID', { audience: 'e2e', svid: token }, header());
  seen.validated = valid.err ? statusOf(valid.err) : valid.resp.spiffe_id;

  const foreign = await unary(client, 'FetchJWTSVID', { audience: ['e2e'], spiffe_id: process.env.OTHER_ID || '' },
                              header());
  seen.foreign = statusOf(foreign.err);
  seen.wit = statusOf((await stream(client, 'FetchWITSVID', header()).more()).err);
  seen.bare = statusOf((await unary(client, 'FetchJWTSVID', { audience: ['e2e'] }, new grpc.Metadata())).err);

  if (flags.includes('--renewal')) {
    const next = await svids.more();
    const renewed = next.msg ? certificates(next.msg.svids[0].x509_svid)[0] : null;
    seen.renewal = next.err ? statusOf(next.err) : {
      svids: next.msg.svids.map((s) => s.spiffe_id),
      new_leaf: renewed.serialNumber !== chain[0].serialNumber,
      key_is_leafs: renewed.checkPrivateKey(crypto.createPrivateKey({
        key: next.msg.svids[0].x509_svid_key, format: 'der', type: 'pkcs8' })),
    };
  }
  svids.call.cancel();
  client.close();
  process.stdout.write(JSON.stringify(seen) + '\n');
}

main().catch((err) => {
  process.stderr.write(`session client: ${err.stack || err}\n`);
  process.exit(1);
});
