#include "testutil/oidc_issuer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>

#include "devkit/process.h"
#include "json/json.h"
#include "testutil/testutil.h"

extern char** environ;

namespace mervok::testutil {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kStartLimit = std::chrono::seconds(20);
constexpr auto kStopLimit = std::chrono::seconds(10);
constexpr const char* kNode = "/usr/bin/node";

// This process's environment with `extra` ("NAME=VALUE") set over it.
std::vector<std::string> mergedEnv(const std::vector<std::string>& extra) {
  std::map<std::string, std::string> vars;
  auto put = [&](const std::string& entry) {
    const auto eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry;
  };
  for (char** e = environ; *e != nullptr; ++e) put(*e);
  for (const auto& e : extra) put(e);
  std::vector<std::string> out;
  for (auto& [name, entry] : vars) out.push_back(std::move(entry));
  return out;
}

// Starts `argv` with signals at their defaults; the file actions say where its streams go.
base::Result<pid_t> spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          posix_spawn_file_actions_t* fa) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0].c_str(), fa, &attr, args.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return base::Error::Errno("spawn " + argv[0], rc);
  return pid;
}

BrowserRun parseRun(const std::string& line) {
  BrowserRun run;
  auto v = json::Parse(line);
  if (!v || !v->is_object()) return run;
  (void)json::GetString(*v, "url", run.URL);
  (void)json::GetString(*v, "body", run.Body);
  (void)json::GetString(*v, "error", run.Error);
  int64_t status = 0;
  (void)json::GetInt(*v, "status", status);
  run.Status = static_cast<int>(status);
  return run;
}

}  // namespace

std::filesystem::path PeersDir() { return MERVOK_PEERS_DIR; }

base::Result<std::unique_ptr<OidcIssuer>> OidcIssuer::Start(std::filesystem::path dir, const CA& ca,
                                                             OidcIssuerOptions options) {
  std::unique_ptr<OidcIssuer> s(new OidcIssuer(std::move(dir), std::move(options)));
  CertTemplate tmpl;
  tmpl.CommonName = "test OIDC issuer";
  tmpl.IPs = {"127.0.0.1"};
  tmpl.EKU = EKU::kServerAuth;
  const tlsutil::Certificate cert = ca.Issue(tmpl);
  WriteCertsPEM(s->dir_ / "issuer-cert.pem", cert.Chain);
  WriteKeyPEM(s->dir_ / "issuer-key.pem", cert.Key.get());
  WriteCertsPEM(s->CAFile(), {ca.root()});
  if (auto r = s->launch(); !r) return r.error();
  return s;
}

OidcIssuer::~OidcIssuer() { (void)Stop(); }

base::Result<void> OidcIssuer::launch() {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return base::Error::Errno("pipe", errno);
  if (::pipe2(out, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(in[0]);
    ::close(in[1]);
    return base::Error::Errno("pipe", e);
  }
  const std::string log = (dir_ / "oidc-issuer.log").string();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  std::vector<std::string> argv = {kNode,
                                   (PeersDir() / "oidc_issuer.mjs").string(),
                                   "--cert",
                                   (dir_ / "issuer-cert.pem").string(),
                                   "--key",
                                   (dir_ / "issuer-key.pem").string(),
                                   "--client-id",
                                   options_.ClientID};
  for (const auto& c : options_.ExtraClients) {
    argv.push_back("--client");
    argv.push_back(c);
  }
  auto pid = spawn(argv, mergedEnv({}), &fa);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  if (!pid) {
    ::close(in[1]);
    ::close(out[0]);
    return pid.error();
  }
  pid_ = *pid;
  stdin_fd_ = in[1];
  pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));

  // The first line of its output is the issuer URL, printed once it listens.
  std::string line;
  const auto deadline = Clock::now() + kStartLimit;
  base::Result<void> result = base::Ok();
  while (line.find('\n') == std::string::npos) {
    pollfd fds[2] = {{out[0], POLLIN, 0}, {pidfd_, POLLIN, 0}};
    const int n = ::poll(fds, pidfd_ >= 0 ? 2 : 1, devkit::MillisecondsLeft(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      result = base::Error("oidc issuer printed no URL within 20s: " + Log());
      break;
    }
    if (fds[0].revents & (POLLIN | POLLHUP)) {
      char buf[512];
      const ssize_t got = ::read(out[0], buf, sizeof buf);
      if (got > 0) {
        line.append(buf, static_cast<std::size_t>(got));
        continue;
      }
    }
    if ((fds[0].revents & POLLHUP) || (pidfd_ >= 0 && (fds[1].revents & POLLIN))) {
      result = base::Error("oidc issuer exited at start: " + Log());
      break;
    }
  }
  ::close(out[0]);
  if (!result) {
    (void)Stop();
    return result;
  }
  issuer_ = line.substr(0, line.find('\n'));
  return base::Ok();
}

base::Result<void> OidcIssuer::Stop() {
  if (pid_ <= 0) return base::Ok();
  ::kill(pid_, SIGTERM);
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
  return devkit::EndChild(pid_, pidfd_, kStopLimit);
}

std::string OidcIssuer::Log() const { return ReadAll(dir_ / "oidc-issuer.log"); }

std::vector<std::string> OidcIssuer::BrowserEnv(const std::string& login) const {
  std::vector<std::string> env = {"MERVOK_BROWSER_CA=" + CAFile().string(),
                                  "MERVOK_BROWSER_LOG=" + BrowserLog().string()};
  if (!login.empty()) env.push_back("MERVOK_BROWSER_LOGIN=" + login);
  return env;
}

void OidcIssuer::ExportBrowserEnv(const std::string& login) const {
  for (const auto& e : BrowserEnv(login)) {
    const auto eq = e.find('=');
    ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
  }
  const std::string bin = (PeersDir() / "bin").string();
  const char* path = std::getenv("PATH");
  const std::string old = path != nullptr ? path : "";
  if (!old.starts_with(bin + ":")) ::setenv("PATH", (bin + (old.empty() ? "" : ":" + old)).c_str(), 1);
}

BrowserRun OidcIssuer::RunBrowser(const std::string& url, const std::vector<std::string>& extra_env) const {
  std::vector<std::string> extra = BrowserEnv();
  extra.insert(extra.end(), extra_env.begin(), extra_env.end());
  const std::size_t logged = ReadAll(BrowserLog()).size();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  const std::string log = (dir_ / "browser.stderr").string();
  posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  auto pid = spawn({(PeersDir() / "bin" / "xdg-open").string(), url}, mergedEnv(extra), &fa);
  posix_spawn_file_actions_destroy(&fa);
  BrowserRun run;
  if (!pid) {
    run.Error = pid.error().message();
    return run;
  }
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  const std::string all = ReadAll(BrowserLog());
  if (all.size() > logged) {
    run = parseRun(all.substr(logged));
  } else {
    run.Error = "the browser logged nothing: " + ReadAll(log);
  }
  run.ExitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

BrowserRun OidcIssuer::LastBrowserRun() const {
  const std::string all = ReadAll(BrowserLog());
  const auto end = all.find_last_not_of('\n');
  if (end == std::string::npos) return {};
  const auto nl = all.rfind('\n', end);
  const std::size_t start = nl == std::string::npos ? 0 : nl + 1;
  return parseRun(all.substr(start, end + 1 - start));
}

}  // namespace mervok::testutil
