// The check of one source: an HTTP GET of its site address decides; a logged
// check also probes the search address and every discover entry, a batch run
// with deep probes the search and the first explore entry. The batch
// policy (retries of answerless probes, a limit per host) lives here too.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "app/format3/uBookSource3.h"
#include "app/check/uCheckOutcome.h"
#include "app/format3/uSourceRequest.h"
#include "support/KivTypes.h"

class JSONObject;
class THttpClient;
class THttpHeaders;

// Which requests beside the site address a check probes.
enum TProbeSet : int { psSite = 0, psSearch = 1, psExplore = 2, psAll = 3 };

// Which requests beside the site address a target carries.
enum TTargetRequests : int {
  trNone = 0,    // the site address only
  trSent = 1,    // as the reader app sends them, format 2 converted (a batch run's deep probes)
  trLogged = 2,  // the logged test's: format 3 as sent, format 2's addresses as written
};

// One request a probe step sends beside the site address.
struct TProbeRequest {
  String Name;  // as the log names it: "搜索地址", "发现", "发现列表项【玄幻】"
  TSourceRequest Request;
  String Quoted;           // the address a failure line quotes
  bool Heading = false;    // an explore caption: nothing to probe
  bool Malformed = false;  // a format-2 discover entry that is no "name::address"
};

class TRequestMembers;

// What the check reads of a source. Copy runs under the collection's lock
// and only copies; BuildRequests, outside it, makes the requests.
struct TCheckTarget {
  String BookSourceName, BookSourceUrl, HttpUserAgent, RuleSearchUrl, RuleFindUrl;
  TSourceFormat Format = sfBare;
  // Format 3: the site probe sends the source's `header` (when it has one).
  bool HasHeader = false, HeaderScript = false;
  THeaderList Headers;
  TTargetRequests Requests = trNone;
  // Built by BuildRequests.
  TProbeRequest Search;
  std::vector<TProbeRequest> Explore;

  static TCheckTarget Copy(const JSONObject* AItem, TTargetRequests ARequests = trNone);
  void BuildRequests();
  bool HasRequests() const { return FBuilt; }
  // Copy and BuildRequests at once: for a source no other thread writes.
  static TCheckTarget Of(const JSONObject* AItem, TTargetRequests ARequests = trNone);

 private:
  std::shared_ptr<const TRequestMembers> FMembers;  // copied for BuildRequests
  bool FBuilt = false;
};

struct TCheckPolicy {
  int32_t TimeoutMs = 30000;  // connect and receive, per probe
  // A probe that got no HTTP answer at all is tried again up to Retries
  // times after RetryPauseMs. At most PerHost probes run against one host at
  // a time (0: no limit). The desktop keeps the defaults: no retry, no limit.
  int32_t Retries = 0;
  int32_t RetryPauseMs = 500;
  int32_t PerHost = 0;
};

// At most a given number of probes against one host at a time.
class THostGate {
 public:
  void SetLimit(int32_t ALimit) { FLimit = ALimit; }
  // Waits for the host's turn; false when AStopping says to give up first.
  bool Enter(const String& AHost, const std::function<bool()>& AStopping);
  void Leave(const String& AHost);
  // The host of an address, as the gate counts it.
  static String HostOf(const String& AUrl);
  // Host and port: what one connection reaches.
  static String OriginOf(const String& AUrl);

 private:
  int32_t FLimit = 0;  // 0: no limit
  std::mutex FLock;
  std::condition_variable FFree;
  std::unordered_map<String, int> FProbes;
};

class TSourceChecker {
 public:
  // The logged test: the site probe, then (when the site answers and a log
  // is kept) the search and explore probes of every entry; AOutLog (may be
  // null) receives the log lines ending with the time, AOutcome (may be
  // null) what the site probe found. With ARaiseErr a failed site probe
  // raises its text. ATarget is built with trLogged.
  static bool Check(const TCheckTarget& ATarget, THttpClient& AHttp, THttpHeaders& AHeader, bool ARaiseErr,
                    std::vector<String>* AOutLog, TCheckOutcome* AOutcome);
  // With a client of its own (PrepareLoggedClient when logging, else 30 s);
  // the log ends with the conclusion line.
  static bool CheckSource(const JSONObject* AItem, bool ARaiseErr, std::vector<String>* AOutLog);
  // "结论: 失效 (timeout)": the class and the reason (and a note) of an outcome.
  static String ConclusionLine(const TCheckOutcome& AOutcome);

  // The probe steps, shared by the logged test and the batch run; only the
  // logged test passes a log.
  // The site address with the source's headers, in a fresh cookie jar.
  static bool ProbeSite(const TCheckTarget& ATarget, THttpClient& AHttp, THttpHeaders& AHeader, bool ARaiseErr,
                        std::vector<String>* AOutLog, TCheckOutcome* AOutcome);
  static TProbeResult ProbeSearch(const TCheckTarget& ATarget, THttpClient& AHttp, std::vector<String>* AOutLog);
  // The first explore entry that is no heading (as the reader app's own
  // check), or with AEveryEntry each of them; the result is the first's.
  static TProbeResult ProbeExplore(const TCheckTarget& ATarget, THttpClient& AHttp, std::vector<String>* AOutLog,
                                   bool AEveryEntry);
  // One request: a 2xx answer passes; the request's own "retry" gives more
  // attempts while it does not.
  static TProbeResult ProbeRequest(const TProbeRequest& ARequest, THttpClient& AHttp, std::vector<String>* AOutLog);

  // One probe of the site address for a batch run: the outcome's verdict,
  // reason and texts are replaced, its attempts counted on.
  static bool ProbeOnce(const TCheckTarget& ATarget, THttpClient& AHttp, THttpHeaders& AHeader,
                        TCheckOutcome& AOutcome);
  // The deep probes AProbes asks for, into the outcome's Search and Explore
  // (a target built with trSent).
  static void ProbeDeep(const TCheckTarget& ATarget, TProbeSet AProbes, THttpClient& AHttp, TCheckOutcome& AOutcome);

  // The one setup of a check's client: the time-outs; only the status is
  // read; any certificate is taken; redirects to private addresses are not
  // followed.
  static void PrepareClient(THttpClient& AHttp, int32_t AConnectMs, int32_t AReceiveMs);
  // The logged test's: 6 s to connect, 30 s to receive.
  static void PrepareLoggedClient(THttpClient& AHttp);
  // The policy's time-out for both.
  void PrepareClient(THttpClient& AHttp) const;

  void SetPolicy(const TCheckPolicy& APolicy);
  const TCheckPolicy& Policy() const { return FPolicy; }
  // A check of the batch run under the policy. AStopping tells a wait for a
  // busy host to give up: the outcome is then Skipped.
  bool CheckWithPolicy(const TCheckTarget& ATarget, THttpClient& AHttp, THttpHeaders& AHeader,
                       TCheckOutcome& AOutcome, const std::function<bool()>& AStopping);

 private:
  TCheckPolicy FPolicy;
  THostGate FHosts;
};
