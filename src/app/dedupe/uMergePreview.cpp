/*
 * Builds a preview of merging a loaded file into the collection, then applies it. ClassifyMerge
 * indexes the collection's sources by their exact bookSourceUrl and walks the file, where only the
 * last copy of each address counts. Each address is classed as new, identical or changed by
 * comparing it with every collection source of that address through SameRules. ApplyMerge takes
 * that preview and, inside one BeginChange/EndChange pair, rewrites the stale sources that are
 * still present through UpdateSourceInPlace, then moves the new file elements into the collection.
 * The preview holds raw pointers into both the collection and the file, so ApplyMerge checks the
 * stale ones again by identity.
 */
#include "app/dedupe/uMergePreview.h"
#include "app/format3/uSourceMembers.h"

#include <algorithm>
#include <ctime>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "app/sources/uRemoveRepeat.h"
#include "app/sources/uSourceCollection.h"
#include "json/KivJson.h"
#include "support/KivStr.h"

namespace {


// A string value is returned as a view of its stored UTF-16 data (ValueSize is in bytes, hence /2)
// without copying. Other types are converted into AOwned, which must outlive the view. A missing
// member gives an empty view, so every source without an address shares that one key.
StringView AddressOf(const JSONObject* ASource, String& AOwned) {
  PJSONValue v = ASource->GetItem(kBookSourceUrl);
  if (!v) return StringView();
  if (v->Type() == jdtString)
    return StringView(reinterpret_cast<const char16_t*>(v->ValueData()), v->ValueSize() / 2);
  AOwned = v->AsString();
  return AOwned;
}

// Null, container or unreadable values count as 0, which UpdateTimeText shows as having no time.
int64_t UpdateTimeOf(const JSONObject* ASource) {
  try {
    PJSONValue v = ASource->GetItem(u"lastUpdateTime");
    return v && v->Type() != jdtObject && v->Type() != jdtNull ? v->AsInt64() : 0;
  } catch (const Exception&) {
    return 0;
  }
}

// Members that say nothing about how a source reads a site: the app's
// bookkeeping, and the name and group the user gives it.
bool IsBookkeeping(StringView AName) {
  // Names are matched without ASCII case, so "Enabled" is bookkeeping too.
  for (StringView n : {kBookSourceName, kBookSourceGroup, u"enable", u"enabled", u"enabledExplore",
                       u"enabledCookieJar", u"serialNumber", u"customOrder", u"weight", u"lastUpdateTime",
                       u"respondTime", u"bookSourceComment", u"exploreScreen"})
    if (SameTextAscii(AName, n)) return true;
  return false;
}

// A member's text: strings as they are stored, containers as written, null empty.
StringView MemberText(PJSONValue AValue, String& AOwned) {
  // Mirrors AddressOf: stored strings are viewed in place, and anything else is converted into
  // AOwned.
  if (AValue->Type() == jdtString)
    return StringView(reinterpret_cast<const char16_t*>(AValue->ValueData()), AValue->ValueSize() / 2);
  try {
    // Objects and arrays are compared by their written text, and null becomes empty so it counts
    // as absent. If AsString throws, the value's own ToString is used instead.
    AOwned = AValue->GetObject() ? AValue->GetObject()->ToString() : AValue->Type() == jdtNull ? String()
                                                                                                : AValue->AsString();
  } catch (const Exception&) {
    AOwned = AValue->ToString();
  }
  return AOwned;
}

bool SameIgnoringAsciiCase(StringView A, StringView B) {
  // Only ASCII letters are folded: "Ab" matches "aB", but non-ASCII letters that differ only in
  // case do not.
  if (A.size() != B.size()) return false;
  for (size_t i = 0; i < A.size(); ++i)
    if (A[i] != B[i] && LowerAscii(A[i]) != LowerAscii(B[i])) return false;
  return true;
}

// Every member besides the bookkeeping ones reads the same in both (names
// and ASCII letters without case; an empty member counts as absent).
bool SameOutsideBookkeeping(const JSONObject* A, const JSONObject* B) {
  // The first loop only proves that A's non-empty members exist and match in B, and the counts
  // catch B's extras. For example, A {searchUrl:"x"} against B {searchUrl:"x", header:""} gives 1
  // and 1, so they are the same. If B's header were "h", the counts would be 1 and 2, so they
  // differ.
  int inA = 0, inB = 0;
  for (PJSONValue v : *A) {
    if (IsBookkeeping(v->Name())) continue;
    String ownA, ownB;
    const StringView a = MemberText(v, ownA);
    if (a.empty()) continue;
    ++inA;
    PJSONValue w = B->GetItem(v->Name());
    if (!w || !SameIgnoringAsciiCase(a, MemberText(w, ownB))) return false;
  }
  for (PJSONValue w : *B) {
    String own;
    if (!IsBookkeeping(w->Name()) && !MemberText(w, own).empty()) ++inB;
  }
  return inA == inB;
}

// Same rules: the duplicate rule without names and groups, and, as long as
// that rule reads only the flat format's fields, every other member besides
// the bookkeeping ones (the current format's rule objects, searchUrl, ...).
bool SameRules(const JSONObject* A, const JSONObject* B) {
  // The cheap duplicate-rule test runs first, so the member-by-member pass only runs for pairs
  // that already match on it.
  return IsRepeat(A, B, true) && SameOutsideBookkeeping(A, B);
}

// ATarget's own member AKey (or its absence) into AResult.
void KeepMember(JSONObject& AResult, const JSONObject* ATarget, StringView AKey) {
  // There are three cases. If the member is absent from the target, every copy of it is deleted
  // from the result (the loop covers repeated names). A container replaces the result's member
  // outright with a copy. A scalar is copied into the result's existing member, or into a newly
  // added one.
  PJSONValue mine = ATarget->GetItem(AKey);
  PJSONValue theirs = AResult.GetItem(AKey);
  if (!mine) {
    while (AResult.Contains(AKey)) AResult.Delete(AKey);
    return;
  }
  if (JSONBase* container = mine->GetObject()) {
    while (AResult.Contains(AKey)) AResult.Delete(AKey);
    AResult.Put(mine->Name(), container->Copy());
    return;
  }
  if (!theirs) theirs = AResult.Add(mine->Name());
  theirs->CopyValue(mine);
}

}  // namespace

int TMergePreview::Count(TMergeKind AKind) const {
  return int(std::count_if(Items.begin(), Items.end(), [AKind](const TMergeItem& I) { return I.Kind == AKind; }));
}

int TMergePreview::RepeatedChanged() const {
  return int(std::count_if(Items.begin(), Items.end(),
                           [](const TMergeItem& I) { return I.Kind == TMergeKind::Changed && I.Copies > 1; }));
}

int TMergePreview::StaleSources() const {
  // Sums the stale sources of changed items only, so an update rewrites exactly this many sources.
  int count = 0;
  for (const TMergeItem& item : Items)
    if (item.Kind == TMergeKind::Changed) count += int(item.Stale.size());
  return count;
}

std::vector<const JSONObject*> FileSources(const JSONArray& ALoaded) {
  // Keeps one slot per element of ALoaded, so a FileIndex taken from this vector also indexes
  // ALoaded.
  std::vector<const JSONObject*> sources;
  sources.reserve(size_t(ALoaded.Count()));
  for (int i = 0; i < ALoaded.Count(); ++i) {
    JSONBase* item = ALoaded.GetItems(i)->GetObject();
    const JSONObject* object = item && item->IsJSONObject() ? static_cast<JSONObject*>(item) : nullptr;
    sources.push_back(TSourceCollection::IsSource(object) ? object : nullptr);
  }
  return sources;
}

TMergePreview ClassifyMerge(const std::vector<const JSONObject*>& ACollection,
                            const std::vector<const JSONObject*>& AIncoming) {
  // Views into the sources' own texts: the sources outlive the maps.
  std::vector<String> owned(ACollection.size() + AIncoming.size());
  // The size is fixed in advance and each non-null source uses exactly one slot, so the vector
  // never grows and the views into it stay valid.
  size_t nextOwned = 0;
  // Each address's sources in collection order.
  std::unordered_map<StringView, std::vector<int>> positionsOf;
  positionsOf.reserve(ACollection.size());
  for (size_t i = 0; i < ACollection.size(); ++i)
    if (ACollection[i]) positionsOf[AddressOf(ACollection[i], owned[nextOwned++])].push_back(int(i));

  // The file's last copy of each address stands for it.
  std::unordered_map<StringView, int> lastOf;
  lastOf.reserve(AIncoming.size());
  std::vector<StringView> addressOf(AIncoming.size());
  for (size_t i = 0; i < AIncoming.size(); ++i) {
    if (!AIncoming[i]) continue;
    addressOf[i] = AddressOf(AIncoming[i], owned[nextOwned++]);
    // Later copies overwrite earlier ones. For a file holding addresses a, b, a at indexes 0, 1,
    // 2, lastOf[a] is 2, index 0 counts as Superseded, and the items are b and then a.
    lastOf[addressOf[i]] = int(i);
  }

  TMergePreview preview;
  for (size_t i = 0; i < AIncoming.size(); ++i) {
    if (!AIncoming[i]) continue;
    if (lastOf[addressOf[i]] != int(i)) {
      ++preview.Superseded;
      continue;
    }
    TMergeItem item;
    item.FileIndex = int(i);
    item.Incoming = AIncoming[i];
    item.IncomingTime = UpdateTimeOf(item.Incoming);
    auto it = positionsOf.find(addressOf[i]);
    if (it == positionsOf.end()) {
      item.Kind = TMergeKind::New;
    } else {
      // Position and Existing name the first copy in collection order, while Stale gathers every
      // copy that differs. An address is Identical only when all its copies match.
      item.Position = it->second.front();
      item.Existing = ACollection[size_t(item.Position)];
      item.ExistingTime = UpdateTimeOf(item.Existing);
      item.Copies = int(it->second.size());
      for (int p : it->second)
        if (!SameRules(ACollection[size_t(p)], item.Incoming)) item.Stale.push_back(ACollection[size_t(p)]);
      item.Kind = item.Stale.empty() ? TMergeKind::Identical : TMergeKind::Changed;
    }
    preview.Items.push_back(item);
  }
  return preview;
}

bool ParseKeepFields(std::string_view AText, TKeepFields& AFields, std::string& AUnknown) {
  // Fields are reset first, so only the words given are set.
  AFields = TKeepFields();
  size_t start = 0;
  // Using <= also examines the text after the last comma. Empty words such as those in
  // "name,,group" or after a trailing comma are skipped, but a wholly empty text fails with an
  // empty AUnknown. The loop ends once start passes the size.
  while (start <= AText.size()) {
    size_t comma = AText.find(',', start);
    if (comma == std::string_view::npos) comma = AText.size();
    const std::string_view word = AText.substr(start, comma - start);
    if (word == "name")
      AFields.Name = true;
    else if (word == "group")
      AFields.Group = true;
    else if (word == "enabled")
      AFields.Enabled = true;
    else if (word == "order")
      AFields.Order = true;
    else if (!word.empty() || AText.empty()) {
      AUnknown = std::string(word);
      return false;
    }
    start = comma + 1;
  }
  return true;
}

void UpdateSourceInPlace(JSONObject* ATarget, const JSONObject* ASource, const TKeepFields& AKeep) {
  // The incoming source is copied whole, and the kept fields then take back the target's own
  // members, or remove them where the target lacks them.
  std::unique_ptr<JSONObject> result(ASource->Clone());
  if (AKeep.Name) KeepMember(*result, ATarget, kBookSourceName);
  if (AKeep.Group) KeepMember(*result, ATarget, kBookSourceGroup);
  if (AKeep.Enabled) {
    KeepMember(*result, ATarget, u"enabled");
    KeepMember(*result, ATarget, u"enable");
  }
  if (AKeep.Order) {
    KeepMember(*result, ATarget, u"customOrder");
    KeepMember(*result, ATarget, u"serialNumber");
  }
  // The text is made before the target is touched: an error leaves it whole.
  const String text = result->ToString();
  ATarget->Parse(text, false);
}

TMergeCounts ApplyMerge(TSourceCollection& ACollection, JSONArray& ALoaded, const TMergePreview& APreview,
                        TMergeAction AAction, const TKeepFields& AKeep) {
  TSourceCollection& collection = ACollection;
  TMergeCounts counts;
  std::vector<int> added;
  for (const TMergeItem& item : APreview.Items) {
    // Unchanged counts addresses: the identical ones, and the changed ones when the action only
    // adds new sources.
    if (item.Kind == TMergeKind::New) added.push_back(item.FileIndex);
    if (item.Kind == TMergeKind::Identical || (item.Kind == TMergeKind::Changed && AAction == TMergeAction::AddNew))
      ++counts.Unchanged;
  }
  // The undo entry's label differs with the action.
  collection.BeginChange(AAction == TMergeAction::AddNew ? u"合并书源文件 - 只添加新书源" : u"合并书源文件");
  try {
    if (AAction == TMergeAction::AddNewUpdateChanged) {
      // The lock is held for the whole rewrite, and NoteRewriteLocked is called before each target
      // changes.
      std::lock_guard<std::mutex> lock(collection.Lock());
      JSONArray& all = collection.Data();
      // Only sources still in the collection are written (found by identity).
      std::unordered_set<const JSONBase*> present;
      present.reserve(size_t(all.Count()));
      // Membership is by object address, so stale pointers from the preview that are no longer in
      // the data are passed over.
      for (int i = 0; i < all.Count(); ++i) present.insert(all.GetItems(i)->GetObject());
      for (const TMergeItem& item : APreview.Items) {
        if (item.Kind != TMergeKind::Changed) continue;
        for (const JSONObject* stale : item.Stale) {
          if (!present.count(stale)) continue;
          auto* target = const_cast<JSONObject*>(stale);
          collection.NoteRewriteLocked(target);
          UpdateSourceInPlace(target, item.Incoming, AKeep);
          ++counts.Updated;
        }
      }
    }
    if (!added.empty()) {
      // Ascending indexes make the new sources arrive in file order, and Added is whatever Merge
      // reports.
      std::sort(added.begin(), added.end());
      JSONArray picked;
      for (JSONBase* source : ALoaded.ExtractItems(added)) picked.Add(source);
      counts.Added = collection.Merge(picked);
    }
  } catch (...) {
    collection.EndChange();
    throw;
  }
  collection.EndChange();
  return counts;
}

String UpdateTimeText(int64_t AMs) {
  // Zero or negative means no time. Otherwise the milliseconds are cut to whole seconds, so 1500
  // becomes 1.
  if (AMs <= 0) return u"无";
  const std::time_t t = std::time_t(AMs / 1000);
  std::tm tm{};
  // If local time cannot be computed, the raw millisecond number is shown instead.
  if (!localtime_r(&t, &tm)) return IntToStr(AMs);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return FromUtf8(buf);
}
