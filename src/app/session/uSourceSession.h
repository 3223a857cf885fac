// One session of work on a collection, without a window: the collection
// and its undo, the file it belongs to, the run, the remote-loading options
// and the run history. Both programs drive it: the desktop through
// TMainLogic (its presenter), the batch program directly with a console.
// Whatever changes is announced to any number of listeners; nobody listening
// costs nothing.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "app/check/uBatchRun.h"
#include "app/check/uCheckOutcome.h"
#include "app/check/uRunView.h"
#include "app/format3/uSourceConvert.h"
#include "app/history/uRunHistory.h"
#include "app/session/uUserPrompts.h"
#include "app/sources/uRemoteSource.h"
#include "app/sources/uSourceCollection.h"
#include "support/KivTypes.h"

class JSONArray;
class JSONBase;
class JSONObject;
class TStream;

// What a session announces (main thread). Empty defaults: a listener
// overrides what it shows.
class ISessionListener {
 public:
  virtual ~ISessionListener() = default;
  // The sources changed (added, removed, rewritten, reordered): counts,
  // groups and rows are stale. Also after a load that failed half-way.
  virtual void SourcesChanged() {}
  // Sources are about to be destroyed: whatever names them lets go.
  virtual void SourcesLeaving(const std::vector<JSONBase*>& /*ASources*/) {}
  // The collection's file or its modified state changed.
  virtual void FileStateChanged(const String& /*AFileName*/, bool /*AModified*/) {}
};

// The run options as the history records them, in one wording for every
// front end: "check workers=N timeout=MS retries=N per-host=N probe=N"
// then " dedupe" / " dedupe-strict", " no-confirm", " insecure",
// " allow-private", " write-respond-time" as they apply.
struct THistoryOptions {
  int Workers = 0;
  int TimeoutMs = 0;
  int Retries = 0;
  int PerHost = 0;
  int Probes = 0;
  bool Dedupe = false, RealDedupe = true;
  bool NoConfirm = false, Insecure = false, AllowPrivate = false, WriteRespondTime = false;
};
String HistoryOptionsText(const THistoryOptions& AOptions);

class TSourceSession {
 public:
  // Operations that can be taken back.
  static constexpr size_t kUndoDepth = 50;

  // Without a front end: nothing is shown, every question gets its default.
  TSourceSession();
  TSourceSession(IRunView& AView, IUserPrompts& APrompts);
  ~TSourceSession();
  TSourceSession(const TSourceSession&) = delete;
  TSourceSession& operator=(const TSourceSession&) = delete;

  TSourceCollection& Sources() { return FSources; }
  TBatchRun& Run() { return *FRun; }

  // ---- listeners (main thread; a listener outlives its registration)
  void AddListener(ISessionListener* AListener);
  void RemoveListener(ISessionListener* AListener);
  // A verb outside the session (a merge preview applied, duplicate sets
  // removed) changed the sources: the listeners refresh.
  void NotifySourcesChanged();
  // Runs AWork (such a verb) and announces the change also when it throws.
  void Announcing(const std::function<void()>& AWork);

  // One operation that can be taken back: the collection records between
  // the two ends. Nested ones make one step.
  class TChange {
   public:
    TChange(TSourceSession& ASession, const String& ACaption);
    ~TChange();
    TChange(const TChange&) = delete;
    TChange& operator=(const TChange&) = delete;

   private:
    TSourceSession& FSession;
  };

  // ---- collection verbs (raise the loader's or writer's error)
  // Loads one file or address and merges its sources; a file added to an
  // empty, unchanged collection counts as opened.
  void AddSrcFile(const String& AFileName);
  // Merges the sources of a stream; errors name it as AName.
  void AddSrcStream(TStream& AStream, const String& AName);
  // Open: the collection is replaced only once the new file has loaded.
  void OpenSrcFile(const String& AFileName);
  // Loads AName with the session's remote options (a source list loads
  // each address; failing ones are named in one error after the others
  // merged). True when AName itself was a local file of sources.
  bool MergeFrom(const String& AName, const TRemoteOptions& AOptions);
  bool MergeFrom(const String& AName) { return MergeFrom(AName, FRemote); }
  // Merges what a load gave (e.g. a load in the background).
  bool MergeParts(const String& AName, std::vector<TLoadedPart>& AParts);
  int RemoveSources(const std::function<bool(const JSONObject*)>& APredicate);
  void SortSources(TSourceSortKey AKey);
  // Returns how many sources changed.
  int ReplaceGroups(const TReplaceGroupInput& AInput);
  TConvertCounts ConvertSources(const std::function<bool(const JSONObject*)>& APredicate);
  // Duplicates by the run's rule, at once on this thread (no run); returns
  // how many left.
  int RemoveRepeats(bool ARealDedupe);
  // Duplicates were removed outside the run (duplicate sets): the history's
  // options say so.
  void NoteDedupe(bool ARealDedupe);
  // Writes the collection; from now on it counts as saved in that file.
  void ExportTo(const String& AFileName);

  // ---- undo (not while a run is going)
  bool CanUndo();
  bool CanRedo();
  String UndoCaption() { return FSources.UndoCaption(); }
  String RedoCaption() { return FSources.RedoCaption(); }
  bool Undo();
  bool Redo();

  // ---- the collection's file
  const String& FileName() const { return FFileName; }
  bool IsModified();
  // Nothing loaded and nothing changed yet.
  bool IsPristine();
  void MarkSaved(const String& AFileName);

  // ---- run verbs
  void StartRun(const TRunOptions& AOptions);
  // Starts the stages AOptions selects and pumps main-thread jobs until the
  // run has ended; ATick runs between pumps. Without a stage nothing starts.
  void ExecuteRun(const TRunOptions& AOptions, const std::function<void()>& ATick = {});
  void StopRun() { FRun->StopOrEnd(); }
  int RunState() const { return FRun->State(); }
  // Files the run's undo step once the run is idle.
  void SettleRun();
  TCheckListeners& CheckListeners() { return FRun->Listeners(); }
  std::vector<TCheckOutcome> CheckOutcomes() { return FRun->Outcomes(); }
  bool HasCheckReport() { return FRun->HasOutcomes(); }
  void SetCheckTimeout(int32_t AMs);
  void SetCheckPolicy(int32_t ARetries, int32_t APauseMs, int32_t APerHost);

  // ---- log
  void Log(const String& AMsg) { FRun->Log(AMsg); }
  void LogD(const String& AMsg) { FRun->LogD(AMsg); }
  // A log line after each collection operation (loaded, deleted, exported,
  // renamed): the desktop's switch; the batch program's log is the run's only.
  void SetOperationLog(bool AOn) { FOperationLog = AOn; }
  bool OperationLog() const { return FOperationLog; }
  void LogOperation(const String& ALine);

  // ---- addresses
  void SetRemoteOptions(const TRemoteOptions& AOptions) { FRemote = AOptions; }
  const TRemoteOptions& RemoteOptions() const { return FRemote; }
  // Files and addresses loaded since the collection was last opened, for the history.
  const std::vector<String>& Inputs() const { return FInputs; }

  // ---- after a check: respondTime, the history and what changed
  // The run history (empty: none). Throws when the file is no history; the
  // previous one stays then.
  void SetHistoryFile(const String& AFileName);
  const String& HistoryFile() const { return FHistoryName; }
  bool HasHistory() const { return FHistory != nullptr; }
  // respondTime written into checked format-3 sources after each check.
  void SetWriteRespondTime(bool AOn) { FWriteRespondTime = AOn; }
  bool WriteRespondTime() const { return FWriteRespondTime; }
  // Off: a completed check is compared with the history at its end, and
  // recorded only when the front end calls RecordRun (the batch program,
  // once its outputs are ready). On (the default): recorded at once.
  void SetRecordAtCheckEnd(bool AOn) { FRecordAtCheckEnd = AOn; }
  // Records the last completed check; throws when it cannot be written.
  void RecordRun();
  // The last completed check was compared with the history.
  bool HasChanges() const { return FHasChanges; }
  const TRunChanges& LastChanges() const { return FChanges; }
  // Each outcome's previous verdict in the history ("" when none).
  std::vector<String> PreviousOfOutcomes(const std::vector<TCheckOutcome>& AOutcomes) const;
  const std::vector<String>& NewlyDeadUrls() const { return FNewlyDeadUrls; }
  const std::vector<String>& RecoveredUrls() const { return FRecoveredUrls; }
  // The options of the last run in the history's one wording.
  THistoryOptions HistoryOptions() const;

 private:
  void Init();
  void CheckEnded(bool AComplete);
  void CompareWithHistory(const std::vector<TCheckOutcome>& AOutcomes);
  void UpdateFileState();
  void AnnounceSourcesChanged();
  // Merges a loaded file's sources and logs how many came and what was left.
  int MergeLoaded(JSONArray& ALoaded, const String& AName);
  void LogValues(const String& AName, int AValues, const String& ATrailing);
  void OpenRunChange();

  IRunView& FView;
  IUserPrompts& FPrompts;
  TSourceCollection FSources;
  std::unique_ptr<TBatchRun> FRun;
  std::vector<ISessionListener*> FListeners;
  bool FRunChangeOpen = false;
  bool FOperationLog = false;
  String FFileName;
  uint64_t FSavedRevision = 0;
  String FShownFile;
  int FShownModified = -1;

  TRemoteOptions FRemote;
  std::vector<String> FInputs;
  int FLoaded = 0;  // sources after the last load
  bool FDedupeNoted = false, FNotedRealDedupe = true;

  String FHistoryName;
  std::unique_ptr<TRunHistory> FHistory;
  bool FWriteRespondTime = false;
  bool FRecordAtCheckEnd = true;
  bool FHasChanges = false;
  bool FCompleted = false;  // a completed check waits to be recorded
  std::vector<TCheckOutcome> FCompletedOutcomes;
  TPreviousChecks FPrevious;
  TRunChanges FChanges;
  std::vector<String> FNewlyDeadUrls, FRecoveredUrls;
};
