/*
 * Turns verdicts, reasons and deep-probe results into the fixed words that reports and logs show.
 * It also keeps two small registries: the listener list that check outcomes are published through,
 * and a map of each source's last check keyed by the source's address. Listener calls and list
 * changes share one mutex. TLastChecks has no lock of its own.
 */
#include "app/check/uCheckOutcome.h"

#include <algorithm>

// cvDead breaks out to the shared return below, so any value outside the three named cases also
// reads as "dead".
const char* VerdictName(TCheckVerdict AVerdict) {
  switch (AVerdict) {
    case cvAlive:
      return "alive";
    case cvBlocked:
      return "blocked";
    case cvUnverifiable:
      return "unverifiable";
    case cvDead:
      break;
  }
  return "dead";
}

// Same shape as VerdictName: cvDead, and any value not named in the switch, gets "失效".
const char16_t* VerdictCaption(TCheckVerdict AVerdict) {
  switch (AVerdict) {
    case cvAlive:
      return u"有效";
    case cvBlocked:
      return u"受阻";
    case cvUnverifiable:
      return u"无法校验";
    case cvDead:
      break;
  }
  return u"失效";
}

// crNone breaks to the empty return. Only crHttpStatus carries a number, e.g. Status 502 gives
// "http-502".
String ReasonName(const TCheckReason& AReason) {
  switch (AReason.Kind) {
    case crNone:
      break;
    case crOk:
      return u"ok";
    case crDns:
      return u"dns";
    case crRefused:
      return u"refused";
    case crReset:
      return u"reset";
    case crTimeout:
      return u"timeout";
    case crTlsHandshake:
      return u"tls-handshake";
    case crHttpStatus:
      return Format(u"http-%d", AReason.Status);
    case crRedirectLoop:
      return u"redirect-loop";
    case crTooManyRedirects:
      return u"too-many-redirects";
    case crError:
      return u"error";
    case crBotWall:
      return u"bot-wall";
    case crRateLimited:
      return u"rate-limited";
    case crNotHttp:
      return u"not-http";
    case crScript:
      return u"script";
    case crRedirectPrivate:
      return u"redirect-private";
    case crBadAddress:
      return u"bad-address";
    case crPrivateAddress:
      return u"private-address";
  }
  return String();
}

String ProbeResultName(const TProbeResult& AResult) {
  switch (AResult.Kind) {
    case prNotProbed:
      break;
    case prPass:
      return u"pass";
    case prFail:
      // A failed probe names its reason after a colon, e.g. a failed probe with reason crTimeout
      // gives "fail:timeout".
      return u"fail:" + ReasonName(AResult.Reason);
    case prScript:
      return u"script";
    case prNone:
      return u"none";
  }
  return String();
}

int TCheckListeners::Add(TCheckListener AListener) {
  std::lock_guard<std::mutex> lock(FLock);
  // Ids count up from 1 with each Add. The returned id is the only handle Remove accepts.
  FListeners.emplace_back(++FNextId, std::move(AListener));
  return FNextId;
}

void TCheckListeners::Remove(int AId) {
  std::lock_guard<std::mutex> lock(FLock);
  std::erase_if(FListeners, [AId](const auto& AEntry) { return AEntry.first == AId; });
}

void TCheckListeners::Publish(const TCheckOutcome& AOutcome) {
  std::lock_guard<std::mutex> lock(FLock);
  // Listeners run while the lock is held. A listener that called Add or Remove from here would
  // block on this same non-recursive std::mutex.
  for (const auto& entry : FListeners) entry.second(AOutcome);
}

void TLastChecks::Record(const void* ASource, const TCheckOutcome& AOutcome) {
  // operator[] creates the entry for a source seen for the first time. Earlier is reset so the
  // result counts as from the current run.
  TLastCheck& last = FBySource[ASource];
  last.Verdict = AOutcome.Verdict;
  last.Reason = AOutcome.Reason;
  last.ElapsedMs = AOutcome.ElapsedMs;
  last.Earlier = false;
}

void TLastChecks::MarkAllEarlier() {
  for (auto& entry : FBySource) entry.second.Earlier = true;
}

const TLastCheck* TLastChecks::Of(const void* ASource) const {
  auto it = FBySource.find(ASource);
  return it == FBySource.end() ? nullptr : &it->second;
}
