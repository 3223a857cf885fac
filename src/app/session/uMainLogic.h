// The desktop's presenter over a session (TSourceSession): it keeps what
// only a window has — the filtered rows, the editor bound to one source, the
// commands that ask the user — and refreshes the window when the session
// announces a change. Collection and run verbs are the session's; the
// desktop's row and selection commands are thin calls onto them.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "app/check/uBatchRun.h"
#include "app/check/uCheckOutcome.h"
#include "app/session/uMainWindowOps.h"
#include "app/session/uSourceSession.h"
#include "app/sources/uRemoteSource.h"
#include "app/sources/uSourceCollection.h"
#include "app/format3/uSourceConvert.h"
#include "support/KivTypes.h"

class JSONArray;
class JSONBase;
class JSONObject;
class TStream;

// What a list refresh covers: the sources changed (group index counted
// again), or only the view (filter, order).
enum TListChange : int { lcSourcesChanged = 0, lcViewChanged = 1 };

// Columns of the table view; the list view shows the row text instead.
enum TViewColumn : int {
  vcName,
  vcGroup,
  vcUrl,
  vcFormat,
  vcEnabled,
  vcVerdict,
  vcReason,
  vcElapsed,
  vcColumnCount
};

class TMainLogic : private ISessionListener {
 public:
  // Collection operations that can be taken back.
  static constexpr size_t kUndoDepth = TSourceSession::kUndoDepth;

  // Without a front end: nothing is shown, every question gets its default.
  TMainLogic();
  // Switches the JSON settings, creates the collection and the run.
  explicit TMainLogic(IMainWindow& AWindow);
  ~TMainLogic() override;
  TMainLogic(const TMainLogic&) = delete;
  TMainLogic& operator=(const TMainLogic&) = delete;

  TSourceSession& Session() { return FSession; }
  TSourceCollection& Sources() { return FSession.Sources(); }
  TBatchRun& Run() { return FSession.Run(); }

  // ---- collection verbs (raise the loader's or writer's error)
  // Loads one book-source file and merges its sources.
  void AddSrcFile(const String& AFileName);
  // Merges the sources of a stream; errors name it as AName.
  void AddSrcStream(TStream& AStream, const String& AName) { FSession.AddSrcStream(AStream, AName); }
  // Open: the collection is replaced only once the new file has loaded.
  void OpenSrcFile(const String& AFileName);
  // Removes the sources APredicate picks. Returns how many went.
  int RemoveSources(const std::function<bool(const JSONObject*)>& APredicate) {
    return FSession.RemoveSources(APredicate);
  }
  // The sources a filter text shows, in collection order (the window's view is untouched).
  std::vector<JSONObject*> FilteredSources(const String& AFilterText) { return Sources().Filter(AFilterText); }
  void SortSources(TSourceSortKey AKey);
  void ReplaceGroups(const TReplaceGroupInput& AInput) { FSession.ReplaceGroups(AInput); }
  // Converts the sources APredicate picks to format 3 in place, as one
  // operation; the log names each source converted or left, and why.
  TConvertCounts ConvertSources(const std::function<bool(const JSONObject*)>& APredicate) {
    return FSession.ConvertSources(APredicate);
  }
  // Writes the collection; from now on it counts as saved in that file.
  void ExportTo(const String& AFileName) { FSession.ExportTo(AFileName); }

  // ---- undo of collection operations (not while a run is going)
  bool CanUndo() { return FSession.CanUndo(); }
  bool CanRedo() { return FSession.CanRedo(); }
  String UndoCaption() { return FSession.UndoCaption(); }
  String RedoCaption() { return FSession.RedoCaption(); }
  // A run taken back takes its verdicts out of the table too.
  bool Undo();
  bool Redo();

  // ---- the collection's file
  // The file last opened or exported (a file added to an empty, unchanged
  // collection counts as opened).
  const String& FileName() const { return FSession.FileName(); }
  // Changed since loaded or exported.
  bool IsModified() { return FSession.IsModified(); }
  // Before the collection is dropped (open, clear, close): asks
  // "书源列表已修改，是否先导出？" when it is modified. False: keep it.
  bool MayDiscardSources();

  // ---- run verbs
  void StartRun(const TRunOptions& AOptions);
  // Starts the stages AOptions selects and pumps main-thread jobs until the
  // run has ended; ATick runs between pumps. Without a stage nothing starts.
  void ExecuteRun(const TRunOptions& AOptions, const std::function<void()>& ATick = {});
  void StopRun() { FSession.StopRun(); }
  int RunState() const { return FSession.RunState(); }
  TCheckListeners& CheckListeners() { return FSession.CheckListeners(); }
  std::vector<TCheckOutcome> CheckOutcomes() { return FSession.CheckOutcomes(); }
  bool HasCheckReport() { return FSession.HasCheckReport(); }
  void SetCheckTimeout(int32_t AMs) { FSession.SetCheckTimeout(AMs); }
  void SetCheckPolicy(int32_t ARetries, int32_t APauseMs, int32_t APerHost) {
    FSession.SetCheckPolicy(ARetries, APauseMs, APerHost);
  }

  // ---- the window's list
  void NotifyListChange(TListChange AChange);
  // Row texts on demand ("【group】name"); safe while a batch run changes sources.
  String RowText(int ARow);
  int RowCount();
  // The source of a filtered row (null outside the view), for the editor dialog.
  JSONObject* SourceOfRow(int ARow);
  bool HasSource(const JSONObject* AItem) { return Sources().Contains(AItem); }
  std::vector<String> GroupNames() { return Sources().GroupNames(); }
  // A modified editor keeps its text and its source; an unmodified one empties.
  // AExactGroup: the text is a group name picked from the drop-down, and the
  // view shows exactly the sources carrying it (typing filters by substring).
  void FilterChanged(bool AExactGroup = false);
  bool FilterIsExactGroup() const { return FFilterExact; }
  // The groups the collection has now with their source counts, in the
  // drop-down's order (counted at each refresh of the sources).
  const std::vector<std::pair<String, int>>& GroupCounts() const { return FGroupCounts; }
  // The table view's cells and a row's hint (full name and address).
  String CellText(int ARow, TViewColumn AColumn);
  String RowHint(int ARow);
  // Orders the view (both views) by a column; -1: the collection's order.
  // The collection itself keeps its order.
  void SetViewSort(int AColumn, bool ADescending);
  int ViewSortColumn() const { return FSortColumn; }
  bool ViewSortDescending() const { return FSortDescending; }
  // This session's last check of a source (null: not checked).
  const TLastCheck* LastCheckOf(const JSONObject* ASource) const { return FLastChecks.Of(ASource); }

  // ---- the window's commands
  void OpenFileCommand();  // asks for the file, reports errors
  void AddFileCommand();
  // Dropped or pasted files, in order; the first failing file ends the loading.
  void AddFiles(const std::vector<String>& AFileNames);
  bool ExportCommand();  // true when the file was written
  void ExportReportCommand();  // "导出校验报告..."
  void H2Click();              // runs the replace-group dialog, then ReplaceGroups
  void SortByName() { SortSources(sskName); }
  void SortByGroup() { SortSources(sskGroup); }
  void RemoveSelected();
  void ConvertSelected();  // "转换为新格式": the selected rows, else the current one
  void ClearSources();
  void CopyAndAdd();
  // The current row's source into the editor; a cancelled question puts the
  // highlight back on the editor's row.
  void LoadIntoEditor();
  // The editor moves to ASource (asking first when its text is modified).
  // False: the user stayed.
  bool ActivateSource(JSONObject* ASource);
  // Writes the editor text into its source. False: the user chose to go on
  // editing (the text is not written).
  bool SaveEdit();
  bool CheckSaveState();
  // The source editor dialog confirmed AItem (a collection source or a new
  // one); AApply writes its changes into it.
  void EditorDialogResult(JSONObject* AItem, const std::function<void(JSONObject*)>& AApply = {});
  void EditorChanged() { FIsChange = true; }
  bool IsChange() const { return FIsChange; }
  int CurIndex() const { return FCurIndex; }
  // The source the editor text belongs to (null: none).
  JSONObject* EditorSource() const { return FCurItem; }
  void Button1Click();    // start, or stop
  // A front end calls this once a run is idle again: each checked source's
  // outcome is kept for the view and, with the operation log on, the log
  // says what the run did (duplicates removed, the check's counts and time,
  // how far a stopped run came).
  void RunEnded();
  // One log line (and the status bar) after each collection operation:
  // loaded, added, exported, deleted, renamed. Off for front ends whose log
  // is the run's only.
  void SetOperationLog(bool AOn) { FSession.SetOperationLog(AOn); }
  void TestEditorText();  // "测试书源(&T)" of the editor pane
  // Runs a user command: an error ends in the window's error box. False on error.
  bool RunCommand(const std::function<void()>& ACommand);
  // The same for a command on one file: its errors name the file.
  bool RunFileCommand(const String& AFileName, const std::function<void()>& ACommand);

  // ---- log
  void Log(const String& AMsg) { FSession.Log(AMsg); }
  void LogD(const String& AMsg) { FSession.LogD(AMsg); }
  void DispLog() { FSession.Run().DispLog(); }
  const String& StateMsg() { return FSession.Run().StateMsg(); }

  // ---- addresses and the run history
  // Addresses named by source lists in files are fetched with these.
  void SetRemoteOptions(const TRemoteOptions& AOptions) { FSession.SetRemoteOptions(AOptions); }
  // "从网址导入": loads an address as a file is added. A source list loads
  // each address it names; those that fail are named in one error, after
  // the others have been merged.
  void AddSrcAddress(const String& AAddress, bool AAcceptAnyCertificate);
  // The same in the background (the desktop's 从网址导入): the fetch runs on
  // the worker pool under the wait dialog, which shows the address; its stop
  // button cancels (nothing is merged). The merge, its undo step and the
  // error box come on the main thread once the sources are there. Returns
  // when the wait dialog has closed (at once without one).
  void ImportAddress(const String& AAddress, bool AAcceptAnyCertificate);
  bool ImportRunning() const { return FImport && FImport->Running(); }
  void CancelImport();
  // "正在下载..." and the address being fetched; empty when no import runs.
  String ImportWaitText() const;
  // The run history of this session (empty: none, the default). Throws when
  // the file is no history; the previous one stays then.
  void SetHistoryFile(const String& AFileName);
  const String& HistoryFile() const { return FSession.HistoryFile(); }
  // respondTime written into checked format-3 sources after each check.
  void SetWriteRespondTime(bool AOn) { FSession.SetWriteRespondTime(AOn); }
  bool WriteRespondTime() const { return FSession.WriteRespondTime(); }
  // What the last recorded check changed (empty before one).
  const TRunChanges& LastChanges() const { return FSession.LastChanges(); }
  // The filter texts that show the last check's changes for this session.
  static const char16_t* const kNewlyDeadView;  // "新失效"
  static const char16_t* const kRecoveredView;  // "已恢复"

 private:
  using TChange = TSourceSession::TChange;

  // ISessionListener: the window follows the session.
  void SourcesChanged() override { NotifyListChange(lcSourcesChanged); }
  void SourcesLeaving(const std::vector<JSONBase*>& ASources) override;
  void FileStateChanged(const String& AFileName, bool AModified) override;

  void LogOperation(const String& ALine) { FSession.LogOperation(ALine); }
  void SortViewLocked();      // under the collection's lock
  bool IsPristine() { return FSession.IsPristine(); }
  void SettleRun() { FSession.SettleRun(); }
  void BindEditor(JSONObject* ASource);
  void SyncEditorWithSource();
  String EditorTextOf(JSONObject* ASource);
  void ForgetEditorSource(JSONObject* AItem);
  void RebuildFilter();  // under the collection's lock
  void RestoreEditorBinding();
  bool EditorBound();

  IMainWindow& FWindow;
  TSourceSession FSession;
  std::vector<JSONObject*> FFilterList;  // under the collection's lock
  String FFilterText;
  bool FFilterExact = false;
  std::vector<std::pair<String, int>> FGroupCounts;
  int FSortColumn = -1;
  bool FSortDescending = false;
  TLastChecks FLastChecks;
  // The table's verdicts before and after the last run, and the collection's
  // revision once it settled: undoing that run shows the verdicts before it.
  struct TRunChecks {
    TLastChecks Before, After;
    uint64_t RevisionBefore = 0, RevisionAfter = 0;
    bool Valid = false;
  };
  TRunChecks FRunChecks;
  // The run as it started, for what RunEnded says.
  struct TRunTally {
    int64_t StartMs = 0;
    int StartCount = 0;
    bool RemoveRepeat = false, CheckSources = false, Stopped = false, Open = false;
    std::atomic<int> Settled{0};
    std::atomic<int> Verdicts[4] = {};
  };
  TRunTally FTally;
  int FTallyListener = -1;
  int FCurIndex = -1;
  JSONObject* FCurItem = nullptr;  // the source the editor text belongs to
  String FEditorBase;              // FCurItem's text as the editor last took it
  bool FIsChange = false;
  bool FChanging = false;

  // ---- the import in the background and the change views (uMainLogicImport.cpp)
  void ImportLoaded(const String& AAddress, std::vector<TLoadedPart>& AParts, const String& AError);
  // Loading, opening and starting a run wait until an import has merged.
  void RefuseWhileImporting() const;
  // The filter text names a change view: its sources (under the lock).
  bool ChangeViewLocked();
  std::vector<String> WithChangeViews(std::vector<String> AGroups) const;
  std::unique_ptr<TRemoteLoadJob> FImport;
  String FImportAddress;  // the address being fetched
};
