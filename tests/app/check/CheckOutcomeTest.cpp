// What one check found, and the listeners it is published to.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/check/uCheckOutcome.h"

namespace {

// Reports and the history keep the words they wrote before the reasons
// became values: every kind, with the status beside an HTTP one.
TEST(CheckOutcome, ReasonAndProbeNames) {
  const std::pair<TCheckReason, const char16_t*> reasons[] = {
      {crNone, u""},
      {crOk, u"ok"},
      {crDns, u"dns"},
      {crRefused, u"refused"},
      {crReset, u"reset"},
      {crTimeout, u"timeout"},
      {crTlsHandshake, u"tls-handshake"},
      {TCheckReason(crHttpStatus, 404), u"http-404"},
      {TCheckReason(crHttpStatus, 500), u"http-500"},
      {crRedirectLoop, u"redirect-loop"},
      {crTooManyRedirects, u"too-many-redirects"},
      {crError, u"error"},
      {crBotWall, u"bot-wall"},
      {crRateLimited, u"rate-limited"},
      {crNotHttp, u"not-http"},
      {crScript, u"script"},
      {crRedirectPrivate, u"redirect-private"},
      {crBadAddress, u"bad-address"},
      {crPrivateAddress, u"private-address"},
  };
  for (const auto& [reason, name] : reasons) EXPECT_EQ(ReasonName(reason), name) << int(reason.Kind);
  // Two HTTP reasons differ by their status only.
  EXPECT_NE(TCheckReason(crHttpStatus, 404), TCheckReason(crHttpStatus, 500));

  const std::pair<TProbeResult, const char16_t*> probes[] = {
      {TProbeResult(), u""},
      {prPass, u"pass"},
      {TProbeResult(prFail, crTimeout), u"fail:timeout"},
      {TProbeResult(prFail, TCheckReason(crHttpStatus, 400)), u"fail:http-400"},
      {prScript, u"script"},
      {prNone, u"none"},
  };
  for (const auto& [result, name] : probes) EXPECT_EQ(ProbeResultName(result), name) << int(result.Kind);
}

// A view keeps each source's last verdict, reason and time until it is forgotten.
TEST(CheckOutcome, LastChecksByIdentity) {
  TLastChecks last;
  int a = 0, b = 0;
  TCheckOutcome o;
  o.Verdict = cvBlocked;
  o.Reason = crRateLimited;
  o.ElapsedMs = 7;
  last.Record(&a, o);
  ASSERT_NE(last.Of(&a), nullptr);
  EXPECT_EQ(ReasonName(last.Of(&a)->Reason), u"rate-limited");
  EXPECT_EQ(last.Of(&a)->ElapsedMs, 7);
  EXPECT_EQ(last.Of(&b), nullptr);
  last.Forget(&a);
  EXPECT_EQ(last.Of(&a), nullptr);
  EXPECT_EQ(last.Count(), 0u);
}

// Remove waits for a call in progress: once it returns, the listener is
// neither running nor called again (its captures may go).
TEST(CheckListeners, RemoveWaitsForACallInProgress) {
  TCheckListeners listeners;
  std::atomic<bool> inside{false}, entered{false}, removed{false}, calledAfter{false};
  const int id = listeners.Add([&](const TCheckOutcome&) {
    if (removed) calledAfter = true;
    inside = true;
    entered = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    inside = false;
  });
  std::thread publisher([&] {
    for (int i = 0; i < 20; ++i) listeners.Publish(TCheckOutcome());
  });
  while (!entered) std::this_thread::yield();
  listeners.Remove(id);
  removed = true;
  EXPECT_FALSE(inside);
  publisher.join();
  EXPECT_FALSE(calledAfter);
}

}  // namespace
