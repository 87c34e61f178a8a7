// The network's OIDC issuer for tests: the real oidc-provider, on 127.0.0.1 at a free port.
//
//   node oidc_issuer.mjs [--cert FILE --key FILE] [--client-id ID] [--client JSON]...
//
// With --cert and --key (PEM; the certificate must name IP 127.0.0.1) it serves HTTPS, else plain HTTP.
// It registers the public native client ID (default "mervok-cli": no secret, PKCE required, redirect
// http://127.0.0.1/callback on any port, code, refresh and device grants) and any further client given as a
// JSON client record with --client (for instance a confidential client of an OpenBao stand-in). The device
// flow and the development sign-in and consent pages are on; any login name with any password signs in as
// the account of that name, with the claims sub = NAME, email = NAME@example.test, name = NAME. The ID token
// carries email and name.
//
// When it listens, it prints one line to standard output: the issuer URL (https://127.0.0.1:PORT). It runs
// until it gets SIGTERM or SIGINT, or its standard input closes.
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import process from 'node:process';

import Provider from 'oidc-provider';

function parseArgs(argv) {
  const opts = { clientId: 'mervok-cli', clients: [] };
  for (let i = 0; i < argv.length; i += 1) {
    const want = () => {
      if (i + 1 >= argv.length) throw new Error(`${argv[i]} needs a value`);
      i += 1;
      return argv[i];
    };
    switch (argv[i]) {
      case '--cert': opts.cert = want(); break;
      case '--key': opts.key = want(); break;
      case '--client-id': opts.clientId = want(); break;
      case '--client': opts.clients.push(JSON.parse(want())); break;
      default: throw new Error(`unknown argument ${argv[i]}`);
    }
  }
  if (!opts.cert !== !opts.key) throw new Error('--cert and --key go together');
  return opts;
}

// Standard output carries the issuer URL alone; the library's notices go to standard error with everything else.
console.log = console.error;
console.info = console.error;

const opts = parseArgs(process.argv.slice(2));
const tls = Boolean(opts.cert);
const server = tls
  ? https.createServer({ cert: fs.readFileSync(opts.cert), key: fs.readFileSync(opts.key) })
  : http.createServer();

server.listen(0, '127.0.0.1', () => {
  const { port } = server.address();
  const issuer = `${tls ? 'https' : 'http'}://127.0.0.1:${port}`;
  const provider = new Provider(issuer, {
    clients: [
      {
        client_id: opts.clientId,
        application_type: 'native',
        token_endpoint_auth_method: 'none',
        redirect_uris: ['http://127.0.0.1/callback'],
        response_types: ['code'],
        grant_types: ['authorization_code', 'refresh_token', 'urn:ietf:params:oauth:grant-type:device_code'],
      },
      ...opts.clients,
    ],
    pkce: { required: () => true },
    features: {
      devInteractions: { enabled: true },
      deviceFlow: { enabled: true },
    },
    conformIdTokenClaims: false,
    scopes: ['openid', 'profile', 'email', 'offline_access'],
    claims: { openid: ['sub'], profile: ['name'], email: ['email', 'email_verified'] },
    findAccount: async (ctx, sub) => ({
      accountId: sub,
      claims: async () => ({ sub, name: sub, email: `${sub}@example.test`, email_verified: true }),
    }),
    cookies: { keys: ['a test issuer key, never a secret'] },
  });
  provider.on('server_error', (ctx, err) => console.error('server_error', err));
  server.on('request', provider.callback());
  process.stdout.write(`${issuer}\n`);
});

const stop = () => process.exit(0);
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
process.stdin.on('end', stop);
process.stdin.resume();
