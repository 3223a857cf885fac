/*
 * Applies and reverses recorded changes to the JSON array of sources. TSourcesStep moves a set of
 * sources in or out at given positions and owns them while they are out of the array. TOrderStep
 * permutes the whole array, and TRewriteStep keeps text snapshots of sources before and after a
 * rewrite. TUndoEntry groups steps, and TUndoStack keeps entries with FApplied counting those
 * done, so entries at index FApplied and above are redoable. Push, SetLimit and Clear never
 * destroy entries but return the ones they drop, and sources leaving the array go into ALeaving
 * rather than being deleted.
 */
#include "app/sources/uUndoStack.h"

#include <algorithm>
#include <numeric>

#include "json/KivJson.h"

namespace {

// Every element of the collection is a source object (its verbs add nothing
// else), so taking all containers out empties the array.
std::vector<JSONBase*> TakeAll(JSONArray& AData) {
  // Positions 0..n-1, so ExtractItems takes every element out in order.
  std::vector<int> all(size_t(AData.Count()));
  std::iota(all.begin(), all.end(), 0);
  return AData.ExtractItems(all);
}

void PutAll(JSONArray& AData, const std::vector<JSONBase*>& ASources) {
  for (JSONBase* source : ASources) AData.Add(source);
}

}  // namespace

// ---------------------------------------------------------------- sources in and out

TSourcesStep::TSourcesStep(bool AInserted, std::vector<int> APositions, std::vector<JSONBase*> ASources)
    : FInserted(AInserted), FOut(!AInserted), FPositions(std::move(APositions)), FSources(std::move(ASources)) {}

// While the sources sit in the array the array owns them, so only sources that are out are
// deleted, and among those only the ones not marked foreign.
TSourcesStep::~TSourcesStep() {
  if (!FOut) return;
  for (size_t i = 0; i < FSources.size(); ++i)
    if (FForeign.empty() || !FForeign[i]) delete FSources[i];
}

// Each foreign source found in AReleased leaves the set and becomes owned by this step; once none
// stay foreign, FForeign is cleared so the destructor deletes them all.
void TSourcesStep::Claim(std::unordered_set<JSONBase*>& AReleased) {
  bool all = true;
  for (size_t i = 0; i < FForeign.size(); ++i) {
    if (FForeign[i] && AReleased.erase(FSources[i]) > 0) FForeign[i] = 0;
    all = all && !FForeign[i];
  }
  if (all) FForeign.clear();
}

void TSourcesStep::PutIn(JSONArray& AData) {
  const int count = AData.Count();
  bool atEnd = true;
  // Fast path when the positions are count, count+1, ...: with 5 elements and positions {5,6}, the
  // sources are just appended.
  for (size_t i = 0; i < FPositions.size() && atEnd; ++i) atEnd = FPositions[i] == count + int(i);
  if (atEnd) {
    PutAll(AData, FSources);
  } else {
    // One pass over the whole array instead of one shift per source.
    const std::vector<JSONBase*> kept = TakeAll(AData);
    std::vector<JSONBase*> merged;
    merged.reserve(kept.size() + FSources.size());
    size_t k = 0, s = 0;
    while (k < kept.size() || s < FSources.size()) {
      // The positions must ascend and name final indexes. For kept [A,B,C], sources [X,Y] and
      // positions {1,3} the merge gives A X B Y C, and sources left over once kept runs out are
      // appended.
      if (s < FSources.size() && (size_t(FPositions[s]) == merged.size() || k == kept.size()))
        merged.push_back(FSources[s++]);
      else
        merged.push_back(kept[k++]);
    }
    PutAll(AData, merged);
  }
  // The array owns the sources again, so the destructor leaves them alone.
  FOut = false;
}

void TSourcesStep::TakeOut(JSONArray& AData, std::vector<JSONBase*>& ALeaving) {
  // This step now owns the taken sources, and the caller learns of them through ALeaving.
  const std::vector<JSONBase*> taken = AData.ExtractItems(FPositions);
  ALeaving.insert(ALeaving.end(), taken.begin(), taken.end());
  FOut = true;
}

// An insertion is undone by taking the sources out; a removal is undone by putting them back.
void TSourcesStep::Undo(JSONArray& AData, std::vector<JSONBase*>& ALeaving) {
  if (FInserted)
    TakeOut(AData, ALeaving);
  else
    PutIn(AData);
}

void TSourcesStep::Redo(JSONArray& AData, std::vector<JSONBase*>& ALeaving) {
  if (FInserted)
    PutIn(AData);
  else
    TakeOut(AData, ALeaving);
}

// ---------------------------------------------------------------- order

void TOrderStep::Redo(JSONArray& AData, std::vector<JSONBase*>&) {
  const std::vector<JSONBase*> before = TakeAll(AData);
  std::vector<JSONBase*> after(before.size());
  // With FOrder {2,0,1}, [A,B,C] becomes [C,A,B]; Undo writes before[FOrder[i]] = after[i] to get
  // [A,B,C] back.
  for (size_t i = 0; i < after.size(); ++i) after[i] = before[size_t(FOrder[i])];
  PutAll(AData, after);
}

void TOrderStep::Undo(JSONArray& AData, std::vector<JSONBase*>&) {
  const std::vector<JSONBase*> after = TakeAll(AData);
  std::vector<JSONBase*> before(after.size());
  for (size_t i = 0; i < after.size(); ++i) before[size_t(FOrder[i])] = after[i];
  PutAll(AData, before);
}

// ---------------------------------------------------------------- rewrites

TRewriteStep::TState TRewriteStep::StateOf(const JSONObject* ASource) const {
  TState state;
  state.Present = true;
  // With a key, a missing member is recorded as absent and a string member as its text alone.
  if (!FKey.empty()) {
    PJSONValue member = ASource->GetItem(FKey);
    if (!member) {
      state.Present = false;
      return state;
    }
    if (member->Type() == jdtString) {
      state.Text = member->AsString();
      return state;
    }
  }
  // The whole source, also when the member is no text: its type comes back too.
  state.Whole = true;
  state.Text = ASource->ToString();
  return state;
}

void TRewriteStep::Restore(JSONObject* ASource, const TState& AState) const {
  if (AState.Whole)
    ASource->Parse(AState.Text, false);
  else if (!AState.Present)
    ASource->Delete(FKey);
  else
    ASource->SetString(FKey, AState.Text);
}

// After stays empty until Finish fills it.
void TRewriteStep::NoteBefore(JSONObject* ASource) { FItems.push_back({ASource, StateOf(ASource), {}}); }

// Lets the caller drop a snapshot it just took when the source ended up equal to its Before state.
void TRewriteStep::DropLastIfUnchanged() {
  if (FItems.empty()) return;
  TItem& last = FItems.back();
  if (StateOf(last.Source) == last.Before) FItems.pop_back();
}

// Takes each item's After state and keeps only the items whose state actually changed.
void TRewriteStep::Finish() {
  std::vector<TItem> kept;
  kept.reserve(FItems.size());
  for (TItem& item : FItems) {
    item.After = StateOf(item.Source);
    if (!(item.After == item.Before)) kept.push_back(std::move(item));
  }
  FItems.swap(kept);
}

void TRewriteStep::Undo(JSONArray&, std::vector<JSONBase*>&) {
  // Reverse order, so when one source was noted twice its earliest Before is restored last and
  // wins.
  for (auto it = FItems.rbegin(); it != FItems.rend(); ++it) Restore(it->Source, it->Before);
}

void TRewriteStep::Redo(JSONArray&, std::vector<JSONBase*>&) {
  // Forward order, so the latest After of a source noted twice is applied last.
  for (const TItem& item : FItems) Restore(item.Source, item.After);
}

// ---------------------------------------------------------------- entries and the stack

bool TUndoEntry::Empty() const {
  return std::all_of(Steps.begin(), Steps.end(), [](const auto& AStep) { return AStep->Empty(); });
}

bool TUndoEntry::Ready() const {
  return std::all_of(Steps.begin(), Steps.end(), [](const auto& AStep) { return AStep->Ready(); });
}

std::vector<std::unique_ptr<TUndoEntry>> TUndoStack::Push(std::unique_ptr<TUndoEntry> AEntry) {
  std::vector<std::unique_ptr<TUndoEntry>> gone;
  // A new entry discards every redo entry, newest first.
  while (FEntries.size() > FApplied) {
    gone.push_back(std::move(FEntries.back()));
    FEntries.pop_back();
  }
  FEntries.push_back(std::move(AEntry));
  FApplied = FEntries.size();
  // The limit is enforced after the push, so with a limit of 0 the new entry itself is returned as
  // gone.
  for (auto& entry : TrimOldest()) gone.push_back(std::move(entry));
  return gone;
}

std::vector<std::unique_ptr<TUndoEntry>> TUndoStack::SetLimit(size_t ALimit) {
  FLimit = ALimit;
  return TrimOldest();
}

std::vector<std::unique_ptr<TUndoEntry>> TUndoStack::Clear() {
  std::vector<std::unique_ptr<TUndoEntry>> gone;
  while (!FEntries.empty()) {
    gone.push_back(std::move(FEntries.back()));
    FEntries.pop_back();
  }
  FApplied = 0;
  return gone;
}

// Oldest applied entries go first; redo entries are trimmed only once none are applied.
std::vector<std::unique_ptr<TUndoEntry>> TUndoStack::TrimOldest() {
  std::vector<std::unique_ptr<TUndoEntry>> gone;
  while (FEntries.size() > FLimit) {
    if (FApplied > 0) {
      gone.push_back(std::move(FEntries.front()));
      FEntries.pop_front();
      --FApplied;
    } else {
      // Only redo entries left: the farthest one goes, the next stays redoable.
      gone.push_back(std::move(FEntries.back()));
      FEntries.pop_back();
    }
  }
  return gone;
}
