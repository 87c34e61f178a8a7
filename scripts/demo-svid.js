// The demonstration's command in a session: asks the session's Workload API socket ($SPIFFE_ENDPOINT_SOCKET)
// for its X.509-SVID with Node's @grpc/grpc-js and prints the SPIFFE ID and the certificate's expiry.
// Usage: node demo-svid.js PATH/TO/workload.proto
'use strict';

const crypto = require('node:crypto');
const path = require('node:path');

const modules = path.join(__dirname, '..', 'tests', 'peers', 'node_modules');
const grpc = require(path.join(modules, '@grpc', 'grpc-js'));
const loader = require(path.join(modules, '@grpc', 'proto-loader'));

const api = grpc.loadPackageDefinition(loader.loadSync(process.argv[2], { keepCase: true }));
const client = new api.SpiffeWorkloadAPI(process.env.SPIFFE_ENDPOINT_SOCKET, grpc.credentials.createInsecure());
const md = new grpc.Metadata();
md.add('workload.spiffe.io', 'true');
const call = client.FetchX509SVID({}, md, { deadline: new Date(Date.now() + 10000) });
call.on('data', (msg) => {
  const svid = msg.svids[0];
  // The leaf is the first certificate of the chain: its DER length is in its outer SEQUENCE header.
  const der = svid.x509_svid;
  const n = der[1] & 0x80 ? der[1] & 0x7f : 0;
  const len = n ? [...der.subarray(2, 2 + n)].reduce((a, b) => a * 256 + b, 0) : der[1];
  const leaf = new crypto.X509Certificate(der.subarray(0, 2 + n + len));
  console.log(`served through ${process.env.SPIFFE_ENDPOINT_SOCKET}:`);
  console.log(`  SPIFFE ID   ${svid.spiffe_id}`);
  console.log(`  expires     ${new Date(leaf.validTo).toISOString()}`);
  call.cancel();
  client.close();
});
call.on('error', (err) => {
  if (err.code === grpc.status.CANCELLED) return;
  console.error(`demo-svid: ${err.details || err}`);
  process.exit(1);
});
