/*
 * Ties a source collection, its undo steps, the background run and the run history into one
 * session that front ends drive. Each verb that changes sources wraps its work in a TChange, which
 * is one undo step filed when its scope ends. It then tells the listeners through
 * AnnounceSourcesChanged, which also refreshes the shown file state. A run opens its own undo step
 * when it starts, and SettleRun files that step the first time the session is consulted after the
 * run goes idle. When a complete check ends, CheckEnded writes response times and then either
 * records the run in the history at once or only compares it, leaving RecordRun to the front end.
 */
#include "app/session/uSourceSession.h"
#include "app/format3/uSourceMembers.h"

#include <algorithm>
#include <unordered_map>

#include "app/format3/uBookSource3.h"
#include "app/dedupe/uDuplicateSets.h"
#include "app/sources/uRemoveRepeat.h"
#include "json/KivJson.h"
#include "support/KivStr.h"
#include "support/KivStream.h"

namespace {

// Shows nothing and answers with the defaults; it has no state, so one serves all.
IRunView& NoRunView() {
  // Function-local statics: each is created on first use and shared by every session built with
  // the default constructor.
  static IRunView view;
  return view;
}

IUserPrompts& NoPrompts() {
  static IUserPrompts prompts;
  return prompts;
}

// Any Exception from the read becomes an empty group, so the before/after pass in ReplaceGroups
// never aborts half-way over one unreadable source.
String SafeGroup(const JSONObject* ASource) {
  try {
    return ASource->GetString(kBookSourceGroup);
  } catch (const Exception&) {
    return String();
  }
}

}  // namespace

// For example, Workers 8, TimeoutMs 5000, Retries 1, PerHost 2, Probes 3 with Dedupe set and
// RealDedupe false gives "check workers=8 timeout=5000 retries=1 per-host=2 probe=3
// dedupe-strict"; RealDedupe is only consulted when Dedupe is set.
String HistoryOptionsText(const THistoryOptions& AOptions) {
  String text = Format(u"check workers=%d timeout=%d retries=%d per-host=%d probe=%d", AOptions.Workers,
                       AOptions.TimeoutMs, AOptions.Retries, AOptions.PerHost, AOptions.Probes);
  if (AOptions.Dedupe) text += AOptions.RealDedupe ? u" dedupe" : u" dedupe-strict";
  if (AOptions.NoConfirm) text += u" no-confirm";
  if (AOptions.Insecure) text += u" insecure";
  if (AOptions.AllowPrivate) text += u" allow-private";
  if (AOptions.WriteRespondTime) text += u" write-respond-time";
  return text;
}

// ---------------------------------------------------------------- life

TSourceSession::TSourceSession() : FView(NoRunView()), FPrompts(NoPrompts()) { Init(); }

TSourceSession::TSourceSession(IRunView& AView, IUserPrompts& APrompts) : FView(AView), FPrompts(APrompts) { Init(); }

void TSourceSession::Init() {
  JsonCaseSensitive = false;
  JsonNameAfterSpace = true;
  FSources.SetUndoLimit(kUndoDepth);
  // The run holds the collection and the view by reference, which is why the destructor resets it
  // before any member it refers to goes.
  FRun = std::make_unique<TBatchRun>(FSources, FView);
  FRun->OnListChanged = [this] { AnnounceSourcesChanged(); };
  FRun->OnCheckEnded = [this](bool AComplete) { CheckEnded(AComplete); };
  // The collection calls this before it destroys sources, and the session forwards the list to
  // every listener so that none keeps a dangling pointer.
  FSources.OnSourcesLeaving = [this](const std::vector<JSONBase*>& ASources) {
    // A copy: a listener may go away while being told.
    const std::vector<ISessionListener*> listeners = FListeners;
    for (ISessionListener* listener : listeners) listener->SourcesLeaving(ASources);
  };
}

TSourceSession::~TSourceSession() {
  // The run's jobs end before the collection they work on goes.
  FRun.reset();
  // Cleared so that nothing the collection does while it is being destroyed reaches listeners
  // through this half-destroyed session.
  FSources.OnSourcesLeaving = nullptr;
}

// ---------------------------------------------------------------- listeners

void TSourceSession::AddListener(ISessionListener* AListener) {
  // Null and already-registered listeners are ignored, so each listener hears each announcement
  // once.
  if (AListener && std::find(FListeners.begin(), FListeners.end(), AListener) == FListeners.end())
    FListeners.push_back(AListener);
}

void TSourceSession::RemoveListener(ISessionListener* AListener) {
  // Removing a listener that was never added changes nothing.
  FListeners.erase(std::remove(FListeners.begin(), FListeners.end(), AListener), FListeners.end());
}

// Iterates a copy for the same reason as in Init; the file state follows because most changes move
// the collection's revision.
void TSourceSession::AnnounceSourcesChanged() {
  const std::vector<ISessionListener*> listeners = FListeners;
  for (ISessionListener* listener : listeners) listener->SourcesChanged();
  UpdateFileState();
}

void TSourceSession::NotifySourcesChanged() { AnnounceSourcesChanged(); }

void TSourceSession::Announcing(const std::function<void()>& AWork) {
  try {
    AWork();
  } catch (...) {
    // The listeners refresh in every case; a refresh error never hides the work's.
    try {
      AnnounceSourcesChanged();
    } catch (...) {
    }
    throw;
  }
  AnnounceSourcesChanged();
}

// Listeners hear only real changes. FShownModified starts at -1 while int(modified) is always 0 or
// 1, so the first call always notifies; later calls with the same file and the same flag return
// early.
void TSourceSession::UpdateFileState() {
  const bool modified = FSources.Revision() != FSavedRevision;
  if (FShownFile == FFileName && FShownModified == int(modified)) return;
  FShownFile = FFileName;
  FShownModified = int(modified);
  const std::vector<ISessionListener*> listeners = FListeners;
  for (ISessionListener* listener : listeners) listener->FileStateChanged(FFileName, modified);
}

// ---------------------------------------------------------------- undo steps

TSourceSession::TChange::TChange(TSourceSession& ASession, const String& ACaption) : FSession(ASession) {
  // Settling first files a finished run's open step, so this operation becomes its own undo entry
  // instead of joining the run's.
  FSession.SettleRun();
  FSession.FSources.BeginChange(ACaption);
}

TSourceSession::TChange::~TChange() {
  try {
    // A destructor must not throw, so failures while filing are swallowed.
    FSession.FSources.EndChange();
    FSession.UpdateFileState();
  } catch (...) {
    // Filing the entry only allocates; the operation itself has happened.
  }
}

void TSourceSession::OpenRunChange() {
  SettleRun();
  // One open entry per run: a second call while the run still works leaves the existing entry
  // open.
  if (FRunChangeOpen) return;
  FRunChangeOpen = true;
  FSources.BeginChange(u"开始处理");
}

// Files the run's entry once the run is idle: every stage has ended, no
// worker writes any more. Called wherever the session may meet a finished run.
void TSourceSession::SettleRun() {
  // While any stage still runs, the entry stays open so that the workers' later writes fall into
  // the same undo step.
  if (!FRunChangeOpen || FRun->State() != rsIdle) return;
  FRunChangeOpen = false;
  FSources.EndChange();
  UpdateFileState();
}

bool TSourceSession::CanUndo() {
  SettleRun();
  // Undo and redo are refused during a run even when the collection has entries, because workers
  // may still be writing.
  return FRun->State() == rsIdle && FSources.CanUndo();
}

bool TSourceSession::CanRedo() {
  SettleRun();
  return FRun->State() == rsIdle && FSources.CanRedo();
}

bool TSourceSession::Undo() {
  SettleRun();
  // Returns false when a run is going or when there is no step to undo; listeners hear only about
  // a step actually taken.
  if (FRun->State() != rsIdle || !FSources.Undo()) return false;
  AnnounceSourcesChanged();
  return true;
}

bool TSourceSession::Redo() {
  SettleRun();
  if (FRun->State() != rsIdle || !FSources.Redo()) return false;
  AnnounceSourcesChanged();
  return true;
}

// ---------------------------------------------------------------- the collection's file

bool TSourceSession::IsModified() {
  SettleRun();
  // Modified means the revision has moved since the last MarkSaved recorded it.
  return FSources.Revision() != FSavedRevision;
}

bool TSourceSession::IsPristine() { return !IsModified() && FSources.Count() == 0; }

void TSourceSession::MarkSaved(const String& AFileName) {
  FFileName = AFileName;
  // Later changes that move the revision make IsModified true again; an undo back to this revision
  // would make it false.
  FSavedRevision = FSources.Revision();
  UpdateFileState();
}

// ---------------------------------------------------------------- loading

// A file of several top-level values (concatenated files, one source a
// line) is read whole; the log says so, since one value is the usual form.
// Junk after the values is no source: what came before loads, and the user
// is told where the junk begins.
void TSourceSession::LogValues(const String& AName, int AValues, const String& ATrailing) {
  // For example, a file of three concatenated arrays logs that 3 values were read; a single value
  // logs nothing.
  if (AValues > 1) LogD(Format(u"%s: 读取了 %d 个JSON值", AName, AValues));
  if (ATrailing.empty()) return;
  FPrompts.ShowWarning(Format(u"%s: 其后的内容不是JSON，已忽略。%s", AName, ATrailing));
}

void TSourceSession::LogOperation(const String& ALine) {
  if (FOperationLog) Log(ALine);
}

// Elements that are no source stay in ALoaded: the log says how many and why.
int TSourceSession::MergeLoaded(JSONArray& ALoaded, const String& AName) {
  const int came = FSources.Merge(ALoaded);
  // FLoaded is updated even when logging is off, because RecordRun stores it in the history.
  FLoaded = FSources.Count();
  if (!FOperationLog) return came;
  int notObject = 0, noUrl = 0;
  // What Merge left behind is sorted into two counts: an element that is an object counts as
  // lacking bookSourceUrl, anything else as not an object. For example, 10 elements with 7 merged
  // and 2 objects plus 1 string left logs "skipped 3 (2 no url, 1 not object)".
  for (int i = 0; i < ALoaded.Count(); ++i) ++(ALoaded.GetJsonObject(i) ? noUrl : notObject);
  String line = Format(u"已载入 %d 个书源，来自 %s", came, AName);
  if (notObject + noUrl > 0) {
    String why;
    if (noUrl > 0) why = Format(u"%d 个没有bookSourceUrl", noUrl);
    if (notObject > 0) why += (why.empty() ? u"" : u"，") + Format(u"%d 个不是JSON对象", notObject);
    line += Format(u"；跳过 %d 个元素（%s）", notObject + noUrl, why);
  }
  Log(line);
  return came;
}

bool TSourceSession::MergeFrom(const String& AName, const TRemoteOptions& AOptions) {
  std::vector<TLoadedPart> parts;
  try {
    parts = LoadSourcesFrom(AName, AOptions);
  } catch (...) {
    try {
      AnnounceSourcesChanged();
    } catch (...) {
    }
    throw;
  }
  return MergeParts(AName, parts);
}

bool TSourceSession::MergeParts(const String& AName, std::vector<TLoadedPart>& AParts) {
  String failed;
  bool direct = false;
  Announcing([&] {
    // Only a local file of sources can be the collection's own file.
    direct = !IsRemoteAddress(AName) && AParts.size() == 1 && AParts.front().Name == AName && AParts.front().Sources;
    FInputs.push_back(StripCredentials(AName));
    for (TLoadedPart& part : AParts) {
      if (!part.Sources) {
        // What came from the other addresses stays; this one is named.
        failed += (failed.empty() ? u"" : u"\n") + part.Error;
        LogOperation(Format(u"未能载入: %s", part.Error));
        continue;
      }
      LogValues(part.Name, part.Values, part.Trailing);
      MergeLoaded(*part.Sources, part.Name);
    }
  });
  // Thrown after Announcing has already refreshed the listeners: sources from the parts that
  // loaded stay merged, and every failing part's error appears on its own line.
  if (!failed.empty()) throw Exception(failed);
  return direct;
}

void TSourceSession::AddSrcFile(const String& AFileName) {
  // Must be measured before the merge, which makes the collection non-empty.
  const bool pristine = IsPristine();
  bool direct = false;
  {
    TChange change(*this, u"添加书源文件");
    direct = MergeFrom(AFileName);
  }
  // The file becomes the collection's own only if nothing was there before, it loaded as itself
  // and it brought at least one source. MarkSaved runs after the change's scope has filed the
  // step, so the saved revision includes the load.
  if (pristine && direct && FSources.Count() > 0) MarkSaved(AFileName);
}

void TSourceSession::AddSrcStream(TStream& AStream, const String& AName) {
  int values = 0;
  String trailing;
  // Loaded before the change opens, so a throwing load leaves no undo step and no input entry.
  std::unique_ptr<JSONArray> loaded = TSourceCollection::LoadStream(AStream, AName, &values, &trailing);
  LogValues(AName, values, trailing);
  {
    TChange change(*this, u"添加书源");
    FInputs.push_back(StripCredentials(AName));
    MergeLoaded(*loaded, AName);
  }
  AnnounceSourcesChanged();
}

void TSourceSession::OpenSrcFile(const String& AFileName) {
  // Load first: a file that fails leaves the collection as it was.
  std::unique_ptr<JSONArray> loaded;
  try {
    int values = 0;
    String trailing;
    loaded = TSourceCollection::LoadFile(AFileName, &values, &trailing);
    LogValues(AFileName, values, trailing);
  } catch (...) {
    // Listeners refresh even on failure, as they do in MergeFrom.
    AnnounceSourcesChanged();
    throw;
  }
  {
    TChange change(*this, u"打开书源文件");
    // Clearing inside the same change lets one undo bring back the old collection whole.
    FSources.RemoveAll();
    // The collection starts again from this file.
    FInputs.assign(1, AFileName);
    MergeLoaded(*loaded, AFileName);
  }
  // Saved after the change is filed, so the opened file counts as unmodified.
  MarkSaved(AFileName);
  AnnounceSourcesChanged();
}

// ---------------------------------------------------------------- changes

int TSourceSession::RemoveSources(const std::function<bool(const JSONObject*)>& APredicate) {
  int removed;
  {
    TChange change(*this, u"删除");
    // Listeners are told after the scope closes, so they see the filed step and the new revision.
    removed = FSources.RemoveWhere(APredicate);
  }
  AnnounceSourcesChanged();
  LogOperation(Format(u"已删除 %d 个书源", removed));
  return removed;
}

void TSourceSession::SortSources(TSourceSortKey AKey) {
  TChange change(*this, AKey == sskGroup ? u"排序 - 分组" : u"排序 - 书源名称");
  FSources.Sort(AKey);
}

int TSourceSession::ReplaceGroups(const TReplaceGroupInput& AInput) {
  // A rename that would change nothing returns 0 without opening an undo step.
  if (!IsGroupRenameUseful(AInput)) return 0;
  // Before and after by identity: only a log needs the count.
  std::unordered_map<const JSONObject*, String> before;
  if (FOperationLog) {
    std::lock_guard<std::mutex> lock(FSources.Lock());
    JSONArray& data = FSources.Data();
    for (int i = 0; i < data.Count(); ++i)
      if (JSONObject* source = data.GetJsonObject(i)) before.emplace(source, SafeGroup(source));
  }
  {
    TChange change(*this, u"分组名称替换");
    FSources.ReplaceGroups(AInput);
  }
  AnnounceSourcesChanged();
  if (!FOperationLog) return 0;
  int changed = 0;
  {
    std::lock_guard<std::mutex> lock(FSources.Lock());
    JSONArray& data = FSources.Data();
    for (int i = 0; i < data.Count(); ++i) {
      JSONObject* source = data.GetJsonObject(i);
      auto it = source ? before.find(source) : before.end();
      if (it != before.end() && it->second != SafeGroup(source)) ++changed;
    }
  }
  LogOperation(Format(u"分组名称替换: %s → %s，改动了 %d 个书源", AInput.Find, AInput.Replace, changed));
  return changed;
}

TConvertCounts TSourceSession::ConvertSources(const std::function<bool(const JSONObject*)>& APredicate) {
  TConvertCounts counts;
  std::vector<String> lines;
  {
    TChange change(*this, u"转换为新格式");
    // Declared after the change, so the lock is released before the change's destructor files the
    // entry and updates the file state.
    std::lock_guard<std::mutex> lock(FSources.Lock());
    JSONArray& data = FSources.Data();
    for (int i = 0; i < data.Count(); ++i) {
      JSONObject* source = data.GetJsonObject(i);
      if (!source || !APredicate(source)) continue;
      const TSourceFormat format = SourceFormatOf(source);
      // Only format-2 and mixed sources go to NoteRewriteLocked, and only before ConvertToFormat3
      // touches them.
      if (format == sfFormat2 || format == sfMixed) FSources.NoteRewriteLocked(source);
      const TConvertResult r = ConvertToFormat3(source);
      // Outcomes other than converted and refused count as left; the summary line reports left and
      // refused together as not converted.
      ++(r.Outcome == coConverted ? counts.Converted : r.Outcome == coRefused ? counts.Refused : counts.Left);
      // Lines are collected under the lock and logged only after it is released.
      lines.push_back(Format(u"%s(%s): %s", source->GetString(kBookSourceName), source->GetString(kBookSourceUrl),
                             r.Reason));
    }
  }
  for (const String& line : lines) LogD(line);
  Log(Format(u"转换为新格式: 已转换%d个, 未转换%d个(其中%d个无法无损转换).", counts.Converted,
             counts.Left + counts.Refused, counts.Refused));
  AnnounceSourcesChanged();
  return counts;
}

int TSourceSession::RemoveRepeats(bool ARealDedupe) {
  // Records the mode for HistoryOptions even when no duplicate turns up.
  NoteDedupe(ARealDedupe);
  LogD(u"正在去重复...");
  std::vector<const JSONObject*> sources = SourcesOf(FSources);
  const TRepeatScanResult scan = ScanRepeats(sources, ARealDedupe, [](int, int) { return true; });
  // The scan works on a snapshot outside any change; with nothing to remove there is no undo step
  // and no announcement.
  if (scan.Removed.empty()) return 0;
  std::vector<JSONBase*> gone;
  {
    TChange change(*this, u"去除重复");
    std::lock_guard<std::mutex> lock(FSources.Lock());
    // The extracted sources are only released after the listeners have refreshed, so a refresh
    // never meets already-destroyed objects.
    gone = FSources.ExtractLocked(scan.Removed);
  }
  const int removed = int(gone.size());
  AnnounceSourcesChanged();
  FSources.Release(gone);
  return removed;
}

void TSourceSession::NoteDedupe(bool ARealDedupe) {
  FDedupeNoted = true;
  FNotedRealDedupe = ARealDedupe;
}

void TSourceSession::ExportTo(const String& AFileName) {
  // If the export throws, nothing is marked saved; both the saved name and the log line use
  // ExportFileName's form of the name.
  FSources.Export(AFileName);
  MarkSaved(TSourceCollection::ExportFileName(AFileName));
  LogOperation(Format(u"已导出 %d 个书源到 %s", FSources.Count(), TSourceCollection::ExportFileName(AFileName)));
}

// ---------------------------------------------------------------- the run

void TSourceSession::StartRun(const TRunOptions& AOptions) {
  // The undo step opens before the run starts, so everything the run writes falls into it.
  // FCompleted is cleared so an unrecorded earlier check cannot be recorded with this run's data.
  OpenRunChange();
  FCompleted = false;
  FRun->Start(AOptions);
}

void TSourceSession::ExecuteRun(const TRunOptions& AOptions, const std::function<void()>& ATick) {
  // Without either stage selected, neither an undo step nor a run is started.
  if (!AOptions.RemoveRepeat && !AOptions.CheckSources) return;
  StartRun(AOptions);
  FRun->WaitEnd(ATick);
  // Settling after WaitEnd files the run's step before ExecuteRun returns.
  SettleRun();
}

void TSourceSession::SetCheckTimeout(int32_t AMs) {
  // Read-modify-write: the policy's other fields keep their values.
  TCheckPolicy policy = FRun->Checker().Policy();
  policy.TimeoutMs = AMs;
  FRun->Checker().SetPolicy(policy);
}

void TSourceSession::SetCheckPolicy(int32_t ARetries, int32_t APauseMs, int32_t APerHost) {
  TCheckPolicy policy = FRun->Checker().Policy();
  policy.Retries = ARetries;
  policy.RetryPauseMs = APauseMs;
  policy.PerHost = APerHost;
  FRun->Checker().SetPolicy(policy);
}

// ---------------------------------------------------------------- after a check

void TSourceSession::SetHistoryFile(const String& AFileName) {
  // An empty name turns the history off.
  if (AFileName.empty()) {
    FHistory.reset();
    FHistoryName.clear();
    return;
  }
  // Built into a local first, so a constructor that throws leaves FHistory and FHistoryName as
  // they were.
  auto history = std::make_unique<TRunHistory>(AFileName);
  FHistory = std::move(history);
  FHistoryName = AFileName;
}

THistoryOptions TSourceSession::HistoryOptions() const {
  const TRunOptions& run = FRun->Options();
  const TCheckPolicy& policy = FRun->Checker().Policy();
  THistoryOptions options;
  // The batch program's probe count, else the window's worker count.
  options.Workers = run.ProbeCount > 0 ? run.ProbeCount : WorkerCountOf(run.WorkerCount);
  options.TimeoutMs = policy.TimeoutMs;
  options.Retries = policy.Retries;
  options.PerHost = policy.PerHost;
  options.Probes = run.Probes;
  // Dedupe is reported if this run removed repeats or a dedupe was noted outside it; the mode
  // follows the run when it deduped, otherwise the noted one.
  options.Dedupe = run.RemoveRepeat || FDedupeNoted;
  options.RealDedupe = run.RemoveRepeat ? run.RealDedupe : FNotedRealDedupe;
  options.NoConfirm = !run.ConfirmDead;
  options.Insecure = FRemote.AcceptAnyCertificate;
  options.AllowPrivate = FRemote.AllowPrivate;
  options.WriteRespondTime = FWriteRespondTime;
  return options;
}

std::vector<String> TSourceSession::PreviousOfOutcomes(const std::vector<TCheckOutcome>& AOutcomes) const {
  return PreviousVerdicts(FPrevious, AOutcomes);
}

void TSourceSession::CompareWithHistory(const std::vector<TCheckOutcome>& AOutcomes) {
  // Needs FHistory set; both callers check it first.
  FPrevious = FHistory->Previous();
  FChanges = CompareRun(FPrevious, AOutcomes);
  FNewlyDeadUrls.clear();
  FRecoveredUrls.clear();
  for (const TChangedSource& s : FChanges.NewlyDead) FNewlyDeadUrls.push_back(s.BookSourceUrl);
  for (const TChangedSource& s : FChanges.Recovered) FRecoveredUrls.push_back(s.BookSourceUrl);
}

void TSourceSession::CheckEnded(bool AComplete) {
  if (!AComplete) {
    // A stopped check saw part of the collection: recorded, it would make the rest look gone.
    if (FHistory) LogD(u"校验被停止, 未写入历史记录");
    return;
  }
  // Copied even without a history, since respondTime writing also uses it.
  FCompletedOutcomes = FRun->Outcomes();
  if (FWriteRespondTime) {
    // Positions are those of the check: nothing has moved since.
    const int written = WriteRespondTimes(FSources, FCompletedOutcomes, FRun->Checker().Policy().TimeoutMs);
    LogD(Format(u"已写入 %d 个书源的响应时间 (respondTime)", written));
  }
  if (!FHistory) return;
  // Set only when there is a history to record into.
  FCompleted = true;
  if (!FRecordAtCheckEnd) {
    // Compared now for the outputs; recorded once they are ready.
    CompareWithHistory(FCompletedOutcomes);
    FHasChanges = true;
    return;
  }
  try {
    RecordRun();
  } catch (const Exception& E) {
    // The history write failed, so HasChanges is false; FCompleted stays set, so RecordRun may be
    // called again.
    FHasChanges = false;
    LogD(Format(u"历史记录未写入: %s", E.Message()));
    FPrompts.ShowError(E.Message());
    return;
  }
  LogD(Format(u"与上次相比: 新失效 %d, 已恢复 %d, 仍失效 %d, 新增 %d, 消失 %d", int(FChanges.NewlyDead.size()),
              int(FChanges.Recovered.size()), int(FChanges.StillDead.size()), int(FChanges.New.size()),
              int(FChanges.Gone.size())));
}

void TSourceSession::RecordRun() {
  // Does nothing without a history or a completed check waiting. When recording at check end the
  // comparison is made here; otherwise it reuses the one CheckEnded made.
  if (!FHistory || !FCompleted) return;
  if (FRecordAtCheckEnd) CompareWithHistory(FCompletedOutcomes);
  TRunRecord run;
  run.StartedMs = FRun->StartedUnixMs();
  // Taken when recording, so with deferred recording it is the moment RecordRun is called.
  run.EndedMs = NowUnixMs();
  run.Options = HistoryOptionsText(HistoryOptions());
  run.Inputs = FInputs;
  run.Loaded = FLoaded;
  FHistory->Record(run, FCompletedOutcomes, FChanges);
  // Cleared only after Record returns, so a throwing write leaves the check waiting to be
  // recorded.
  FCompleted = false;
  FHasChanges = true;
}
