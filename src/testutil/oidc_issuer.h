// testutil/oidc_issuer.h: the real OIDC issuer (npm's oidc-provider, run by tests/peers/oidc_issuer.mjs) on
// a loopback port with TLS, and the project's scripted browser (tests/peers/browser.mjs, installed as
// tests/peers/bin/xdg-open) that signs in on its pages.
//
// Start issues the issuer a server certificate for IP 127.0.0.1 from the given test CA, writes it with its key
// and the CA's root (ca.pem) into the directory, starts node on the launcher and returns once the issuer has
// printed its URL, which it does only when it listens. Its standard error goes to oidc-issuer.log there. The
// issuer registers the public native client `ClientID` (PKCE required, redirect http://127.0.0.1/callback on
// any port, the device flow on) and signs in any login name as the account of that name (sub NAME, email
// NAME@example.test, name NAME, all in the ID token). Stop ends it with SIGTERM and reaps it.
//
// The program's HTTP client trusts the issuer with the CA's pool as roots (httpclient TLSOptions::roots). The
// browser trusts ca.pem through MERVOK_BROWSER_CA; BrowserEnv gives the variables that point it there and
// at its log, and ExportBrowserEnv puts them, and tests/peers/bin first on PATH, into the process
// environment, so that a command starting "xdg-open" starts the scripted browser. RunBrowser starts it
// directly and waits for it.
//
// One object per issuer process; not thread-safe. The destructor stops a running issuer.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "testutil/ca.h"

namespace mervok::testutil {

// The folder with the test peers' scripts and their node_modules.
std::filesystem::path PeersDir();

struct OidcIssuerOptions {
  std::string ClientID = "mervok-cli";
  // More client records for oidc-provider, as JSON objects (for instance a confidential client of a stand-in).
  std::vector<std::string> ExtraClients;
};

// What the scripted browser saw last: the last page (outside the issuer: the program's callback page), or
// the error that ended its run.
struct BrowserRun {
  int ExitStatus = -1;  // the browser's exit status (0 when the last page answered below 400)
  std::string URL;      // the last page's URL
  int Status = 0;       // its HTTP status
  std::string Body;     // its body
  std::string Error;    // why the run failed, when it did
};

class OidcIssuer {
 public:
  // Fails when node exits or prints no URL within 20 seconds (the log is in the message).
  static base::Result<std::unique_ptr<OidcIssuer>> Start(std::filesystem::path dir, const CA& ca,
                                                         OidcIssuerOptions options = {});
  ~OidcIssuer();
  OidcIssuer(const OidcIssuer&) = delete;
  OidcIssuer& operator=(const OidcIssuer&) = delete;

  // "https://127.0.0.1:PORT", as discovery names it.
  const std::string& issuer() const { return issuer_; }
  const std::string& client_id() const { return options_.ClientID; }
  // The PEM file of the root the issuer's certificate chains to.
  std::filesystem::path CAFile() const { return dir_ / "ca.pem"; }
  // The file to which the browser appends one JSON line per run.
  std::filesystem::path BrowserLog() const { return dir_ / "browser.log"; }
  pid_t pid() const { return pid_; }

  // "MERVOK_BROWSER_CA=...", "MERVOK_BROWSER_LOG=...", and "MERVOK_BROWSER_LOGIN=LOGIN" when `login` is not empty.
  std::vector<std::string> BrowserEnv(const std::string& login = "") const;
  // Puts BrowserEnv(login) into the process environment and tests/peers/bin first on PATH. Call it before other
  // threads start (the environment is not thread-safe).
  void ExportBrowserEnv(const std::string& login = "") const;
  // Starts the scripted browser on `url` with BrowserEnv and `extra_env` ("NAME=VALUE") added to this
  // process's environment, waits for it and reads its last log line.
  BrowserRun RunBrowser(const std::string& url, const std::vector<std::string>& extra_env = {}) const;
  // The browser's last run, from its log (an empty record when it has not run).
  BrowserRun LastBrowserRun() const;

  // SIGTERM, then waits for the process to end (SIGKILL after 10 seconds). No-op when not running.
  base::Result<void> Stop();
  // What the issuer has written to its standard error so far.
  std::string Log() const;

 private:
  OidcIssuer(std::filesystem::path dir, OidcIssuerOptions options)
      : dir_(std::move(dir)), options_(std::move(options)) {}
  base::Result<void> launch();

  std::filesystem::path dir_;
  OidcIssuerOptions options_;
  std::string issuer_;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int stdin_fd_ = -1;  // the issuer ends when this closes, also when the test process dies
};

}  // namespace mervok::testutil
