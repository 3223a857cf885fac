// The verdicts of a batch check against a local fake web whose every host has
// one fixed behaviour: most answer 200, the rest 404, 500, 403 behind a
// challenge, reset, never answer, answer after 1 s, or redirect in a loop;
// one host in 20 fails its first request only. Runs the check with and
// without the confirmation pass and prints the wall time, the peak memory and
// the count of each verdict against what each host really is.
// The hosts are loopback addresses 127.1.x.y in a child process, so that the
// figures are the client's own.
//   verdict_bench [--count 10000] [--hosts 500] [--workers 500] [--timeout-ms 3000]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/session/uMainLogic.h"
#include "http/KivHttpClient.h"
#include "json/KivJson.h"
#include "workers/KivWorker.h"

namespace {

using Clock = std::chrono::steady_clock;
// Elapsed seconds since t0 on the steady clock.
double Seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Returns the kB value after AKey, which must include the colon, from /proc/self/status; 0 when
// the key is absent.
long StatusKb(const char* AKey) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(AKey);
  while (std::getline(f, line))
    if (line.compare(0, n, AKey) == 0) return std::atol(line.c_str() + n);
  return 0;
}

// kKindCount sizes the name table and the count rows.
enum TKind { kOk, kNotFound, kError, kWall, kReset, kSilent, kSlow, kLoop, kFlaky, kKindCount };
// Indexed by TKind, so its order must follow the enum.
const char* const kKindNames[kKindCount] = {"200",   "404",         "500",          "403 challenge", "reset",
                                            "silent", "after 1 s", "redirect loop", "fails once"};
// One host in 20 of each kind but 200 (eleven), 404 (two) and the flaky one.
const TKind kPattern[20] = {kOk, kOk, kOk,     kOk,    kOk,   kOk,    kOk,  kFlaky, kOk,      kOk,
                            kNotFound, kError, kWall, kReset, kSilent, kSlow, kLoop, kOk,  kOk, kNotFound};
// Host index modulo 20 into the pattern; for example host 27 → slot 7 → kFlaky.
TKind KindOf(int AHost) { return kPattern[AHost % 20]; }

// The verdict each kind should get. 500, reset, silent and loop are dead; the challenge is
// blocked; 200, 404, the slow host and the flaky host are alive.
TCheckVerdict Truth(TKind AKind) {
  switch (AKind) {
    case kError:
    case kReset:
    case kSilent:
    case kLoop:
      return cvDead;
    case kWall:
      return cvBlocked;
    default:
      return cvAlive;
  }
}

std::string HostAddress(int AHost) {
  return "127.1." + std::to_string(1 + AHost / 250) + "." + std::to_string(1 + AHost % 250);
}

// ---------------------------------------------------------------- the fake web

struct TConn {
  // Index into the listeners and into failedOnce.
  int Host;
  // Request bytes gathered until the blank line ends the head.
  std::string Head;
  // Set once the head has been handled; later input is drained and ignored until the peer closes.
  bool Answered = false;
  int64_t DueMs = -1;  // a slow answer's time
};

// Steady-clock milliseconds; only differences are used.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// One non-blocking send followed by a write shutdown; the socket itself is closed only when the
// peer closes, through the recv path.
void Answer(int AFd, const std::string& AText) {
  (void)!send(AFd, AText.data(), AText.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  shutdown(AFd, SHUT_WR);
}

// The fake web, in the child: one epoll loop over every listener and connection, with a sweep for
// due slow answers after each wait.
[[noreturn]] void RunWeb(const std::vector<int>& AListeners, int AReady) {
  // The child is killed when its parent dies.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  const int ep = epoll_create1(0);
  for (size_t h = 0; h < AListeners.size(); ++h) {
    epoll_event e{};
    e.events = EPOLLIN;
    // The top bit marks a listener and the low bits carry its host; connection fds are stored
    // without it.
    e.data.u64 = (uint64_t(1) << 63) | h;
    epoll_ctl(ep, EPOLL_CTL_ADD, AListeners[h], &e);
  }
  std::map<int, TConn> conns;
  std::vector<bool> failedOnce(AListeners.size(), false);
  // The ready byte goes out only after every listener is registered, so the parent's read returns
  // once the web can accept.
  if (write(AReady, "r", 1) != 1) _exit(2);
  close(AReady);
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
  epoll_event events[256];
  for (;;) {
    // The wait is the earliest slow answer's due time, capped at 1000 ms; for example one due in
    // 300 ms makes the wait 300.
    int64_t wait = 1000;
    const int64_t now = NowMs();
    for (auto& [fd, c] : conns)
      if (c.DueMs >= 0) wait = std::min<int64_t>(wait, std::max<int64_t>(c.DueMs - now, 0));
    const int n = epoll_wait(ep, events, 256, int(wait));
    for (int i = 0; i < n; ++i) {
      if (events[i].data.u64 >> 63) {
        const int host = int(events[i].data.u64 & 0xFFFFFF);
        // Accepts until the non-blocking listener has none left.
        for (;;) {
          const int fd = accept4(AListeners[size_t(host)], nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (fd < 0) break;
          epoll_event e{};
          e.events = EPOLLIN | EPOLLRDHUP;
          e.data.u64 = uint64_t(fd);
          epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e);
          conns[fd] = TConn{host, {}, false, -1};
        }
        continue;
      }
      const int fd = int(events[i].data.u64);
      auto it = conns.find(fd);
      if (it == conns.end()) continue;
      TConn& c = it->second;
      char buf[4096];
      // recv of 0 or an error means the peer closed or failed; the connection is closed and
      // forgotten.
      const ssize_t got = recv(fd, buf, sizeof buf, 0);
      if (got <= 0) {
        close(fd);
        conns.erase(it);
        continue;
      }
      if (c.Answered) continue;
      c.Head.append(buf, size_t(got));
      // Nothing is answered until the whole head has arrived.
      if (c.Head.find("\r\n\r\n") == std::string::npos) continue;
      c.Answered = true;
      switch (KindOf(c.Host)) {
        case kOk:
          Answer(fd, ok);
          break;
        case kNotFound:
          Answer(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
          break;
        case kError:
          Answer(fd, "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
          break;
        case kWall:
          Answer(fd, "HTTP/1.1 403 Forbidden\r\ncf-mitigated: challenge\r\nContent-Length: 0\r\n"
                     "Connection: close\r\n\r\n");
          break;
        case kLoop:
          Answer(fd, "HTTP/1.1 302 Found\r\nLocation: /loop\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
          break;
        case kSlow:
          // The answer is due in 1 s and is sent by the sweep after a later wait.
          c.DueMs = NowMs() + 1000;
          break;
        // Never answered; the connection stays open until the client gives up.
        case kSilent:
          break;
        case kFlaky:
          // Per host, not per source: with 20 sources on a flaky host, only the first request that
          // reaches it is reset.
          if (failedOnce[size_t(c.Host)]) {
            Answer(fd, ok);
            break;
          }
          failedOnce[size_t(c.Host)] = true;
          [[fallthrough]];
        case kReset: {
          // Lingering with zero time makes close reset the connection.
          linger l{1, 0};  // close sends RST
          setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
          close(fd);
          conns.erase(it);
          break;
        }
        case kKindCount:
          break;
      }
    }
    // Answers every slow connection whose time has come.
    const int64_t later = NowMs();
    for (auto& [fd, c] : conns)
      if (c.DueMs >= 0 && c.DueMs <= later) {
        c.DueMs = -1;
        Answer(fd, ok);
      }
  }
}

// ---------------------------------------------------------------- the check

struct TFigures {
  double Wall = 0;
  long PeakKb = 0;
  // The second index is the verdict value, as Print reads it back through cvAlive, cvDead,
  // cvBlocked and cvUnverifiable.
  int Counts[kKindCount][4] = {};
  int Wrong = 0;
};

// Source i goes to host i % AHosts, so 10 000 sources on 500 hosts give 20 per host; hostOf maps
// each outcome's position back to its host's kind.
TFigures Check(int ACount, int AHosts, int AWorkers, int ATimeoutMs, int APort, bool AConfirm) {
  TFigures f;
  TMainLogic logic;
  logic.SetCheckTimeout(ATimeoutMs);
  std::vector<int> hostOf(static_cast<size_t>(ACount));
  {
    JSONArray& data = logic.Sources().Data();
    for (int i = 0; i < ACount; ++i) {
      const int h = i % AHosts;
      hostOf[size_t(i)] = h;
      JSONObject* o = data.AddChildObject();
      o->SetString(u"bookSourceName", u"s" + IntToStr(i));
      o->SetString(u"bookSourceUrl",
                   FromUtf8("http://" + HostAddress(h) + ":" + std::to_string(APort) + "/s" + std::to_string(i)));
    }
  }
  // The listener's counts are updated under this lock.
  std::mutex lock;
  logic.CheckListeners().Add([&](const TCheckOutcome& AOutcome) {
    const TKind kind = KindOf(hostOf[size_t(AOutcome.Position)]);
    std::lock_guard<std::mutex> g(lock);
    ++f.Counts[kind][AOutcome.Verdict];
    if (AOutcome.Verdict != Truth(kind)) ++f.Wrong;
  });
  TRunOptions options;
  options.RemoveRepeat = false;
  options.CheckSources = true;
  options.ProbeCount = AWorkers;
  options.ConfirmDead = AConfirm;
  const auto t0 = Clock::now();
  logic.ExecuteRun(options);
  f.Wall = Seconds(t0);
  // VmHWM is the process's peak since it started, so the second run's figure also covers the
  // first.
  f.PeakKb = StatusKb("VmHWM:");
  return f;
}

void Print(const char* ATitle, const TFigures& AFigures) {
  std::printf("%s: %.2f s, peak resident memory %ld MB, wrong verdicts %d\n", ATitle, AFigures.Wall,
              AFigures.PeakKb / 1024, AFigures.Wrong);
  std::printf("  %-14s %7s %7s %7s %12s\n", "host", "alive", "dead", "blocked", "unverifiable");
  for (int k = 0; k < kKindCount; ++k)
    std::printf("  %-14s %7d %7d %7d %12d\n", kKindNames[k], AFigures.Counts[k][cvAlive], AFigures.Counts[k][cvDead],
                AFigures.Counts[k][cvBlocked], AFigures.Counts[k][cvUnverifiable]);
}

// Pid is the child serving the web; Port is shared by every host address.
struct TWeb {
  pid_t Pid = -1;
  int Port = 0;
};

// One listener per host, all on one port, served by a child process.
TWeb StartWeb(int AHosts) {
  // The first listener binds port 0 and gets a free port; every later host binds that same port on
  // its own address. After the fork the parent closes its copies of the listeners and waits for
  // the ready byte.
  TWeb web;
  std::vector<int> listeners;
  for (int h = 0; h < AHosts; ++h) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(web.Port));
    inet_pton(AF_INET, HostAddress(h).c_str(), &a.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1024) != 0) {
      std::perror(("listen on " + HostAddress(h)).c_str());
      std::exit(2);
    }
    if (web.Port == 0) {
      socklen_t len = sizeof a;
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
      web.Port = ntohs(a.sin_port);
    }
    listeners.push_back(fd);
  }
  int ready[2];
  if (pipe(ready) != 0) std::exit(2);
  web.Pid = fork();
  // RunWeb never returns, so the child stops here.
  if (web.Pid == 0) RunWeb(listeners, ready[1]);
  // The child now holds the only open copies of the listeners.
  for (int fd : listeners) close(fd);
  close(ready[1]);
  char r = 0;
  if (read(ready[0], &r, 1) != 1) std::exit(2);
  close(ready[0]);
  return web;
}

}  // namespace

// Flags are read in pairs; an unknown flag skips its value.
int main(int argc, char** argv) {
  int count = 10000, hosts = 500, workers = 500, timeoutMs = 3000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--count") count = std::atoi(argv[i + 1]);
    else if (a == "--hosts") hosts = std::atoi(argv[i + 1]);
    else if (a == "--workers") workers = std::atoi(argv[i + 1]);
    else if (a == "--timeout-ms") timeoutMs = std::atoi(argv[i + 1]);
  }
  // Raises the open-file limit to the hard maximum before StartWeb, so the forked webs inherit it
  // as well.
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  // Two fake webs, forked before any thread exists: each run meets flaky
  // hosts that have not failed yet.
  const TWeb first = StartWeb(hosts), second = StartWeb(hosts);
  // Proxy variables are cleared so the loopback requests go straight to the fake hosts.
  for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                        "ALL_PROXY", "NO_PROXY"})
    unsetenv(v);

  InitHttpClient();
  KivWorkerInit();
  std::printf("%d sources on %d hosts, %d probes at a time, time-out %d ms\n", count, hosts, workers, timeoutMs);
  // Each run uses its own web, so its flaky hosts have not yet failed.
  const TFigures without = Check(count, hosts, workers, timeoutMs, first.Port, false);
  Print("without the confirmation pass", without);
  const TFigures with = Check(count, hosts, workers, timeoutMs, second.Port, true);
  Print("with the confirmation pass", with);
  int flakyAlive = 0, flaky = 0;
  // Every flaky source counted under any of the four verdicts.
  for (int v = 0; v < 4; ++v) flaky += with.Counts[kFlaky][v];
  flakyAlive = with.Counts[kFlaky][cvAlive];
  // One time-out plus 10 % of the run without the pass; for example 3000 ms and a 20 s run give 3
  // + 2 = 5 s.
  const double allowance = timeoutMs / 1000.0 + 0.1 * without.Wall;
  std::printf("hosts that fail once: %d of %d sources alive (goal: all)\n", flakyAlive, flaky);
  std::printf("the pass adds %.2f s; allowed one time-out plus 10%% = %.2f s (goal met: %s); wrong verdicts %d "
              "(goal 0)\n",
              with.Wall - without.Wall, allowance, with.Wall - without.Wall <= allowance ? "yes" : "no", with.Wrong);
  KivWorkerFinal();
  // Kills and reaps both webs.
  kill(first.Pid, SIGKILL);
  kill(second.Pid, SIGKILL);
  waitpid(first.Pid, nullptr, 0);
  waitpid(second.Pid, nullptr, 0);
  return 0;
}
