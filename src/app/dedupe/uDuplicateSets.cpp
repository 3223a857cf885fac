/*
 * Finds sets of sources that duplicate one another by the exact bookSourceUrl text, by the site
 * key HttpSiteKey derives from it, or by the repeat rules of ScanRepeats. It picks the member each
 * set keeps under a keep policy, renders the sets as text or JSON, and removes the other members
 * from a collection. FindDuplicateSets sends the work to GroupByKey or GroupByRules, sorts the
 * sets by their first member's position, then sets Kept through ChooseKept. RemoveDuplicateSets
 * finds members again by pointer identity and edits the collection inside one
 * BeginChange/EndChange. TDuplicateScanJob runs the scan on a global worker over a pointer
 * snapshot, publishing progress in FPosition/FMax and the result under FLock, with FDone set last.
 */
#include "app/dedupe/uDuplicateSets.h"
#include "app/format3/uBookSource3.h"
#include "app/format3/uSourceMembers.h"

#include <algorithm>
#include <chrono>
#include <numeric>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "app/sources/uRemoveRepeat.h"
#include "app/sources/uSiteKey.h"
#include "app/sources/uSourceCollection.h"
#include "json/KivJson.h"
#include "support/KivStr.h"
#include "support/KivStream.h"
#include "workers/KivWorker.h"

namespace {

// The app writes this when it never measured the source.
constexpr int64_t kRespondTimeUnmeasured = 180000;
// Progress is published every this many sources.
constexpr int kProgressStep = 1024;

// A text member without a copy when it is stored as a string.
StringView TextOf(const JSONObject* ASource, StringView AKey, String& AOwned) {
  // A string value gives a view straight into the value's UTF-16 storage (ValueSize counts bytes,
  // hence the halving), valid only while the source lives. Any other type is converted into AOwned
  // and the view points there, so AOwned must outlive the result. An absent member gives an empty
  // view.
  PJSONValue v = ASource->GetItem(AKey);
  if (!v) return StringView();
  if (v->Type() == jdtString)
    return StringView(reinterpret_cast<const char16_t*>(v->ValueData()), v->ValueSize() / 2);
  AOwned = v->AsString();
  return AOwned;
}

// A member of another type than expected reads as absent here: a broken
// file must not end a scan.
int64_t IntOf(const JSONObject* ASource, StringView AKey, int64_t ADefault) {
  try {
    PJSONValue v = ASource->GetItem(AKey);
    // Null and object members return ADefault without trying a conversion; a conversion that
    // raises Exception also ends in ADefault.
    if (!v || v->Type() == jdtNull || v->Type() == jdtObject) return ADefault;
    return v->AsInt64();
  } catch (const Exception&) {
    return ADefault;
  }
}

// A string counts only if something remains after Trim, so "  " is empty. An object counts when it
// has at least one member. Every other type, zero and false included, counts as present.
bool NonEmptyValue(PJSONValue AValue) {
  switch (AValue->Type()) {
    case jdtNull:
    case jdtUnknown:
      return false;
    case jdtString:
      return !Trim(AValue->AsString()).empty();
    case jdtObject:
      return AValue->GetObject() && AValue->GetObject()->Count() > 0;
    default:
      return true;
  }
}

bool IsRuleObjectName(StringView AName) {
  for (const TRuleObject& r : RuleObjects())
    if (SameTextAscii(AName, r.Name)) return true;
  return false;
}

bool IsRequestName(StringView AName) {
  return SameTextAscii(AName, u"searchUrl") || SameTextAscii(AName, u"exploreUrl") ||
         SameTextAscii(AName, u"bookUrlPattern");
}

// Counts direct members only: a nested nonempty object adds one, whatever it holds.
int NonEmptyMembers(const JSONBase* AObject) {
  int count = 0;
  for (PJSONValue v : *AObject)
    if (NonEmptyValue(v)) ++count;
  return count;
}

// The members of a rule object, stored as an object or as the text of one.
int RuleObjectMembers(PJSONValue AValue) {
  // Text is parsed as a JSON object; text that does not parse, and any type other than object or
  // string, gives 0.
  if (AValue->Type() == jdtObject) {
    const JSONBase* object = AValue->GetObject();
    return object && object->IsJSONObject() ? NonEmptyMembers(object) : 0;
  }
  if (AValue->Type() != jdtString) return 0;
  std::unique_ptr<JSONObject> parsed(JSONBase::ParseObject(AValue->AsString(), false));
  return parsed ? NonEmptyMembers(parsed.get()) : 0;
}

template <class TKeyOf>
void GroupByKey(const std::vector<const JSONObject*>& ASources, TDuplicateMode AMode, TKeyOf AKeyOf,
                const std::function<bool(int, int)>& AProgress, TDuplicateScan& AScan) {
  // Walks the sources once in order. Trace for a key at positions 3, 7 and 9: at 3 the map stores
  // 3. At 7 a set is made with member 3, the entry becomes -0-2 = -2, and 7 is appended. At 9,
  // -(-2)-2 = 0 names that set and 9 is appended. Values of zero or more stay positions, so the
  // two meanings never clash. Null sources, and sources the key function refuses, join no set.
  const int n = int(ASources.size());
  std::unordered_map<String, int> firstOf;  // key -> first position, or -(set index) - 2 once a set
  firstOf.reserve(size_t(n));
  for (int i = 0; i < n; ++i) {
    // Progress is asked at i = 0 and at every 1024th source; a false answer stops the walk and
    // marks the scan Stopped.
    if ((i % kProgressStep) == 0 && AProgress && !AProgress(i, n)) {
      AScan.Stopped = true;
      return;
    }
    const JSONObject* source = ASources[size_t(i)];
    if (!source) continue;
    String key;
    if (!AKeyOf(source, key)) continue;  // belongs to no set
    auto [it, fresh] = firstOf.try_emplace(std::move(key), i);
    if (fresh) continue;
    if (it->second >= 0) {
      TDuplicateSet set;
      set.Mode = AMode;
      set.Key = it->first;
      set.Members.push_back({it->second, ASources[size_t(it->second)]});
      it->second = -int(AScan.Sets.size()) - 2;
      AScan.Sets.push_back(std::move(set));
    }
    AScan.Sets[size_t(-it->second - 2)].Members.push_back({i, source});
  }
}

void GroupByRules(const std::vector<const JSONObject*>& ASources, bool ARealDedupe,
                  const std::function<bool(int, int)>& AProgress, TDuplicateScan& AScan) {
  // Sources that repeat each other hash alike (RepeatHash's promise): the
  // scan needs to see only those whose hash another source shares.
  std::vector<uint64_t> hash(ASources.size());
  // While hashing, progress reports (0, n). During ScanRepeats the callback passes that scan's
  // (settled, remaining) straight through.
  std::unordered_map<uint64_t, int> count;
  count.reserve(ASources.size());
  for (size_t i = 0; i < ASources.size(); ++i) {
    if ((i % kProgressStep) == 0 && AProgress && !AProgress(0, int(ASources.size()))) {
      AScan.Stopped = true;
      return;
    }
    // The rule compares objects only; other elements take no part.
    if (ASources[i]) ++count[hash[i] = RepeatHash(ASources[i], ARealDedupe)];
  }
  std::vector<const JSONObject*> shared;
  std::vector<int> positionOf;
  // Only sources whose hash at least one other source shares go to ScanRepeats; positionOf maps an
  // index in shared back to the position in ASources.
  for (size_t i = 0; i < ASources.size(); ++i)
    if (ASources[i] && count[hash[i]] > 1) {
      shared.push_back(ASources[i]);
      positionOf.push_back(int(i));
    }
  // The batch run's scan says which copies go; each is then put with the
  // copy that made it go: the earliest kept one it repeats, as the scan has it.
  const TRepeatScanResult scan = ScanRepeats(shared, ARealDedupe, [&](int ASettled, int ARemaining) {
    return !AProgress || AProgress(ASettled, ARemaining);
  });
  if (scan.Stopped) {
    AScan.Stopped = true;
    return;
  }
  if (scan.Removed.empty()) return;
  const size_t n = shared.size();
  std::vector<char> removed(n, 0);
  // scan.Removed holds indexes into shared. The hash vector is indexed by the original position,
  // hence the hash[positionOf[...]] lookups below.
  for (int r : scan.Removed) removed[size_t(r)] = 1;
  std::unordered_map<uint64_t, std::vector<int>> keptByHash;
  // Kept indexes are pushed in ascending order, so each hash's list is sorted.
  for (size_t i = 0; i < n; ++i)
    if (!removed[i]) keptByHash[hash[size_t(positionOf[i])]].push_back(int(i));
  std::unordered_map<int, int> setOfKept;
  for (int r : scan.Removed) {
    // Only kept copies earlier than r are candidates (a sorted list allows the break). The first
    // one IsRepeat confirms takes r, so r joins the set of the earliest kept copy it repeats. A
    // removed copy that no earlier kept copy repeats joins no set. Each kept copy gets one set,
    // keyed by its own bookSourceUrl.
    for (int k : keptByHash[hash[size_t(positionOf[size_t(r)])]]) {
      if (k > r) break;
      if (!IsRepeat(shared[size_t(k)], shared[size_t(r)], ARealDedupe)) continue;
      auto [it, fresh] = setOfKept.try_emplace(k, int(AScan.Sets.size()));
      if (fresh) {
        TDuplicateSet set;
        set.Mode = TDuplicateMode::Rules;
        String owned;
        set.Key = String(TextOf(shared[size_t(k)], kBookSourceUrl, owned));
        set.Members.push_back({positionOf[size_t(k)], shared[size_t(k)]});
        AScan.Sets.push_back(std::move(set));
      }
      AScan.Sets[size_t(it->second)].Members.push_back({positionOf[size_t(r)], shared[size_t(r)]});
      break;
    }
  }
}

}  // namespace

// ---------------------------------------------------------------- names

const char* DuplicateModeName(TDuplicateMode AMode) {
  // Any value other than Address or Site reads "rules". These names are what the Parse functions
  // accept and what the JSON report writes as "reason".
  switch (AMode) {
    case TDuplicateMode::Address:
      return "address";
    case TDuplicateMode::Site:
      return "site";
    default:
      return "rules";
  }
}

const char* KeepPolicyName(TKeepPolicy APolicy) {
  switch (APolicy) {
    case TKeepPolicy::Last:
      return "last";
    case TKeepPolicy::Newest:
      return "newest";
    case TKeepPolicy::Richest:
      return "richest";
    case TKeepPolicy::Fastest:
      return "fastest";
    default:
      return "first";
  }
}

// Exact, case-sensitive comparison with the mode names; on no match AMode stays untouched and
// false is returned.
bool ParseDuplicateMode(std::string_view AName, TDuplicateMode& AMode) {
  for (TDuplicateMode m : {TDuplicateMode::Rules, TDuplicateMode::Address, TDuplicateMode::Site})
    if (AName == DuplicateModeName(m)) {
      AMode = m;
      return true;
    }
  return false;
}

bool ParseKeepPolicy(std::string_view AName, TKeepPolicy& APolicy) {
  for (TKeepPolicy p :
       {TKeepPolicy::First, TKeepPolicy::Last, TKeepPolicy::Newest, TKeepPolicy::Richest, TKeepPolicy::Fastest})
    if (AName == KeepPolicyName(p)) {
      APolicy = p;
      return true;
    }
  return false;
}

// ---------------------------------------------------------------- the scan

int TDuplicateScan::Surplus() const {
  // Members beyond one per set: sets of three and two members give 2 + 1 = 3.
  int count = 0;
  for (const TDuplicateSet& s : Sets) count += int(s.Members.size()) - 1;
  return count;
}

TDuplicateScan FindDuplicateSets(const std::vector<const JSONObject*>& ASources, const TDuplicateOptions& AOptions,
                                 const std::function<bool(int, int)>& AProgress) {
  TDuplicateScan scan;
  switch (AOptions.Mode) {
    case TDuplicateMode::Rules:
      GroupByRules(ASources, AOptions.RealDedupe, AProgress, scan);
      break;
    case TDuplicateMode::Address:
      // The reader app's identity of a source: the exact text.
      GroupByKey(
          ASources, AOptions.Mode,
          [](const JSONObject* ASource, String& AKey) {
            String owned;
            AKey = String(TextOf(ASource, kBookSourceUrl, owned));
            return true;
          },
          AProgress, scan);
      break;
    case TDuplicateMode::Site:
      GroupByKey(
          ASources, AOptions.Mode,
          [](const JSONObject* ASource, String& AKey) {
            String owned;
            return HttpSiteKey(TextOf(ASource, kBookSourceUrl, owned), AKey);
          },
          AProgress, scan);
      break;
  }
  // A stopped scan returns no sets at all, never a partial grouping.
  if (scan.Stopped) {
    scan.Sets.clear();
    return scan;
  }
  // For key modes a set's first member is the first occurrence; for the rules mode it is the kept
  // copy. Either way the sets come out in list order.
  std::sort(scan.Sets.begin(), scan.Sets.end(), [](const TDuplicateSet& A, const TDuplicateSet& B) {
    return A.Members.front().Position < B.Members.front().Position;
  });
  for (TDuplicateSet& set : scan.Sets) set.Kept = ChooseKept(set, AOptions.Keep, AOptions.MeasuredMs);
  // A last report of (n, n) marks completion; its answer is ignored.
  if (AProgress) AProgress(int(ASources.size()), int(ASources.size()));
  return scan;
}

// ---------------------------------------------------------------- the keep policies

int RichnessOf(const JSONObject* ASource) {
  // Rule objects add their nonempty members. searchUrl, exploreUrl, bookUrlPattern and any other
  // name starting with "rule" (ASCII, any case) add one when nonempty. Example: a rule object with
  // three nonempty members, a nonempty exploreUrl and a blank searchUrl give 3 + 1 + 0 = 4. Other
  // members add nothing.
  int count = 0;
  for (PJSONValue v : *ASource) {
    const StringView name = v->Name();
    try {
      if (IsRuleObjectName(name))
        count += RuleObjectMembers(v);
      else if (IsRequestName(name) || StartsTextAscii(name, u"rule"))
        count += NonEmptyValue(v) ? 1 : 0;
    } catch (const Exception&) {
      // A member that cannot be read adds nothing.
    }
  }
  return count;
}

int64_t ProbeTimeOf(const JSONObject* ASource, int64_t AMeasured) {
  // A time this run measured wins; a failed probe means no time, even when respondTime is stored.
  if (AMeasured >= 0) return AMeasured;
  if (AMeasured == kProbeFailed) return kNoProbeTime;
  // Only a number is a measurement; a text or anything else is not.
  PJSONValue v = ASource->GetItem(u"respondTime");
  if (!v || (v->Type() != jdtInteger && v->Type() != jdtFloat)) return kNoProbeTime;
  const int64_t respond = v->AsInt64();
  // A stored respondTime counts only when it is numeric and in the range 0 to 179999: 2500 gives
  // 2500, 180000 gives no time.
  return respond >= 0 && respond < kRespondTimeUnmeasured ? respond : kNoProbeTime;
}

// First and Last answer without reading the sources; an empty set gives 0.
int ChooseKept(const TDuplicateSet& ASet, TKeepPolicy APolicy, const std::vector<int64_t>& AMeasuredMs) {
  const int n = int(ASet.Members.size());
  if (n == 0) return 0;
  // Each policy ranks the members; a later member wins only when strictly better.
  std::function<int64_t(const TDuplicateMember&)> score;
  switch (APolicy) {
    case TKeepPolicy::First:
      return 0;
    case TKeepPolicy::Last:
      return n - 1;
    case TKeepPolicy::Newest:
      score = [](const TDuplicateMember& M) { return IntOf(M.Source, u"lastUpdateTime", 0); };
      break;
    case TKeepPolicy::Richest:
      score = [](const TDuplicateMember& M) { return int64_t(RichnessOf(M.Source)); };
      break;
    case TKeepPolicy::Fastest:
      score = [&AMeasuredMs](const TDuplicateMember& M) {
        // AMeasuredMs is indexed by position in the scanned list; a position outside it counts as
        // unmeasured and falls back to the stored respondTime.
        const int64_t measured =
            M.Position >= 0 && size_t(M.Position) < AMeasuredMs.size() ? AMeasuredMs[size_t(M.Position)] : kNoProbeTime;
        const int64_t t = ProbeTimeOf(M.Source, measured);
        // Smaller is better; without a time a copy comes last.
        return t < 0 ? INT64_MIN : -t;
      };
      break;
  }
  // The earliest member with the highest score is kept, since ties never replace it. With Fastest,
  // 800 ms scores -800 and beats 1200 ms at -1200. A member without a time scores INT64_MIN, so it
  // is kept only when it comes first and no other member scores higher. With Newest, a missing
  // lastUpdateTime counts as 0.
  int best = 0;
  int64_t bestScore = score(ASet.Members[0]);
  for (int i = 1; i < n; ++i) {
    const int64_t s = score(ASet.Members[size_t(i)]);
    if (s > bestScore) {
      best = i;
      bestScore = s;
    }
  }
  return best;
}

std::vector<int64_t> MeasuredTimes(const std::vector<TCheckOutcome>& AOutcomes,
                                   const std::vector<const JSONObject*>& ASources) {
  std::vector<int64_t> times(ASources.size(), kNoProbeTime);
  for (const TCheckOutcome& o : AOutcomes) {
    // An outcome counts only when its position lies in range, it was not skipped, and the source
    // there still has the bookSourceUrl the check saw. Outcomes from a list that has changed since
    // are therefore ignored.
    if (o.Position < 0 || size_t(o.Position) >= ASources.size() || o.Skipped) continue;
    const JSONObject* source = ASources[size_t(o.Position)];
    String owned;
    if (!source || TextOf(source, kBookSourceUrl, owned) != StringView(o.BookSourceUrl)) continue;
    // A dead copy is slowest; one the check could not judge keeps its respondTime.
    times[size_t(o.Position)] = o.Alive()               ? std::max<int64_t>(o.ElapsedMs, 0)
                                : o.Verdict == cvDead ? kProbeFailed
                                                      : kNoProbeTime;
  }
  return times;
}

// ---------------------------------------------------------------- texts

String DuplicateReasonText(const TDuplicateSet& ASet, bool ARealDedupe) {
  switch (ASet.Mode) {
    case TDuplicateMode::Address:
      return u"地址相同：" + ASet.Key;
    case TDuplicateMode::Site:
      return u"站点相同：" + ASet.Key;
    default:
      return ARealDedupe ? String(u"规则相同（不比较名称和分组）") : String(u"规则、名称和分组相同");
  }
}

String DuplicateMemberText(const JSONObject* ASource) {
  // Group, name and address; an exception from reading or formatting gives an empty line.
  String a, b, c;
  try {
    return Format(u"【%s】%s  %s", String(TextOf(ASource, kBookSourceGroup, a)),
                  String(TextOf(ASource, kBookSourceName, b)), String(TextOf(ASource, kBookSourceUrl, c)));
  } catch (const Exception&) {
    return String();
  }
}

// Sets are numbered from 1 and positions are shown 1-based, each line ending in CRLF. A set with
// Remove off is marked as keeping everything, and each of its members reads as kept.
String DuplicateSetsText(const std::vector<TDuplicateSet>& ASets, bool ARealDedupe) {
  String out;
  int number = 0;
  for (const TDuplicateSet& set : ASets) {
    out += Format(u"%d. %s%s\r\n", ++number, DuplicateReasonText(set, ARealDedupe),
                  set.Remove ? String() : String(u"（保留全部）"));
    for (int i = 0; i < int(set.Members.size()); ++i) {
      const TDuplicateMember& m = set.Members[size_t(i)];
      const bool kept = !set.Remove || i == set.Kept;
      out += Format(u"   %s #%d %s\r\n", kept ? String(u"保留") : String(u"删除"), m.Position + 1,
                    DuplicateMemberText(m.Source));
    }
  }
  return out;
}

// Each set writes its reason, key, kept member and a removed array, which stays empty when Remove
// is off. Positions are 1-based and the whole report is saved as UTF-8.
Bytes DuplicateReportJson(const std::vector<TDuplicateSet>& ASets) {
  JSONArray list;
  auto describe = [](JSONObject* AItem, const TDuplicateMember& AMember) {
    String a, b;
    AItem->SetInt(u"position", AMember.Position + 1);
    AItem->SetString(kBookSourceName, String(TextOf(AMember.Source, kBookSourceName, a)));
    AItem->SetString(kBookSourceUrl, String(TextOf(AMember.Source, kBookSourceUrl, b)));
  };
  for (const TDuplicateSet& set : ASets) {
    JSONObject* item = list.AddChildObject();
    item->SetString(u"reason", FromUtf8(DuplicateModeName(set.Mode)));
    item->SetString(u"key", set.Key);
    describe(item->AddChildObject(u"kept"), set.KeptMember());
    JSONArray* removed = item->AddChildArray(u"removed");
    for (int i = 0; i < int(set.Members.size()); ++i)
      if (i != set.Kept && set.Remove) describe(removed->AddChildObject(), set.Members[size_t(i)]);
  }
  TMemoryStream mem;
  list.SaveToStream(mem, 4, teUTF8, false, false);
  return mem.Data();
}

// ---------------------------------------------------------------- removal

std::vector<const JSONObject*> SourcesOf(TSourceCollection& ASources) {
  // Takes the snapshot under the collection's lock. Non-object elements become nullptr, so indexes
  // still match the collection's. The pointers belong to the collection and are only usable while
  // it keeps those objects.
  std::lock_guard<std::mutex> lock(ASources.Lock());
  JSONArray& all = ASources.Data();
  std::vector<const JSONObject*> sources;
  sources.reserve(size_t(all.Count()));
  for (int i = 0; i < all.Count(); ++i) {
    JSONBase* item = all.GetItems(i)->GetObject();
    sources.push_back(item && item->IsJSONObject() ? static_cast<JSONObject*>(item) : nullptr);
  }
  return sources;
}

int RemoveDuplicateSets(TSourceCollection& ACollection, const std::vector<TDuplicateSet>& ASets) {
  TSourceCollection& collection = ACollection;
  // Where each source stands now, found by identity: nothing is read
  // through a pointer that may have gone.
  std::unordered_map<const JSONObject*, int> positionOf;
  std::vector<int> order;
  {
    // Current positions are read under the lock, and afterwards pointers are only compared, never
    // dereferenced. order starts as the identity.
    std::lock_guard<std::mutex> lock(collection.Lock());
    JSONArray& all = collection.Data();
    positionOf.reserve(size_t(all.Count()));
    for (int i = 0; i < all.Count(); ++i)
      if (JSONBase* item = all.GetItems(i)->GetObject()) positionOf.emplace(static_cast<JSONObject*>(item), i);
    order.resize(size_t(all.Count()));
  }
  std::iota(order.begin(), order.end(), 0);
  std::unordered_set<const JSONObject*> leaving;
  for (const TDuplicateSet& set : ASets) {
    // Sets with Remove off or fewer than two members are left alone. A set whose kept copy is no
    // longer in the collection is skipped whole, so none of its members is removed.
    if (!set.Remove || set.Members.size() < 2) continue;
    auto kept = positionOf.find(set.KeptMember().Source);
    if (kept == positionOf.end()) continue;
    int first = kept->second;
    for (const TDuplicateMember& m : set.Members) {
      auto it = positionOf.find(m.Source);
      if (it == positionOf.end() || m.Source == set.KeptMember().Source) continue;
      // first ends as the smallest current position among the kept copy and its still-present
      // members. Example: kept at 7 and a member at 2 swap order entries 2 and 7, so the kept copy
      // takes place 2 and the member moves to 7 before it is removed.
      first = std::min(first, it->second);
      leaving.insert(m.Source);
    }
    // The kept copy changes places with the first member, which leaves.
    std::swap(order[size_t(first)], order[size_t(kept->second)]);
  }
  // When nothing leaves, no change is opened and 0 is returned.
  if (leaving.empty()) return 0;
  collection.BeginChange(u"删除重复书源");
  int removed = 0;
  // EndChange is called on both paths so an exception from Reorder or RemoveWhere never leaves the
  // change open; the exception is then rethrown.
  try {
    collection.Reorder(order);
    removed = collection.RemoveWhere([&](const JSONObject* ASource) { return leaving.count(ASource) > 0; });
  } catch (...) {
    collection.EndChange();
    throw;
  }
  collection.EndChange();
  return removed;
}

// ---------------------------------------------------------------- the job

TDuplicateScanJob::~TDuplicateScanJob() {
  // Setting FStop makes a running scan's progress callback return false. Clear is repeated while
  // it reports removed jobs for this object.
  FStop = true;
  if (!FStarted) return;
  while (GlobalWorkers->Clear(static_cast<void*>(this), -1, true) > 0) {
  }
  // Cleared before it ran: nothing else will say it is done.
  FDone = true;
}

void TDuplicateScanJob::Start(TSourceCollection& ASources, TDuplicateOptions AOptions) {
  // The snapshot is taken on the caller's thread. FMax is preset to the count, so progress reads 0
  // of n before the worker starts.
  FSources = SourcesOf(ASources);
  FOptions = std::move(AOptions);
  FStop = false;
  FDone = false;
  FPosition = 0;
  FMax = int(FSources.size());
  FStarted = true;
  GlobalWorkers->Post(MakeJobProc<&TDuplicateScanJob::Execute>(this), nullptr, false);
}

// The scan goes on only while FStop is unset and the worker job is not terminated. An exception
// leaves an empty scan and becomes FError text.
void TDuplicateScanJob::Execute(PJob AJob) {
  TDuplicateScan scan;
  String error;
  try {
    scan = FindDuplicateSets(FSources, FOptions, [&](int ADone, int ATotal) {
      FPosition = ADone;
      FMax = ATotal;
      return !FStop.load() && !AJob->IsTerminated();
    });
  } catch (const Exception& E) {
    error = E.Message();
  } catch (const std::exception& E) {
    error = FromUtf8(E.what());
  }
  {
    std::lock_guard<std::mutex> lock(FLock);
    FResult = std::move(scan);
    FError = std::move(error);
  }
  // FDone is stored with release after the result is published under FLock, so a thread that sees
  // Done can take the result.
  FDone.store(true, std::memory_order_release);
}

// Moves the result out, so only the first call after a run receives the sets.
TDuplicateScan TDuplicateScanJob::TakeResult() {
  std::lock_guard<std::mutex> lock(FLock);
  return std::move(FResult);
}

String TDuplicateScanJob::Error() {
  std::lock_guard<std::mutex> lock(FLock);
  return FError;
}

void TDuplicateScanJob::WaitDone(const std::function<void()>& ATick) {
  // Polls every 5 ms with no time limit, calling ATick each round until the scan reports done.
  while (!Done()) {
    if (ATick) ATick();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}
