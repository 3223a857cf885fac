/*
 * Keeps the book-source list in memory as one JSON array guarded by FLock, with a group-name index
 * and an undo history. LoadFile and LoadStream parse every top-level value of a text into an
 * array, or hand back the addresses of a source list. Merge moves the sources of such an array
 * into the collection. Changes made between BeginChange and EndChange record steps into one open
 * entry, which EndChange numbers with a new revision and pushes for Undo and Redo. Removed sources
 * leave through ExtractLocked and then Release, which deletes only those that no recorded undo
 * step still holds.
 */
#include "app/sources/uSourceCollection.h"
#include "app/format3/uSourceMembers.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "app/sources/uBookSourceBean.h"
#include "app/sources/uGroupIndex.h"
#include "app/sources/uRemoteSource.h"
#include "json/KivJson.h"
#include "support/KivStr.h"
#include "support/KivStream.h"

namespace {

// ASCII-only case-insensitive substring test (the filter rule).
bool ContainsIgnoreAsciiCase(StringView AText, StringView ALowerNeedle) {
  // An empty needle matches any text; the needle must already be lower-case, since only the text's
  // units are lowered here.
  if (ALowerNeedle.empty()) return true;
  if (AText.size() < ALowerNeedle.size()) return false;
  // Each start from 0 to size minus needle length is tried: for "Abc" and "bc", last is 1 and
  // start 1 matches.
  const size_t last = AText.size() - ALowerNeedle.size();
  for (size_t i = 0; i <= last; ++i) {
    size_t k = 0;
    while (k < ALowerNeedle.size() && LowerAscii(AText[i + k]) == ALowerNeedle[k]) ++k;
    if (k == ALowerNeedle.size()) return true;
  }
  return false;
}

// A dot counts only after the last slash or backslash and not right after it: "a/b.txt" has an
// extension, while "dir.v/name" and "dir/.hidden" do not.
bool HasExtension(const String& AFileName) {
  size_t slash = AFileName.find_last_of(u"/\\");
  size_t dot = AFileName.rfind(u'.');
  return dot != String::npos && (slash == String::npos || dot > slash + 1);
}

// Null unless the element holds a JSON object (a text, a number or an array gives null); callers
// skip those.
JSONObject* ObjectAt(JSONArray& AData, int AIndex) {
  JSONBase* item = AData.GetItems(AIndex)->GetObject();
  return item && item->IsJSONObject() ? static_cast<JSONObject*>(item) : nullptr;
}

// Takes ownership of ARoot: null gives an empty array, an array is returned as it is, and an
// object must be a source or the load throws naming AName.
std::unique_ptr<JSONArray> SourcesOfRoot(JSONBase* ARoot, const String& AName) {
  std::unique_ptr<JSONBase> root(ARoot);
  if (!root) return std::make_unique<JSONArray>();  // an empty text holds nothing
  if (root->IsJSONArray()) return std::unique_ptr<JSONArray>(static_cast<JSONArray*>(root.release()));
  // Single sources are shared as one object: take it as a one-source file.
  if (!TSourceCollection::IsSource(static_cast<JSONObject*>(root.get())))
    throw Exception(Format(u"文件中没有书源：%s", AName));
  auto result = std::make_unique<JSONArray>();
  result->Add(root.release());
  return result;
}

// Every top-level value of a text: concatenated files and one source a line
// load whole. One value keeps the rules of a single root.
std::unique_ptr<JSONArray> SourcesOfValues(std::vector<std::unique_ptr<JSONBase>> AValues, const String& AName,
                                           int* AValueCount, std::vector<String>* AListed) {
  // The count is of top-level values before they are joined, so a caller can report how many the
  // text held.
  if (AValueCount) *AValueCount = int(AValues.size());
  // Only a text of exactly one value is read as a source list; its addresses fill AListed, and
  // null tells the caller that no sources came.
  if (AListed && AValues.size() == 1 && SourceListOf(AValues[0].get(), *AListed)) return nullptr;
  if (AValues.size() <= 1) return SourcesOfRoot(AValues.empty() ? nullptr : AValues[0].release(), AName);
  auto result = std::make_unique<JSONArray>();
  for (std::unique_ptr<JSONBase>& value : AValues) {
    // With several values, arrays give up their elements and other values are added whole:
    // "[a,b]{c}" becomes [a,b,c]. Non-sources among them are later left behind by Merge.
    if (value->IsJSONArray()) {
      auto* array = static_cast<JSONArray*>(value.get());
      std::vector<int> all(size_t(array->Count()));
      for (size_t i = 0; i < all.size(); ++i) all[i] = int(i);
      for (JSONBase* item : array->ExtractItems(all)) result->Add(item);
    } else {
      result->Add(value.release());
    }
  }
  return result;
}

}  // namespace

TSourceCollection::TSourceCollection()
    : FData(std::make_unique<JSONArray>()), FGroups(std::make_unique<TGroupIndex>()) {}

TSourceCollection::~TSourceCollection() = default;

int TSourceCollection::Count() {
  std::lock_guard<std::mutex> lock(FLock);
  return FData->Count();
}

// A source is any object with a non-empty bookSourceUrl; null is none.
bool TSourceCollection::IsSource(const JSONObject* AItem) {
  return AItem && !AItem->GetString(kBookSourceUrl).empty();
}

// ---------------------------------------------------------------- loading

std::unique_ptr<JSONArray> TSourceCollection::LoadFile(const String& AFileName, int* AValueCount, String* ATrailing,
                                                       std::vector<String>* AListed) {
  TFileStream file(AFileName, TFileStream::fmOpenRead);
  return LoadStream(file, AFileName, AValueCount, ATrailing, AListed);
}

std::unique_ptr<JSONArray> TSourceCollection::LoadStream(TStream& AStream, const String& AName, int* AValueCount,
                                                         String* ATrailing, std::vector<String>* AListed) {
  // Without ATrailing the parser's other overload is used; with it, ATrailing is handed to the
  // parser to fill.
  if (!ATrailing) return SourcesOfValues(JSONBase::ParserValues(AStream, true), AName, AValueCount, AListed);
  return SourcesOfValues(JSONBase::ParserValues(AStream, *ATrailing), AName, AValueCount, AListed);
}

// Takes only the sources from ASource: their indexes are found outside the lock, then they are
// extracted and added under it. The count returned is the number moved.
int TSourceCollection::Merge(JSONArray& ASource) {
  std::vector<int> taken;
  for (int i = 0; i < ASource.Count(); ++i) {
    try {
      PJSONValue item = ASource.GetItems(i);
      auto* object = item->Type() == jdtObject ? item->AsJsonObject() : nullptr;
      if (object && object->IsJSONObject() && IsSource(object)) taken.push_back(i);
    } catch (const Exception&) {
      // An element that cannot be examined is skipped like any other non-source.
    }
  }
  // Ownership of the taken elements passes from ASource here; ASource keeps everything that is not
  // a source.
  std::vector<JSONBase*> sources = ASource.ExtractItems(taken);
  std::lock_guard<std::mutex> lock(FLock);
  const int first = FData->Count();
  for (JSONBase* source : sources) {
    try {
      // A group that cannot be read leaves the index unchanged, but the source is still added.
      CountGroupsOf(static_cast<JSONObject*>(source));
    } catch (const Exception&) {
    }
    FData->Add(source);
  }
  const int count = int(sources.size());
  // The whole merge is one insert step: 3 sources merged into a list of 10 record positions 10, 11
  // and 12.
  RecordInsertLocked(first, std::move(sources));
  return count;
}

// ---------------------------------------------------------------- groups

void TSourceCollection::CountGroupsOf(JSONObject* ASource) {
  // Registers each trimmed group name in the index; Merge calls it with FLock held.
  for (const String& piece : TBookSourceItem(ASource).GetGroupList()) FGroups->Count(Trim(piece));
}

// Recounts from scratch how many sources name each group. The result is in the index's list order
// and leaves out groups that no source names.
std::vector<std::pair<String, int>> TSourceCollection::CountGroups() {
  std::lock_guard<std::mutex> lock(FLock);
  // By the index's name numbers: sources naming it, and the last one that did.
  std::vector<int> inUse, lastSource;
  for (int i = 0; i < FData->Count(); ++i) {
    // A group that is no text (an array, an object) counts in no group, as
    // when merging; raising here would end a refresh that runs from a destructor.
    try {
      JSONObject* source = ObjectAt(*FData, i);
      if (!source) continue;
      for (const String& piece : TBookSourceItem(source).GetGroupList()) {
        // Count gives the name's number and may add a new name, so the vectors grow to the index
        // size when a number beyond them appears.
        const size_t number = FGroups->Count(Trim(piece));
        if (number >= inUse.size()) {
          inUse.resize(FGroups->Size(), 0);
          lastSource.resize(FGroups->Size(), -1);
        }
        // A source naming "a,a" counts once for "a", because its index was already stored for that
        // number.
        if (lastSource[number] == i) continue;  // named twice by one source
        lastSource[number] = i;
        ++inUse[number];
      }
    } catch (const Exception&) {
    }
  }
  std::vector<std::pair<String, int>> counts;
  for (const size_t number : FGroups->ListOrder())
    if (number < inUse.size() && inUse[number] > 0) counts.emplace_back(FGroups->NameAt(number), inUse[number]);
  return counts;
}

std::vector<String> TSourceCollection::GroupNames() {
  std::lock_guard<std::mutex> lock(FLock);
  return FGroups->Names();
}

// ---------------------------------------------------------------- the view

bool TSourceCollection::MatchesFilter(const JSONObject* ASource, StringView ALowerFilter) {
  return ALowerFilter.empty() || ContainsIgnoreAsciiCase(ASource->GetString(kBookSourceGroup), ALowerFilter) ||
         ContainsIgnoreAsciiCase(ASource->GetString(kBookSourceName), ALowerFilter);
}

// The pointers stay owned by the collection; the filter is lower-cased once here for
// MatchesFilter.
std::vector<JSONObject*> TSourceCollection::FilterLocked(const String& AFilterText) {
  const String filter = LowerCaseAscii(AFilterText);
  const int n = FData->Count();
  std::vector<JSONObject*> shown;
  shown.reserve(size_t(n));
  for (int i = 0; i < n; ++i) {
    JSONObject* source = ObjectAt(*FData, i);
    if (source && MatchesFilter(source, filter)) shown.push_back(source);
  }
  return shown;
}

std::vector<JSONObject*> TSourceCollection::Filter(const String& AFilterText) {
  std::lock_guard<std::mutex> lock(FLock);
  return FilterLocked(AFilterText);
}

// ---------------------------------------------------------------- changes

bool TSourceCollection::Contains(const JSONObject* ASource) {
  // Compares by identity: an equal copy elsewhere in the list does not count.
  if (!ASource) return false;
  std::lock_guard<std::mutex> lock(FLock);
  return FData->IndexOfObject(ASource) >= 0;
}

void TSourceCollection::Add(JSONObject* ASource) {
  std::lock_guard<std::mutex> lock(FLock);
  // A pointer already in the list is ignored, so no source is ever held twice; otherwise the
  // collection owns it from here.
  if (FData->IndexOfObject(ASource) >= 0) return;
  FData->Add(static_cast<JSONBase*>(ASource));
  RecordInsertLocked(FData->Count() - 1, {ASource});
}

JSONObject* TSourceCollection::AddCopy(const JSONObject* ASource, const String& AName) {
  std::lock_guard<std::mutex> lock(FLock);
  // The copy is parsed from ASource's written text, so it shares no objects with ASource; only its
  // name is changed.
  JSONObject* copy = FData->AddChildObject();
  copy->Parse(ASource->ToString(), false);
  copy->SetString(kBookSourceName, AName);
  RecordInsertLocked(FData->Count() - 1, {copy});
  return copy;
}

std::vector<JSONBase*> TSourceCollection::ExtractLocked(const std::vector<int>& AIndexes) {
  std::vector<int> positions;
  // Positions are worked out only when recording, and they follow ExtractItems' choice: an index
  // out of range, without a container, or not above the previous one is skipped.
  if (RecordingLocked()) {
    // The positions of what ExtractItems takes: containers, each index once.
    for (int i : AIndexes)
      if (i >= 0 && i < FData->Count() && FData->GetItems(i)->GetObject() && (positions.empty() || positions.back() < i))
        positions.push_back(i);
  }
  // The taken sources are out of FData; the caller owns them until it passes them to Release.
  std::vector<JSONBase*> taken = FData->ExtractItems(AIndexes);
  if (RecordingLocked() && !taken.empty()) {
    // The remover frees them until it hands them over through Release.
    auto step = std::make_unique<TSourcesStep>(false, std::move(positions), taken);
    // Listed in FForeignSteps so that Release lets this step claim the sources it recorded instead
    // of deleting them.
    step->MarkForeign();
    FForeignSteps.push_back(step.get());
    RecordLocked(std::move(step));
  }
  return taken;
}

// Must be called without FLock held. OnSourcesLeaving hears of every source first; deletion then
// happens under the lock.
void TSourceCollection::Release(std::vector<JSONBase*>& ASources) {
  if (ASources.empty()) return;
  if (OnSourcesLeaving) OnSourcesLeaving(ASources);
  std::lock_guard<std::mutex> lock(FLock);
  if (FForeignSteps.empty()) {
    for (JSONBase* source : ASources) delete source;
  } else {
    // What an undo entry recorded stays alive there.
    std::unordered_set<JSONBase*> released(ASources.begin(), ASources.end());
    for (auto it = FForeignSteps.begin(); it != FForeignSteps.end();) {
      (*it)->Claim(released);
      // A step that has claimed everything it recorded is Ready and leaves the list; the others
      // wait for a later Release.
      it = (*it)->Ready() ? FForeignSteps.erase(it) : it + 1;
    }
    for (JSONBase* source : ASources)
      if (released.count(source)) delete source;
  }
  ASources.clear();
}

// Release runs after the lock scope ends because it takes FLock itself, and std::mutex is not
// recursive.
int TSourceCollection::RemoveAt(const std::vector<int>& AIndexes) {
  std::vector<JSONBase*> gone;
  {
    std::lock_guard<std::mutex> lock(FLock);
    gone = ExtractLocked(AIndexes);
  }
  const int count = int(gone.size());
  Release(gone);
  return count;
}

int TSourceCollection::RemoveWhere(const std::function<bool(const JSONObject*)>& APredicate) {
  std::vector<JSONBase*> gone;
  {
    std::lock_guard<std::mutex> lock(FLock);
    std::vector<int> indexes;
    // The predicate is given null for an element that is not an object.
    for (int i = 0; i < FData->Count(); ++i)
      if (APredicate(ObjectAt(*FData, i))) indexes.push_back(i);
    // One pass by position: the same text twice is still two sources.
    if (!indexes.empty()) gone = ExtractLocked(indexes);
  }
  const int count = int(gone.size());
  Release(gone);
  return count;
}

void TSourceCollection::RemoveAll() {
  // Goes through RemoveWhere, so clearing the list is recorded and can be undone like any removal.
  RemoveWhere([](const JSONObject*) { return true; });
}

void TSourceCollection::Sort(TSourceSortKey AKey) {
  const StringView key = AKey == sskGroup ? StringView(kBookSourceGroup) : StringView(kBookSourceName);
  std::lock_guard<std::mutex> lock(FLock);
  // For undo the new order is kept as positions, not as copies.
  std::unordered_map<const JSONBase*, int> before;
  if (RecordingLocked()) {
    before.reserve(size_t(FData->Count()));
    for (int i = 0; i < FData->Count(); ++i) before.emplace(FData->GetItems(i)->GetObject(), i);
  }
  // Compares case-sensitively, unit by unit; an element without an object compares equal to
  // anything.
  FData->Sort([key](PJSONValue A, PJSONValue B) -> int {
    JSONBase* a = A ? A->GetObject() : nullptr;
    JSONBase* b = B ? B->GetObject() : nullptr;
    if (!a || !b || !a->IsJSONObject() || !b->IsJSONObject()) return 0;
    String x = static_cast<JSONObject*>(a)->GetString(key);
    String y = static_cast<JSONObject*>(b)->GetString(key);
    return x.compare(y) < 0 ? -1 : (x == y ? 0 : 1);
  });
  // Elements without an object share the single null key, leaving before smaller than the list;
  // then, or when nothing is recording, no step is kept.
  if (!RecordingLocked() || before.size() != size_t(FData->Count())) return;
  std::vector<int> order(before.size());
  bool moved = false;
  for (int i = 0; i < FData->Count(); ++i) {
    // order[i] is the old position of the source now at i: [A,B] sorted to [B,A] gives [1,0].
    order[size_t(i)] = before[FData->GetItems(i)->GetObject()];
    moved = moved || order[size_t(i)] != i;
  }
  if (moved) RecordLocked(std::make_unique<TOrderStep>(std::move(order)));
}

// AOrder must be a permutation giving, for each new place, the old index. With n = 3, {2,0,1}
// moves the last source to the front, while a wrong length, an out-of-range index or a repeat
// returns false.
bool TSourceCollection::Reorder(const std::vector<int>& AOrder) {
  std::lock_guard<std::mutex> lock(FLock);
  const size_t n = size_t(FData->Count());
  if (AOrder.size() != n) return false;
  std::vector<char> seen(n, 0);
  bool moved = false;
  for (size_t i = 0; i < n; ++i) {
    const int from = AOrder[i];
    if (from < 0 || size_t(from) >= n || seen[size_t(from)]) return false;
    seen[size_t(from)] = 1;
    moved = moved || size_t(from) != i;
  }
  if (!moved) return true;
  auto step = std::make_unique<TOrderStep>(AOrder);
  std::vector<JSONBase*> none;
  // The move is done by the step's own Redo, so applying it and redoing it run the same code.
  step->Redo(*FData, none);
  if (RecordingLocked()) RecordLocked(std::move(step));
  return true;
}

void TSourceCollection::ReplaceGroups(const TReplaceGroupInput& AInput) {
  if (!IsGroupRenameUseful(AInput)) return;
  std::lock_guard<std::mutex> lock(FLock);
  TRewriteStep* step = nullptr;
  if (RecordingLocked()) {
    auto made = std::make_unique<TRewriteStep>(String(kBookSourceGroup));
    step = made.get();
    RecordLocked(std::move(made));
  }
  for (int i = 0; i < FData->Count(); ++i) {
    JSONObject* source = ObjectAt(*FData, i);
    if (!source) continue;
    // Each source is noted before renaming and the note is dropped if the rename changed nothing,
    // so the step holds only changed sources.
    if (step) step->NoteBefore(source);
    RenameGroupsOf(source, AInput);
    if (step) step->DropLastIfUnchanged();
  }
}

String TSourceCollection::ExportFileName(String AFileName) {
  if (!HasExtension(AFileName)) AFileName += u".json";
  return AFileName;
}

void TSourceCollection::Export(String AFileName) {
  AFileName = ExportFileName(AFileName);
  std::lock_guard<std::mutex> lock(FLock);
  // The whole list is written in UTF-8 under the lock, with the name given ".json" when it has no
  // extension.
  FData->SaveToFile(AFileName, 4, teUTF8, false);
}

// ---------------------------------------------------------------- undo

void TSourceCollection::RecordLocked(std::unique_ptr<TUndoStep> AStep) { FOpen->Steps.push_back(std::move(AStep)); }

void TSourceCollection::RecordInsertLocked(int AFirst, std::vector<JSONBase*> ASources) {
  if (!RecordingLocked() || ASources.empty()) return;
  std::vector<int> positions(ASources.size());
  // Inserted sources are taken as consecutive from AFirst.
  for (size_t i = 0; i < positions.size(); ++i) positions[i] = AFirst + int(i);
  RecordLocked(std::make_unique<TSourcesStep>(true, std::move(positions), std::move(ASources)));
}

void TSourceCollection::NoteRewriteLocked(JSONObject* ASource, StringView AKey) {
  if (!RecordingLocked() || !ASource) return;
  // A run notes thousands of sources: they share one step while nothing else comes between.
  auto* last = FOpen->Steps.empty() ? nullptr : dynamic_cast<TRewriteStep*>(FOpen->Steps.back().get());
  // A step of another kind or for another key in between starts a new rewrite step.
  if (!last || last->Key() != AKey) {
    auto made = std::make_unique<TRewriteStep>(String(AKey));
    last = made.get();
    RecordLocked(std::move(made));
  }
  last->NoteBefore(ASource);
}

void TSourceCollection::NoteGroupWriteLocked(JSONObject* ASource) { NoteRewriteLocked(ASource, kBookSourceGroup); }

// Called with entries pushed out of the history. Their steps leave FForeignSteps first so that
// Release never reaches a destroyed step; clearing destroys the steps and any sources they kept.
void TSourceCollection::DropEntriesLocked(std::vector<std::unique_ptr<TUndoEntry>> AEntries) {
  if (AEntries.empty()) return;
  if (!FForeignSteps.empty()) {
    for (const auto& entry : AEntries)
      for (const auto& step : entry->Steps)
        FForeignSteps.erase(std::remove(FForeignSteps.begin(), FForeignSteps.end(), step.get()), FForeignSteps.end());
  }
  // The removed sources they kept go with them.
  AEntries.clear();
}

void TSourceCollection::BeginChange(const String& ACaption) {
  std::lock_guard<std::mutex> lock(FLock);
  // Only the outermost BeginChange opens an entry; a nested call's caption is ignored.
  if (FChangeDepth++ > 0) return;
  FOpen = std::make_unique<TUndoEntry>();
  FOpen->Caption = ACaption;
}

void TSourceCollection::EndChange() {
  std::lock_guard<std::mutex> lock(FLock);
  // An EndChange without a matching BeginChange does nothing; only the outermost one closes the
  // entry.
  if (FChangeDepth == 0 || --FChangeDepth > 0) return;
  std::unique_ptr<TUndoEntry> entry = std::move(FOpen);
  for (auto& step : entry->Steps) step->Finish();
  std::erase_if(entry->Steps, [](const auto& AStep) { return AStep->Empty(); });
  // An entry whose steps all turned out empty is discarded, and the revision stays the same.
  if (entry->Steps.empty()) return;
  entry->RevisionBefore = FRevision;
  // FLastRevision only grows: at revision 3, undoing to 2 and then making a new change gives 4,
  // never 3 again.
  FRevision = ++FLastRevision;
  entry->RevisionAfter = FRevision;
  DropEntriesLocked(FUndo.Push(std::move(entry)));
}

bool TSourceCollection::CanUndo() {
  std::lock_guard<std::mutex> lock(FLock);
  const TUndoEntry* entry = FUndo.NextUndo();
  // Nothing can be undone while a change is open, or while the entry is not Ready.
  return FChangeDepth == 0 && entry && entry->Ready();
}

bool TSourceCollection::CanRedo() {
  std::lock_guard<std::mutex> lock(FLock);
  const TUndoEntry* entry = FUndo.NextRedo();
  return FChangeDepth == 0 && entry && entry->Ready();
}

String TSourceCollection::UndoCaption() {
  std::lock_guard<std::mutex> lock(FLock);
  const TUndoEntry* entry = FUndo.NextUndo();
  return entry ? entry->Caption : String();
}

String TSourceCollection::RedoCaption() {
  std::lock_guard<std::mutex> lock(FLock);
  const TUndoEntry* entry = FUndo.NextRedo();
  return entry ? entry->Caption : String();
}

bool TSourceCollection::Undo() {
  std::vector<JSONBase*> leaving;
  {
    std::lock_guard<std::mutex> lock(FLock);
    TUndoEntry* entry = FUndo.NextUndo();
    if (FChangeDepth > 0 || !entry || !entry->Ready()) return false;
    // Steps are undone last to first, so each one meets the positions it recorded.
    for (auto it = entry->Steps.rbegin(); it != entry->Steps.rend(); ++it) (*it)->Undo(*FData, leaving);
    FUndo.Undone();
    FRevision = entry->RevisionBefore;
  }
  // Runs after the lock is released; the sources leaving here are not deleted.
  if (!leaving.empty() && OnSourcesLeaving) OnSourcesLeaving(leaving);
  return true;
}

bool TSourceCollection::Redo() {
  std::vector<JSONBase*> leaving;
  {
    std::lock_guard<std::mutex> lock(FLock);
    TUndoEntry* entry = FUndo.NextRedo();
    if (FChangeDepth > 0 || !entry || !entry->Ready()) return false;
    for (auto& step : entry->Steps) step->Redo(*FData, leaving);
    FUndo.Redone();
    FRevision = entry->RevisionAfter;
  }
  if (!leaving.empty() && OnSourcesLeaving) OnSourcesLeaving(leaving);
  return true;
}

void TSourceCollection::SetUndoLimit(size_t ALimit) {
  std::lock_guard<std::mutex> lock(FLock);
  // Entries beyond the new limit are dropped along with whatever sources they kept.
  DropEntriesLocked(FUndo.SetLimit(ALimit));
}

uint64_t TSourceCollection::Revision() {
  std::lock_guard<std::mutex> lock(FLock);
  return FRevision;
}
