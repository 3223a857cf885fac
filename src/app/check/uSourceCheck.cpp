/*
 * Probes one book source over HTTP and classifies what came back into a verdict and a reason.
 * TCheckTarget copies a source's fields, and when requests are wanted its request members, so the
 * network work needs no access to the collection. BuildRequests later turns that copy into search
 * and explore requests. TSourceChecker::Check serves the logged single test. CheckWithPolicy
 * serves the batch: it takes a per-host slot from THostGate, retries only probes that got no
 * answer, and times the whole check.
 */
#include "app/check/uSourceCheck.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "app/sources/uBookSourceBean.h"
#include "http/KivHttpClient.h"
#include "http/KivURI.h"
#include "json/KivJson.h"
#include "workers/KivWorker.h"

namespace {

bool IsAcceptableUrl(const String& AUrl) {
  if (AUrl.empty() || AUrl == u"-") return false;
  return StartWith(LowerCaseAscii(AUrl).c_str(), u"http", false);
}

// ProbeOnce and ProbeDeep pass a null log, and their lines are dropped here.
void AddLog(std::vector<String>* AOutLog, String ALine) {
  if (AOutLog) AOutLog->push_back(std::move(ALine));
}

// Discover entries lose every CR, LF and the two characters "\n" / "\N".
String CleanFindEntry(const String& AEntry) {
  String out;
  out.reserve(AEntry.size());
  for (size_t i = 0; i < AEntry.size(); ++i) {
    const char16_t c = AEntry[i];
    if (c == u'\r' || c == u'\n') continue;
    // A backslash followed by n or N is dropped together with that letter. A backslash at the very
    // end is kept.
    if (c == u'\\' && i + 1 < AEntry.size() && (AEntry[i + 1] == u'n' || AEntry[i + 1] == u'N')) {
      ++i;
      continue;
    }
    out.push_back(c);
  }
  return Trim(out);
}

// Entries are separated by "&&", or by line ends where a text has none.
std::vector<String> SplitFindEntries(const String& AText) {
  std::vector<String> entries;
  size_t p = 0;
  while (p < AText.size()) {
    // "&&" is looked for first from p, even when a line end comes earlier. Only when no "&&"
    // remains does the split fall back to LF, e.g. "A::u&&B::v" gives two entries.
    size_t s = AText.find(u"&&", p);
    size_t skip = 2;
    if (s == String::npos) {
      s = AText.find(u'\n', p);
      skip = 1;
    }
    if (s != String::npos) {
      entries.push_back(AText.substr(p, s - p));
      p = s + skip;
    } else {
      // The last piece is trimmed here. Earlier pieces keep their spaces until CleanFindEntry
      // trims them.
      entries.push_back(Trim(AText.substr(p)));
      p = AText.size();
    }
  }
  return entries;
}

// APrefix must already be lower case, since only the text side is lower-cased.
bool StartsWithIgnoreCase(const String& AText, StringView APrefix) {
  return AText.size() >= APrefix.size() && LowerCaseAscii(AText.substr(0, APrefix.size())) == APrefix;
}

// An address no probe can decide: empty, "-", a script, not http(s).
void ClassifyUnprobed(const String& AUrl, TCheckOutcome& AOutcome) {
  AOutcome.Verdict = cvUnverifiable;
  // "@js:" or "<js>" in any case gives crScript. Anything else that reaches here, such as an empty
  // address, "-" or ftp, gives crNotHttp.
  AOutcome.Reason = StartsWithIgnoreCase(AUrl, u"@js:") || StartsWithIgnoreCase(AUrl, u"<js>") ? crScript : crNotHttp;
}

// An anti-bot wall answers 403/503 with a challenge: the reader app's web
// view gets through, a bare probe does not.
bool IsBotWall(int32_t AStatus, THttpResponse* AResponse) {
  // Only 403 and 503 can be a wall, and only with a response whose headers can be read. A plain
  // 403 from another server falls through to dead in ClassifyAnswer.
  if ((AStatus != 403 && AStatus != 503) || !AResponse) return false;
  if (LowerCaseAscii(Trim(AResponse->GetHeaderValue(u"cf-mitigated"))) == u"challenge") return true;
  const String server = LowerCaseAscii(AResponse->GetHeaderValue(u"Server"));
  return server.find(u"cloudflare") != String::npos || server.find(u"ddos-guard") != String::npos;
}

void ClassifyAnswer(int32_t AStatus, bool AAlive, THttpResponse* AResponse, TCheckOutcome& AOutcome) {
  // Order matters: a living answer wins, then 429, then the wall. Any other status is dead with
  // its number kept, e.g. 500 gives http-500.
  if (AAlive) {
    AOutcome.Verdict = cvAlive;
    AOutcome.Reason = crOk;
  } else if (AStatus == 429) {
    AOutcome.Verdict = cvBlocked;
    AOutcome.Reason = crRateLimited;
  } else if (IsBotWall(AStatus, AResponse)) {
    AOutcome.Verdict = cvBlocked;
    AOutcome.Reason = crBotWall;
  } else {
    AOutcome.Verdict = cvDead;
    AOutcome.Reason = TCheckReason(crHttpStatus, AStatus);
  }
}

void ClassifyFailure(const Exception& AError, bool ALooped, TCheckOutcome& AOutcome) {
  AOutcome.Verdict = cvDead;
  // Only EHTTPException carries a cause. Any other exception ends as dead with crError.
  const auto* http = dynamic_cast<const EHTTPException*>(&AError);
  switch (http ? http->Cause() : THttpFailureCause::Other) {
    case THttpFailureCause::Dns:
      AOutcome.Reason = crDns;
      return;
    case THttpFailureCause::Refused:
      AOutcome.Reason = crRefused;
      return;
    case THttpFailureCause::Reset:
      AOutcome.Reason = crReset;
      return;
    case THttpFailureCause::Timeout:
      AOutcome.Reason = crTimeout;
      return;
    case THttpFailureCause::TlsHandshake:
      AOutcome.Reason = crTlsHandshake;
      return;
    case THttpFailureCause::TooManyRedirects:
      // The redirect watch separates a loop (an address seen twice) from a plain long chain.
      AOutcome.Reason = ALooped ? crRedirectLoop : crTooManyRedirects;
      return;
    // These three causes are not dead, because no probe could decide them: the verdict becomes
    // unverifiable.
    case THttpFailureCause::UnsupportedProtocol:
      AOutcome.Verdict = cvUnverifiable;
      AOutcome.Reason = crNotHttp;
      return;
    case THttpFailureCause::BadAddress:
      AOutcome.Verdict = cvUnverifiable;
      AOutcome.Reason = crBadAddress;
      return;
    case THttpFailureCause::PrivateAddress:
      AOutcome.Verdict = cvUnverifiable;
      AOutcome.Reason = crPrivateAddress;
      return;
    case THttpFailureCause::Other:
      break;
  }
  AOutcome.Reason = crError;
}

// Notes the addresses a probe is sent on to: one seen twice is a loop.
class TRedirectWatch {
 public:
  // The starting address is put into FSeen so that a redirect back to it counts as a loop. The
  // handler captures this, so the watch must stay alive while requests run; the destructor unhooks
  // it.
  TRedirectWatch(THttpClient& AHttp, const String& AUrl) : FHttp(AHttp), FSeen{AUrl} {
    FHttp.OnRequestRedirect = [this](void*, int32_t, const String& ANewUrl) {
      if (std::find(FSeen.begin(), FSeen.end(), ANewUrl) != FSeen.end()) FLooped = true;
      FSeen.push_back(ANewUrl);
    };
  }
  ~TRedirectWatch() { FHttp.OnRequestRedirect = nullptr; }
  bool Looped() const { return FLooped; }

 private:
  THttpClient& FHttp;
  std::vector<String> FSeen;
  bool FLooped = false;
};

// The site address: 404 counts as alive (a site without a home page).
bool ProbeSiteUrl(const String& AUrl, bool ARaiseErr, THttpClient& AHttp, THttpHeaders& AHeader,
                  std::vector<String>* AOutLog, TCheckOutcome* AOutcome) {
  const String name = u"书源URL";
  // An address that does not start with http is never sent. The function returns false without
  // raising, even with ARaiseErr set.
  if (!IsAcceptableUrl(AUrl)) {
    AddLog(AOutLog, u"无效的" + name + u".");
    if (AOutcome) {
      AOutcome->FailText = u"无效的" + name + u".";
      ClassifyUnprobed(AUrl, *AOutcome);
    }
    return false;
  }
  // Only a request that really goes out sets Requested. ProbeOnce does not reset Attempts, so
  // Attempts counts every retry.
  if (AOutcome) {
    AOutcome->Requested = true;
    ++AOutcome->Attempts;
  }
  TRedirectWatch redirects(AHttp, EncodeURL(AUrl, true));
  bool answered = false;  // the outcome already says what the answer was
  try {
    THttpResult result = AHttp.Get(EncodeURL(AUrl, true), nullptr, &AHeader);
    const int32_t status = result.StatusCode();
    // Only 200 and 404 count as alive here; a 204, for example, does not.
    const bool alive = status == 200 || status == 404;
    if (AOutcome) {
      AOutcome->Status = status;
      if (result.CertificateUntrusted()) AOutcome->Note = u"tls-untrusted";
      // A redirect the client refused overrides the status: the source becomes unverifiable with
      // crRedirectPrivate.
      if (result.RedirectRefused()) {
        AOutcome->Verdict = cvUnverifiable;
        AOutcome->Reason = crRedirectPrivate;
      } else {
        ClassifyAnswer(status, alive, result.Response, *AOutcome);
      }
      // Set after the answer is classified, so the throw below for ARaiseErr is not reclassified
      // as a network failure in the catch.
      answered = true;
    }
    if (alive) {
      AddLog(AOutLog, name + u"连接成功.");
      return true;
    }
    const String failed = Format(u"%s测试失败(StatusCode: %d, %s).", name, status, AUrl);
    AddLog(AOutLog, failed);
    if (AOutcome) AOutcome->FailText = failed;
    // This throw lands in the catch below, which logs a second line and raises again with the
    // message wrapped. The earlier classification stays.
    if (ARaiseErr) throw Exception(failed);
    return false;
  } catch (const Exception& E) {
    const String failed = Format(u"%s测试出错(%s).", name, E.Message());
    AddLog(AOutLog, failed);
    if (AOutcome) {
      AOutcome->FailText = failed;
      if (!answered) ClassifyFailure(E, redirects.Looped(), *AOutcome);
    }
    if (ARaiseErr) throw Exception(failed);
    return false;
  }
}

// Sends a built request: GET, or POST with its body; its own headers.
THttpResult SendRequest(const TSourceRequest& ARequest, THttpClient& AHttp) {
  // Headers come only from the request itself. ContentType is appended as its own header.
  THttpHeaders headers;
  for (const auto& [name, value] : ARequest.Headers) headers.Add(name, value);
  if (!ARequest.ContentType.empty()) headers.Add(u"Content-Type", ARequest.ContentType);
  // Any method other than exactly "POST" is sent as GET.
  if (ARequest.Method == u"POST") {
    TMemoryStream body;
    body.Data() = ARequest.Body;
    return AHttp.Post(ARequest.Url, &body, nullptr, &headers);
  }
  return AHttp.Get(ARequest.Url, nullptr, &headers);
}

// A format-2 address as written: a GET of it with the source's User-Agent.
TProbeRequest FlatRequest(const String& AName, const String& AUrl, const String& AUserAgent) {
  TProbeRequest r;
  r.Name = AName;
  r.Quoted = AUrl;
  // An address that cannot be sent keeps Probeable false with kWhyAddress, so ProbeRequest reports
  // it with "无效的" and prNone.
  if (!IsAcceptableUrl(AUrl)) {
    r.Request.WhyNot = kWhyAddress;
    return r;
  }
  r.Request.Probeable = true;
  r.Request.Method = u"GET";
  r.Request.Url = EncodeURL(AUrl, true);
  if (!AUserAgent.empty()) r.Request.Headers.emplace_back(u"User-Agent", AUserAgent);
  return r;
}

// A format-2 discover text as written: "name::address" entries.
std::vector<TProbeRequest> FlatExplore(const String& AText, const String& AUserAgent) {
  std::vector<TProbeRequest> entries;
  // An empty text gives no entries, and ProbeExplore then reports prNone.
  if (AText.empty()) return entries;
  for (const String& entry : SplitFindEntries(AText)) {
    if (entry == u"\n" || entry == u"\r") continue;
    const String clean = CleanFindEntry(entry);
    const size_t sep = clean.find(u"::");
    // An entry needs "::", e.g. "A::B" gives the name 发现列表项【A】 and the address B. An entry without
    // it becomes a Malformed request with no name.
    if (!clean.empty() && sep != String::npos) {
      entries.push_back(FlatRequest(u"发现列表项【" + Trim(clean.substr(0, sep)) + u"】", Trim(clean.substr(sep + 2)),
                                    AUserAgent));
    } else {
      TProbeRequest malformed;
      malformed.Malformed = true;
      entries.push_back(std::move(malformed));
    }
  }
  return entries;
}

TProbeRequest SentRequest(String AName, TSourceRequest ARequest) {
  TProbeRequest r;
  r.Name = std::move(AName);
  // The URL is kept for the failure line before the request is moved away.
  r.Quoted = ARequest.Url;
  r.Request = std::move(ARequest);
  return r;
}

// The members a search or explore request is built from.
constexpr const char16_t* kRequestMembers[] = {u"bookSourceUrl", u"searchUrl",     u"ruleSearchUrl", u"exploreUrl",
                                               u"ruleFindUrl",   u"httpUserAgent", u"header",        u"ruleSearch"};

}  // namespace

// The request members of a source, copied under the collection's lock:
// scalars as they are, objects and arrays as their text, parsed outside it.
class TRequestMembers {
 public:
  // A member missing from the source goes into neither list, so Source() leaves it out too.
  explicit TRequestMembers(const JSONObject* AItem) {
    for (const char16_t* name : kRequestMembers) {
      PJSONValue v = AItem->GetItem(name);
      if (!v) continue;
      if (JSONBase* container = v->GetObject())
        FContainers.emplace_back(name, container->ToString(0, false));
      else
        FScalars.Add(name)->CopyValue(v);
    }
  }
  // The copy as a source object (outside the lock).
  std::unique_ptr<JSONObject> Source() const {
    // Rebuilds the members in kRequestMembers order. Each container text is parsed again on every
    // call.
    auto source = std::make_unique<JSONObject>();
    for (const char16_t* name : kRequestMembers) {
      if (PJSONValue v = FScalars.GetItem(name)) {
        source->Add(name)->CopyValue(v);
        continue;
      }
      for (const auto& [key, text] : FContainers)
        if (key == name) source->Put(name, JSONBase::Parser(text, false));
    }
    return source;
  }

 private:
  JSONObject FScalars;
  std::vector<std::pair<String, String>> FContainers;
};

TCheckTarget TCheckTarget::Copy(const JSONObject* AItem, TTargetRequests ARequests) {
  // The const_casts are needed because the wrappers take a non-const pointer.
  TBookSourceItem item(const_cast<JSONObject*>(AItem));
  TCheckTarget t;
  t.BookSourceName = item.bookSourceName();
  t.BookSourceUrl = item.bookSourceUrl();
  t.HttpUserAgent = item.httpUserAgent();
  t.RuleSearchUrl = item.ruleSearchUrl();
  t.RuleFindUrl = item.ruleFindUrl();
  t.Format = SourceFormatOf(AItem);
  // HeaderScript set means the header member is a script. ProbeSite then sends the flat User-Agent
  // instead.
  if (SpeaksFormat3(t.Format)) {
    const TBookSource3 source(const_cast<JSONObject*>(AItem));
    t.HasHeader = source.Has(u"header");
    t.Headers = source.Headers(&t.HeaderScript);
  }
  // Request members are copied for trSent, and for trLogged only with format 3. A format-2 logged
  // test builds its requests from the texts already copied.
  t.Requests = ARequests;
  // A format-2 source's logged test reads only the texts copied above.
  if (ARequests == trSent || (ARequests == trLogged && SpeaksFormat3(t.Format)))
    t.FMembers = std::make_shared<const TRequestMembers>(AItem);
  return t;
}

void TCheckTarget::BuildRequests() {
  // Builds at most once. FBuilt is set first and FMembers is released after use, so a second call
  // returns at once.
  if (Requests == trNone || FBuilt) return;
  FBuilt = true;
  if (!FMembers) {
    // The logged test of a format-2 source: its addresses as written.
    Search = FlatRequest(u"搜索地址", Trim(RuleSearchUrl), HttpUserAgent);
    Explore = FlatExplore(Trim(RuleFindUrl), HttpUserAgent);
    return;
  }
  const std::unique_ptr<JSONObject> source = FMembers->Source();
  // Once turned into a source object the copy is dropped; the target keeps only the built
  // requests.
  FMembers.reset();
  Search = SentRequest(u"搜索地址", SearchRequestOf(source.get(), TBookSource3(source.get()).CheckKeyWord()));
  Explore.clear();
  for (TExploreEntry& entry : ExploreRequestsOf(source.get())) {
    // An entry without a title is named "发现". Headings stay in the list with Heading set so that
    // ProbeExplore can pass over them.
    TProbeRequest r =
        SentRequest(entry.Title.empty() ? String(u"发现") : u"发现列表项【" + entry.Title + u"】", std::move(entry.Request));
    r.Heading = entry.Heading;
    Explore.push_back(std::move(r));
  }
}

TCheckTarget TCheckTarget::Of(const JSONObject* AItem, TTargetRequests ARequests) {
  // Copy alone leaves the parsing to a later BuildRequests; Of does both at once.
  TCheckTarget t = Copy(AItem, ARequests);
  t.BuildRequests();
  return t;
}

// E.g. a dead outcome with reason timeout and note tls-untrusted gives "结论: 失效 (timeout,
// tls-untrusted)".
String TSourceChecker::ConclusionLine(const TCheckOutcome& AOutcome) {
  String why = ReasonName(AOutcome.Reason);
  if (!AOutcome.Note.empty()) why += u", " + AOutcome.Note;
  return Format(u"结论: %s (%s)", VerdictCaption(AOutcome.Verdict), why);
}

bool TSourceChecker::ProbeSite(const TCheckTarget& ATarget, THttpClient& AHttp, THttpHeaders& AHeader,
                               bool ARaiseErr, std::vector<String>* AOutLog, TCheckOutcome* AOutcome) {
  // An empty address is classified and then raised whatever ARaiseErr says. ProbeOnce catches it
  // and keeps the reason set here.
  if (ATarget.BookSourceUrl.empty()) {
    AddLog(AOutLog, u"书源URL未设置.");
    if (AOutcome) ClassifyUnprobed(ATarget.BookSourceUrl, *AOutcome);
    throw Exception(u"书源URL无效");
  }
  // Each source starts with an empty jar: cookies live within its own probes
  // and their redirects, never reach another site, never pile up.
  AHttp.CookieMgr().Clear();
  // The header list is reused across sources on one client, so it is emptied before this source's
  // headers go in.
  AHeader.Clear();
  // A format-3 source's own headers go with its site probe (its `header`
  // speaks before a flat User-Agent in a mixed source).
  if (ATarget.HasHeader && !ATarget.HeaderScript) {
    for (const auto& [name, value] : ATarget.Headers)
      if (!(LowerCaseAscii(name) == u"user-agent" && value == u"null")) AHeader.Add(name, value);
  } else if (!ATarget.HttpUserAgent.empty()) {
    AHeader.Add(u"User-Agent", ATarget.HttpUserAgent);
  }
  return ProbeSiteUrl(Trim(ATarget.BookSourceUrl), ARaiseErr, AHttp, AHeader, AOutLog, AOutcome);
}

TProbeResult TSourceChecker::ProbeRequest(const TProbeRequest& ARequest, THttpClient& AHttp,
                                          std::vector<String>* AOutLog) {
  const TSourceRequest& request = ARequest.Request;
  // Nothing goes out for such a request: script or browser gives prScript, any other reason
  // prNone.
  if (!request.Probeable) {
    const bool script = request.WhyNot == kWhyScript, browser = request.WhyNot == kWhyBrowser;
    AddLog(AOutLog, script    ? u"无法校验的" + ARequest.Name + u"(脚本)."
                    : browser ? u"无法校验的" + ARequest.Name + u"(浏览器)."
                              : u"无效的" + ARequest.Name + u".");
    return script || browser ? prScript : prNone;
  }
  TCheckOutcome outcome;
  String failed;
  // attempt starts at 0, so Retry 2 means at most three sends. Here any 2xx passes, unlike the
  // site probe's 200 or 404. Only the last failure is logged and returned.
  for (int attempt = 0;; ++attempt) {
    try {
      THttpResult result = SendRequest(request, AHttp);
      const int32_t status = result.StatusCode();
      if (status >= 200 && status < 300) {
        AddLog(AOutLog, ARequest.Name + u"连接成功.");
        return prPass;
      }
      ClassifyAnswer(status, false, result.Response, outcome);
      // Only the reason of this local outcome is returned, so the refused redirect replaces
      // whatever ClassifyAnswer chose.
      if (result.RedirectRefused()) outcome.Reason = crRedirectPrivate;
      failed = Format(u"%s测试失败(StatusCode: %d, %s).", ARequest.Name, status, ARequest.Quoted);
    } catch (const Exception& E) {
      // No redirect watch runs here, so too many redirects always reads as too-many-redirects.
      ClassifyFailure(E, false, outcome);
      failed = Format(u"%s测试出错(%s).", ARequest.Name, E.Message());
    }
    // The request's own "retry": more attempts while the status is not 2xx.
    if (attempt >= request.Retry) break;
  }
  AddLog(AOutLog, failed);
  return TProbeResult(prFail, outcome.Reason);
}

TProbeResult TSourceChecker::ProbeSearch(const TCheckTarget& ATarget, THttpClient& AHttp,
                                         std::vector<String>* AOutLog) {
  return ProbeRequest(ATarget.Search, AHttp, AOutLog);
}

TProbeResult TSourceChecker::ProbeExplore(const TCheckTarget& ATarget, THttpClient& AHttp,
                                          std::vector<String>* AOutLog, bool AEveryEntry) {
  // Returns the first probed entry's result. With AEveryEntry the later entries are still sent and
  // logged but do not change it. A malformed entry counts as prNone, and with no usable entry the
  // result is prNone.
  TProbeResult first = prNone;
  bool probed = false;
  for (const TProbeRequest& entry : ATarget.Explore) {
    if (entry.Heading) continue;
    TProbeResult result = prNone;
    if (entry.Malformed)
      AddLog(AOutLog, u"发现列表格式错误");
    else
      result = ProbeRequest(entry, AHttp, AOutLog);
    if (!probed) first = result;
    probed = true;
    if (!AEveryEntry) break;
  }
  return first;
}

bool TSourceChecker::Check(const TCheckTarget& ATarget, THttpClient& AHttp, THttpHeaders& AHeader, bool ARaiseErr,
                           std::vector<String>* AOutLog, TCheckOutcome* AOutcome) {
  const int64_t start = GetTimestamp();
  const bool verdict = ProbeSite(ATarget, AHttp, AHeader, ARaiseErr, AOutLog, AOutcome);
  // The deep requests run only after a live site, only with a log, and only when the target has
  // requests. Their results reach the log, not the verdict.
  if (verdict && AOutLog && ATarget.HasRequests()) {
    // The requests the reader app makes: the search with its check keyword,
    // then each explore entry (headings skipped).
    ProbeSearch(ATarget, AHttp, AOutLog);
    ProbeExplore(ATarget, AHttp, AOutLog, true);
  }
  if (AOutLog) AOutLog->push_back(Format(u"用时 %d ms.", GetTimestamp() - start));
  return verdict;
}

bool TSourceChecker::CheckSource(const JSONObject* AItem, bool ARaiseErr, std::vector<String>* AOutLog) {
  // A null item returns false with nothing logged.
  if (!AItem) return false;
  THttpClient http;
  // A logged test gets 6000 ms to connect and 30000 ms to receive. Without a log, both are 30000
  // ms.
  if (AOutLog)
    PrepareLoggedClient(http);
  else
    PrepareClient(http, 30000, 30000);
  THttpHeaders header;
  TCheckOutcome outcome;
  // The log ends with the class and the reason, also when the check raises.
  try {
    const bool verdict = Check(TCheckTarget::Of(AItem, trLogged), http, header, ARaiseErr, AOutLog, &outcome);
    AddLog(AOutLog, ConclusionLine(outcome));
    return verdict;
  } catch (...) {
    AddLog(AOutLog, ConclusionLine(outcome));
    throw;
  }
}

void TSourceChecker::PrepareClient(THttpClient& AHttp, int32_t AConnectMs, int32_t AReceiveMs) {
  AHttp.SetConnectionTimeOut(AConnectMs);
  AHttp.SetRecvTimeOut(AReceiveMs);
  // The verdict needs the status only.
  AHttp.SetStatusOnly(true);
  // Reader apps take any certificate (the outcome notes an untrusted one); a
  // listed site must not make the check probe this machine or its network.
  AHttp.SetAcceptAnyCertificate(true);
  AHttp.SetRefusePrivateRedirects(true);
}

void TSourceChecker::PrepareLoggedClient(THttpClient& AHttp) { PrepareClient(AHttp, 6000, 30000); }

void TSourceChecker::PrepareClient(THttpClient& AHttp) const {
  // The batch uses the policy's one time-out for both connecting and receiving.
  PrepareClient(AHttp, FPolicy.TimeoutMs, FPolicy.TimeoutMs);
}

bool THostGate::Enter(const String& AHost, const std::function<bool()>& AStopping) {
  // A limit of 0 or below turns the gate off: Enter admits at once and Leave returns at once, so
  // the two stay paired.
  if (FLimit <= 0) return true;
  std::unique_lock<std::mutex> lock(FLock);
  // A stop must not wait for a busy host.
  while (FProbes[AHost] >= FLimit) {
    // Waits wake every 50 ms even without a Leave, so a stop is seen without one. A false return
    // means no slot was taken.
    if (AStopping && AStopping()) return false;
    FFree.wait_for(lock, std::chrono::milliseconds(50));
  }
  // An entry is created on first use and erased by Leave at 0, so the map holds only hosts with
  // probes in flight.
  ++FProbes[AHost];
  return true;
}

void THostGate::Leave(const String& AHost) {
  if (FLimit <= 0) return;
  {
    std::lock_guard<std::mutex> lock(FLock);
    if (--FProbes[AHost] <= 0) FProbes.erase(AHost);
  }
  // notify_all wakes every waiter, and each one rechecks its own host's count.
  FFree.notify_all();
}

String THostGate::HostOf(const String& AUrl) { return LowerCaseAscii(TURI(Trim(AUrl)).Host()); }

String THostGate::OriginOf(const String& AUrl) {
  const TURI uri(Trim(AUrl));
  // E.g. host "Abc" on port 443 gives "abc:443".
  return LowerCaseAscii(uri.Host()) + u":" + IntToStr(uri.Port());
}

void TSourceChecker::SetPolicy(const TCheckPolicy& APolicy) {
  FPolicy = APolicy;
  FHosts.SetLimit(APolicy.PerHost);
}

bool TSourceChecker::ProbeOnce(const TCheckTarget& ATarget, THttpClient& AHttp, THttpHeaders& AHeader,
                               TCheckOutcome& AOutcome) {
  // The same outcome is reused across retries, so the fields a probe sets are reset. Attempts,
  // ElapsedMs, Skipped and the deep results are kept.
  AOutcome.Status = 0;
  AOutcome.FailText.clear();
  AOutcome.Requested = false;
  AOutcome.Verdict = cvDead;
  AOutcome.Reason = crNone;
  AOutcome.Note.clear();
  try {
    return ProbeSite(ATarget, AHttp, AHeader, false, nullptr, &AOutcome);
  } catch (const Exception& E) {
    AOutcome.FailText = E.Message();
    if (AOutcome.Reason.Kind == crNone) ClassifyFailure(E, false, AOutcome);
    return false;
  }
}

void TSourceChecker::ProbeDeep(const TCheckTarget& ATarget, TProbeSet AProbes, THttpClient& AHttp,
                               TCheckOutcome& AOutcome) {
  // Without requests nothing is probed, and Search and Explore keep what they held (prNotProbed on
  // a fresh outcome).
  if (!ATarget.HasRequests()) return;
  if (AProbes & psSearch) AOutcome.Search = ProbeSearch(ATarget, AHttp, nullptr);
  // As the reader app's own check: the first entry that is no heading.
  if (AProbes & psExplore) AOutcome.Explore = ProbeExplore(ATarget, AHttp, nullptr, false);
}

bool TSourceChecker::CheckWithPolicy(const TCheckTarget& ATarget, THttpClient& AHttp, THttpHeaders& AHeader,
                                     TCheckOutcome& AOutcome, const std::function<bool()>& AStopping) {
  const int64_t start = GetTimestamp();
  // The gate key is the lower-cased host, not the origin, so every port of one host shares its
  // limit.
  const String host = THostGate::HostOf(ATarget.BookSourceUrl);
  bool verdict = false;
  if (FHosts.Enter(host, AStopping)) {
    // A retry happens only when a request went out and no status came back. E.g. with Retries 2, a
    // timed-out site is probed up to three times with RetryPauseMs between tries, while a 500
    // stops after one try.
    for (int attempt = 0;; ++attempt) {
      verdict = ProbeOnce(ATarget, AHttp, AHeader, AOutcome);
      // Only a probe that got no answer at all is worth another try.
      if (verdict || AOutcome.Status != 0 || !AOutcome.Requested || attempt >= FPolicy.Retries ||
          (AStopping && AStopping()))
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(FPolicy.RetryPauseMs));
    }
    // Reached only after a successful Enter, so the slot is given back once per check.
    FHosts.Leave(host);
  } else {
    // A stop while waiting for the host leaves the outcome unprobed.
    AOutcome.Skipped = true;
  }
  // Elapsed time includes the wait for the host slot and the pauses between retries.
  AOutcome.ElapsedMs = GetTimestamp() - start;
  return verdict;
}
