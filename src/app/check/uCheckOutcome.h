// What the check of one source found, as a value, and the list of listeners
// it is published to (the desktop, the batch program and tests at once).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "support/KivTypes.h"

// What a check found: a live site, a dead one, one that refuses probes
// without browser state (the reader app gets through), or an address no
// probe can decide. Only dead sources get the group "失效".
enum TCheckVerdict : int { cvDead = 0, cvAlive = 1, cvBlocked = 2, cvUnverifiable = 3 };

// "alive", "dead", "blocked", "unverifiable" (reports).
const char* VerdictName(TCheckVerdict AVerdict);
// "有效", "失效", "受阻", "无法校验" (the log).
const char16_t* VerdictCaption(TCheckVerdict AVerdict);

// Why a check found what it found. crNone: not classified (a source that
// was no object, a skipped one).
enum TCheckReasonKind : int {
  crNone = 0,
  crOk,
  // No answer, or one that says the site is gone.
  crDns,
  crRefused,
  crReset,
  crTimeout,
  crTlsHandshake,
  crHttpStatus,  // any other status: the status goes beside the kind
  crRedirectLoop,
  crTooManyRedirects,
  crError,
  // The site answers, but not to a bare probe.
  crBotWall,
  crRateLimited,
  // No probe can decide.
  crNotHttp,
  crScript,
  crRedirectPrivate,
  crBadAddress,      // no request can go there: a bad port, no host, a redirect to a scheme not http(s)
  crPrivateAddress,  // this machine or its networks, not allowed
};

struct TCheckReason {
  TCheckReasonKind Kind = crNone;
  int32_t Status = 0;  // crHttpStatus only

  TCheckReason() = default;
  TCheckReason(TCheckReasonKind AKind, int32_t AStatus = 0) : Kind(AKind), Status(AKind == crHttpStatus ? AStatus : 0) {}
  bool operator==(const TCheckReason&) const = default;
};

// The short stable word reports, the log and the history show: "ok", "dns",
// "refused", "reset", "timeout", "tls-handshake", "http-<status>",
// "redirect-loop", "too-many-redirects", "error", "bot-wall", "rate-limited",
// "not-http", "script", "redirect-private", "bad-address", "private-address";
// "" for crNone.
String ReasonName(const TCheckReason& AReason);

// A deep probe's result: prNotProbed when it was not asked for.
enum TProbeResultKind : int {
  prNotProbed = 0,
  prPass,    // a 2xx answer
  prFail,    // with the reason
  prScript,  // needs a script engine or a browser
  prNone,    // no request to send
};

struct TProbeResult {
  TProbeResultKind Kind = prNotProbed;
  TCheckReason Reason;  // prFail only

  TProbeResult() = default;
  TProbeResult(TProbeResultKind AKind, TCheckReason AReason = {}) : Kind(AKind), Reason(AKind == prFail ? AReason : TCheckReason()) {}
  bool operator==(const TProbeResult&) const = default;
};

// "pass", "fail:<reason name>", "script", "none"; "" when not probed.
String ProbeResultName(const TProbeResult& AResult);

struct TCheckOutcome {
  int32_t Position = -1;  // index of the source in the collection when it was checked
  String BookSourceName, BookSourceUrl;
  TCheckVerdict Verdict = cvDead;
  TCheckReason Reason;  // shown by ReasonName
  bool Confirmed = false;  // dead after a second probe in the confirmation pass
  String Note;             // e.g. "tls-untrusted": the site's certificate is not trusted
  int32_t Status = 0;      // 0 when no answer came
  String FailText;         // empty when alive
  bool Requested = false;  // a request went out (the address was an http(s) one)
  int32_t Attempts = 0;    // probes of the site address, both passes
  int64_t ElapsedMs = 0;   // the whole check of this source, retries included
  bool Skipped = false;    // a stop came while it waited for its host: not checked, not marked
  // Deep probes (when asked for). They never decide the mark.
  TProbeResult Search, Explore;

  bool Alive() const { return Verdict == cvAlive; }
};

using TCheckListener = std::function<void(const TCheckOutcome& AOutcome)>;

// Listeners are called on the check jobs' threads, one call at a time.
// Remove waits for a call in progress, so a listener removed is never called
// again; a listener must not add or remove listeners itself.
class TCheckListeners {
 public:
  int Add(TCheckListener AListener);
  void Remove(int AId);
  void Publish(const TCheckOutcome& AOutcome);

 private:
  std::mutex FLock;
  int FNextId = 0;
  std::vector<std::pair<int, TCheckListener>> FListeners;
};

// What a view shows of a source's last check in this session.
struct TLastCheck {
  TCheckVerdict Verdict = cvDead;
  TCheckReason Reason;
  int64_t ElapsedMs = 0;
  // From a run before the last one (a stopped run did not reach the source).
  bool Earlier = false;
};

// The last check of each source, by identity (main thread). A source that
// leaves must be forgotten: its address may be reused by a new one.
class TLastChecks {
 public:
  void Record(const void* ASource, const TCheckOutcome& AOutcome);
  const TLastCheck* Of(const void* ASource) const;
  void Forget(const void* ASource) { FBySource.erase(ASource); }
  // A new run starts: what is known so far is from an earlier one.
  void MarkAllEarlier();
  size_t Count() const { return FBySource.size(); }

 private:
  std::unordered_map<const void*, TLastCheck> FBySource;
};
