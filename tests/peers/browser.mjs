// A scripted browser for tests: it opens one URL and goes through an issuer's sign-in pages the way a person
// would, with plain HTTP(S) requests and a cookie jar. It follows redirects, fills and submits the first form of
// each page (login name and password on the login page, the confirmation on the consent and device pages),
// and stops at the first page outside the start URL's origin (the program's loopback callback) or at a page
// without a form (the device flow's "signed in" page, an error page). Installed as `xdg-open` (bin/xdg-open).
//
//   node browser.mjs URL
//
// Environment:
//   MERVOK_BROWSER_CA     PEM file of the roots that HTTPS servers must chain to (else the system's)
//   MERVOK_BROWSER_LOGIN  the login name to sign in with (default "alice"); any password is taken
//   MERVOK_BROWSER_ACTION "allow" (default) or "deny": abort at the first sign-in or consent page instead
//   MERVOK_BROWSER_LOG    a file to which one JSON line per run is appended: {"start", "url", "status", "body"}
//                         of the last page, or {"start", "error"} when the run failed
//
// Exit status: 0 when the last page answered below 400, else 1.
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import process from 'node:process';

const start = process.argv[2];
const login = process.env.MERVOK_BROWSER_LOGIN || 'alice';
const action = process.env.MERVOK_BROWSER_ACTION || 'allow';
const ca = process.env.MERVOK_BROWSER_CA ? fs.readFileSync(process.env.MERVOK_BROWSER_CA) : undefined;

function record(entry) {
  if (process.env.MERVOK_BROWSER_LOG) {
    fs.appendFileSync(process.env.MERVOK_BROWSER_LOG, `${JSON.stringify({ start, ...entry })}\n`);
  }
}

// Cookies by origin, each with its path; expired ones are dropped.
const jar = new Map();
function storeCookies(url, headers) {
  const list = headers['set-cookie'] || [];
  const cookies = jar.get(url.origin) || new Map();
  for (const line of list) {
    const [pair, ...attrs] = line.split(';').map((s) => s.trim());
    const eq = pair.indexOf('=');
    const name = pair.slice(0, eq);
    const value = pair.slice(eq + 1);
    let path = '/';
    let expired = false;
    for (const a of attrs) {
      const [k, v = ''] = a.split('=');
      const key = k.toLowerCase();
      if (key === 'path') path = v;
      if (key === 'max-age' && Number(v) <= 0) expired = true;
      if (key === 'expires' && Date.parse(v) <= Date.now()) expired = true;
    }
    const id = `${name};${path}`;
    if (expired) cookies.delete(id);
    else cookies.set(id, { name, value, path });
  }
  jar.set(url.origin, cookies);
}
function cookieHeader(url) {
  const cookies = jar.get(url.origin);
  if (!cookies) return undefined;
  const sent = [...cookies.values()].filter((c) => url.pathname.startsWith(c.path));
  return sent.length ? sent.map((c) => `${c.name}=${c.value}`).join('; ') : undefined;
}

function request(method, url, body) {
  return new Promise((resolve, reject) => {
    const headers = { Accept: 'text/html' };
    const cookie = cookieHeader(url);
    if (cookie) headers.Cookie = cookie;
    if (body !== undefined) {
      headers['Content-Type'] = 'application/x-www-form-urlencoded';
      headers['Content-Length'] = Buffer.byteLength(body);
    }
    const lib = url.protocol === 'https:' ? https : http;
    const req = lib.request(url, { method, headers, ca, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString() }));
    });
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

function unescapeHTML(s) {
  return s.replace(/&(#x[0-9a-f]+|#[0-9]+|amp|lt|gt|quot|apos);/gi, (m, e) => {
    const named = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'" };
    if (e[0] !== '#') return named[e.toLowerCase()];
    return String.fromCodePoint(e[1] === 'x' || e[1] === 'X' ? parseInt(e.slice(2), 16) : parseInt(e.slice(1), 10));
  });
}
function attributes(tag) {
  const out = {};
  for (const m of tag.matchAll(/([^\s=/>"']+)(?:\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s>]+)))?/g)) {
    out[m[1].toLowerCase()] = unescapeHTML(m[2] ?? m[3] ?? m[4] ?? '');
  }
  return out;
}
// The first form of a page: its action, method and named inputs.
function firstForm(html) {
  const m = html.match(/<form\b([^>]*)>([\s\S]*?)<\/form>/i);
  if (!m) return null;
  const form = attributes(m[1]);
  const inputs = [];
  for (const i of m[2].matchAll(/<input\b([^>]*)>/gi)) {
    const a = attributes(i[1]);
    if (a.name && a.type !== 'submit' && a.type !== 'button') inputs.push(a);
  }
  return { action: form.action, method: (form.method || 'get').toUpperCase(), inputs };
}

async function main() {
  const origin = new URL(start).origin;
  let url = new URL(start);
  let method = 'GET';
  let body;
  for (let step = 0; step < 40; step += 1) {
    const res = await request(method, url, body);
    storeCookies(url, res.headers);
    if (res.status >= 300 && res.status < 400 && res.headers.location) {
      url = new URL(res.headers.location, url);
      method = 'GET';
      body = undefined;
      continue;
    }
    const form = url.origin === origin ? firstForm(res.body) : null;
    if (!form) {
      record({ url: url.href, status: res.status, body: res.body });
      return res.status < 400 ? 0 : 1;
    }
    const values = new URLSearchParams();
    for (const input of form.inputs) {
      let { value = '' } = input;
      if (input.name === 'login') value = login;
      if (input.name === 'password') value = 'any password';
      values.append(input.name, value);
    }
    const isDeviceConfirm = values.has('confirm');
    const isInteraction = values.get('prompt') === 'login' || values.get('prompt') === 'consent';
    if (action === 'deny' && isDeviceConfirm) {
      values.append('abort', 'yes');
    } else if (action === 'deny' && isInteraction) {
      const abort = res.body.match(/href="([^"]*\/abort)"/);
      if (abort) {
        url = new URL(unescapeHTML(abort[1]), url);
        method = 'GET';
        body = undefined;
        continue;
      }
    }
    const target = new URL(form.action || url.href, url);
    if (form.method === 'POST') {
      url = target;
      method = 'POST';
      body = values.toString();
    } else {
      target.search = values.toString();
      url = target;
      method = 'GET';
      body = undefined;
    }
  }
  throw new Error('too many pages');
}

main().then((code) => process.exit(code), (err) => {
  record({ error: String(err && err.message ? err.message : err) });
  process.exit(1);
});
