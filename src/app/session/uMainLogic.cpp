/*
 * Stands between the main window and the session: file and collection verbs go to FSession with
 * errors shown through the window, while the window's rows read FFilterList, a filtered and sorted
 * list of source pointers that every reader guards with the collection's lock. The text editor is
 * bound to one source by identity (FCurItem), with FEditorBase holding the text it last loaded and
 * FIsChange marking unsaved edits. A run is bracketed by StartRun and RunEnded. StartRun resets
 * FTally, which check-job threads then count into, and snapshots FLastChecks with the revision.
 * RunEnded records each outcome against its source and snapshots the result, so Undo and Redo can
 * swap the matching verdicts back in.
 */
#include "app/session/uMainLogic.h"
#include "app/format3/uSourceMembers.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "app/format3/uBookSource3.h"
#include "app/sources/uBookSourceBean.h"
#include "app/check/uCheckReport.h"
#include "app/sources/uPendingOutput.h"
#include "app/check/uSourceCheck.h"
#include "app/sources/uStrictJson.h"
#include "json/KivJson.h"
#include "support/KivStr.h"
#include "support/KivStream.h"
#include "workers/KivJobs.h"

namespace {


// Views read while painting: a member whose text cannot be written shows empty.
String SafeString(const JSONObject* ASource, StringView AKey) {
  try {
    return ASource->GetString(AKey);
  } catch (const Exception&) {
    return String();
  }
}

}  // namespace

namespace {

// Shows nothing and answers with the defaults; it has no state, so one serves all.
IMainWindow& NoWindow() {
  // A function-local static, made on the first call and then shared by every TMainLogic built
  // without a window.
  static IMainWindow window;
  return window;
}

}  // namespace

// Delegates with NoWindow(), so every prompt gets that window's default answer and nothing is
// shown.
TMainLogic::TMainLogic() : TMainLogic(NoWindow()) {}

TMainLogic::TMainLogic(IMainWindow& AWindow) : FWindow(AWindow), FSession(AWindow, AWindow) {
  // Registered here and removed in the destructor, so the session never calls back into a
  // destroyed object.
  FSession.AddListener(this);
  // Counted on the check jobs' threads as each source settles.
  FTallyListener = FSession.CheckListeners().Add([this](const TCheckOutcome& AOutcome) {
    // Atomic because several job threads settle at once; a verdict outside cvDead..cvUnverifiable
    // counts as settled but lands in no Verdicts slot.
    FTally.Settled.fetch_add(1);
    if (AOutcome.Verdict >= cvDead && AOutcome.Verdict <= cvUnverifiable) FTally.Verdicts[AOutcome.Verdict].fetch_add(1);
  });
}

TMainLogic::~TMainLogic() {
  // Removed first: the lambda captures this, and a late outcome would otherwise write into a freed
  // FTally.
  FSession.CheckListeners().Remove(FTallyListener);
  FSession.RemoveListener(this);
}

void TMainLogic::FileStateChanged(const String& AFileName, bool AModified) { FWindow.ShowFileState(AFileName, AModified); }

// ---------------------------------------------------------------- collection verbs

// A load error names its file, after the loader's own words, unless it does already.
[[noreturn]] static void RethrowNamingFile(const String& AFileName) {
  // A bare throw rethrows the exception being handled, so this may only be called from inside a
  // catch block; otherwise the program terminates.
  try {
    throw;
  } catch (const Exception& E) {
    // Example: a message that already holds the stripped file name is rethrown as it is; any other
    // gets "\n文件: " and the name appended.
    if (E.Message().find(StripCredentials(AFileName)) != String::npos) throw;
    throw Exception(E.Message() + u"\n文件: " + StripCredentials(AFileName));
  }
}

bool TMainLogic::RunFileCommand(const String& AFileName, const std::function<void()>& ACommand) {
  // RunCommand calls the lambda before returning, so the captured references stay valid; a
  // std::exception passes through unnamed and is shown from its what().
  return RunCommand([&] {
    try {
      ACommand();
    } catch (const Exception&) {
      RethrowNamingFile(AFileName);
    }
  });
}

void TMainLogic::AddSrcFile(const String& AFileName) {
  // Checked before the session is touched, so a refused load changes nothing.
  RefuseWhileImporting();
  try {
    FSession.AddSrcFile(AFileName);
  } catch (const Exception&) {
    RethrowNamingFile(AFileName);
  }
}

void TMainLogic::OpenSrcFile(const String& AFileName) {
  RefuseWhileImporting();
  try {
    FSession.OpenSrcFile(AFileName);
  } catch (const Exception&) {
    RethrowNamingFile(AFileName);
  }
}

void TMainLogic::SortSources(TSourceSortKey AKey) {
  FSession.SortSources(AKey);
  // The collection's new order is what the user asked to see.
  FSortColumn = -1;
  NotifyListChange(lcViewChanged);
}

// ---------------------------------------------------------------- the collection's file

bool TMainLogic::MayDiscardSources() {
  // An empty list holds nothing to lose.
  if (!IsModified() || Sources().Count() == 0) return true;
  switch (FWindow.AskSave(u"书源列表已修改，是否先导出？", u"提示")) {
    case TSaveAnswer::Yes:
      // False when the user cancels the file choice or the replace prompt, or when the export
      // fails; each of these keeps the sources.
      return ExportCommand();
    case TSaveAnswer::No:
      return true;
    case TSaveAnswer::Cancel:
      return false;
  }
  // Reached only for an answer outside the three enumerators; it keeps the sources.
  return false;
}

// Sources are going: the view must not name them, the editor and any dialog let go.
void TMainLogic::SourcesLeaving(const std::vector<JSONBase*>& ASources) {
  {
    // Rebuilt under the lock, as every other reader of FFilterList takes it.
    std::lock_guard<std::mutex> lock(Sources().Lock());
    RebuildFilter();
  }
  for (JSONBase* source : ASources) {
    // Every check map is keyed by pointer, and Undo and Redo copy both snapshots back, so each
    // must forget the source; otherwise a new source at the same address could inherit its
    // verdict.
    FLastChecks.Forget(source);
    FRunChecks.Before.Forget(source);
    FRunChecks.After.Forget(source);
    ForgetEditorSource(static_cast<JSONObject*>(source));
  }
}

void TMainLogic::ForgetEditorSource(JSONObject* AItem) {
  FWindow.SourceLeaving(AItem);
  // The window is told even for a null item; the editor is cleared only when the leaving source is
  // its own.
  if (AItem && AItem == FCurItem) {
    // Its text can no longer be saved anywhere.
    FCurItem = nullptr;
    FCurIndex = -1;
    FEditorBase.clear();
    FWindow.SetEditorText(String());
    FIsChange = false;
  }
}

// ---------------------------------------------------------------- run verbs

bool TMainLogic::Undo() {
  // Read before the undo: the run's earlier verdicts come back only when the step undone is the
  // one the run left. Example: the run moved the revision from 7 to 8, so an undo at 8 restores
  // Before, but an undo at 9 (a later edit) does not.
  const uint64_t before = Sources().Revision();
  // Read before Undo, which moves the caption on to the next step.
  const String caption = FSession.UndoCaption();
  if (!FSession.Undo()) return false;
  LogOperation(Format(u"已撤消: %s", caption));
  if (FRunChecks.Valid && before == FRunChecks.RevisionAfter) {
    FLastChecks = FRunChecks.Before;
    NotifyListChange(lcViewChanged);
  }
  return true;
}

bool TMainLogic::Redo() {
  const String caption = FSession.RedoCaption();
  if (!FSession.Redo()) return false;
  LogOperation(Format(u"已重做: %s", caption));
  // After a redo, the revision equals RevisionAfter only when the run's own step was redone.
  if (FRunChecks.Valid && Sources().Revision() == FRunChecks.RevisionAfter) {
    FLastChecks = FRunChecks.After;
    NotifyListChange(lcViewChanged);
  }
  return true;
}

void TMainLogic::StartRun(const TRunOptions& AOptions) {
  RefuseWhileImporting();
  // The tally is reset before FSession.StartRun, because job threads count into it as soon as the
  // run begins.
  FTally.StartMs = GetTimestamp();
  FTally.StartCount = Sources().Count();
  FTally.RemoveRepeat = AOptions.RemoveRepeat;
  FTally.CheckSources = AOptions.CheckSources;
  FTally.Stopped = false;
  FTally.Open = true;
  FTally.Settled = 0;
  for (auto& count : FTally.Verdicts) count = 0;
  // Snapshot taken before MarkAllEarlier, so an undo restores verdicts without the "（上次）" mark.
  FRunChecks.Before = FLastChecks;
  FRunChecks.RevisionBefore = Sources().Revision();
  FRunChecks.Valid = false;
  // Each old verdict then shows as "（上次）" in the table until this run records a new one for that
  // source.
  if (AOptions.CheckSources) FLastChecks.MarkAllEarlier();
  FSession.StartRun(AOptions);
}

void TMainLogic::ExecuteRun(const TRunOptions& AOptions, const std::function<void()>& ATick) {
  // With neither option set there is nothing to run: the tally and the snapshots stay as they
  // were.
  if (!AOptions.RemoveRepeat && !AOptions.CheckSources) return;
  StartRun(AOptions);
  Run().WaitEnd(ATick);
  SettleRun();
}

// ---------------------------------------------------------------- the window's list

void TMainLogic::RebuildFilter() {
  // "新失效" / "已恢复" after a recorded check: a view of this session, no group.
  if (ChangeViewLocked()) {
    // A change view is neither text-filtered nor group-filtered, but it is still sorted.
    SortViewLocked();
    return;
  }
  if (!FFilterExact) {
    FFilterList = Sources().FilterLocked(FFilterText);
  } else {
    // A picked group: its sources exactly, not every name that contains it.
    const String group = Trim(FFilterText);
    JSONArray& data = Sources().Data();
    FFilterList.clear();
    for (int i = 0; i < data.Count(); ++i) {
      JSONObject* source = data.GetJsonObject(i);
      // Non-object entries are skipped, and a source whose group list throws is left out of the
      // group view.
      if (!source) continue;
      try {
        for (const String& piece : TBookSourceItem(source).GetGroupList())
          if (Trim(piece) == group) {
            FFilterList.push_back(source);
            break;
          }
      } catch (const Exception&) {
      }
    }
  }
  SortViewLocked();
}

void TMainLogic::NotifyListChange(TListChange AChange) {
  if (AChange == lcSourcesChanged) {
    // Group names are refreshed only when the sources themselves changed; a view change keeps the
    // combo's items.
    std::vector<std::pair<String, int>> counts = Sources().CountGroups();
    std::vector<String> names;
    names.reserve(counts.size());
    for (const auto& group : counts) names.push_back(group.first);
    FGroupCounts.swap(counts);
    FWindow.SetGroupFilterItems(WithChangeViews(std::move(names)));
  }
  // Read back on every change, so whatever text the combo holds applies.
  FFilterText = FWindow.GetGroupFilterText();
  int total, shown;
  {
    // Total and shown count are taken under the same lock as the rebuild, so the status line
    // agrees with the list.
    std::lock_guard<std::mutex> lock(Sources().Lock());
    RebuildFilter();
    total = Sources().Data().Count();
    shown = int(FFilterList.size());
  }
  // Called after the block, because it takes the same non-recursive mutex itself.
  RestoreEditorBinding();
  FWindow.SetRowCount(shown);
  // The placeholder tells an empty collection apart from a filter that matches nothing.
  if (shown == 0) FWindow.SetPlaceholderText(total == 0 ? u"鼠标拖入书源文件到此处" : u"没有符合筛选条件的书源");
  FWindow.SetPlaceholderVisible(shown == 0);
  // The current row is the editor's source, or none when it is not shown.
  FWindow.SelectSingleRow(FCurIndex >= 0 && FCurIndex < shown ? FCurIndex : -1);
  FWindow.SetStatusText(spSourceCount, Format(u"书源总数：%d个, 当前: %d个", total, shown));
  if (AChange == lcSourcesChanged) SyncEditorWithSource();
}

// The editor stays with its source: after a refresh its row is looked up again.
void TMainLogic::RestoreEditorBinding() {
  if (!FCurItem) return;
  std::lock_guard<std::mutex> lock(Sources().Lock());
  // A bound source that is filtered out gets index -1 but stays in FCurItem.
  auto it = std::find(FFilterList.begin(), FFilterList.end(), FCurItem);
  FCurIndex = it == FFilterList.end() ? -1 : int(it - FFilterList.begin());
}

String TMainLogic::EditorTextOf(JSONObject* ASource) {
  std::lock_guard<std::mutex> lock(Sources().Lock());
  // The same call makes both FEditorBase and every later comparison, so unchanged sources compare
  // equal text for text.
  return ASource->ToString(4, false);
}

// Another operation (a run, a rename, the form, undo) may have rewritten the
// editor's source: an unmodified editor shows the new text; a modified one
// keeps the user's text, and saving it asks first.
void TMainLogic::SyncEditorWithSource() {
  if (!FCurItem) return;
  const String now = EditorTextOf(FCurItem);
  // A modified editor keeps its old FEditorBase, so SaveEdit later sees that the source moved on
  // and asks before overwriting.
  if (now == FEditorBase || FIsChange) return;
  FEditorBase = now;
  FWindow.SetEditorText(now);
  FIsChange = false;
}

String TMainLogic::RowText(int ARow) {
  std::lock_guard<std::mutex> lock(Sources().Lock());
  // The list may ask for a row after FFilterList shrank; such a row shows empty.
  if (ARow < 0 || ARow >= int(FFilterList.size())) return String();
  JSONObject* item = FFilterList[size_t(ARow)];
  // The list asks from a paint: a field whose text cannot be written shows empty.
  auto text = [item](const auto& AKey) {
    try {
      return item->GetString(AKey);
    } catch (const Exception&) {
      return String();
    }
  };
  // Example: group "A" and name "B" give "【A】B".
  return Format(u"【%s】%s", text(kBookSourceGroup), text(kBookSourceName));
}

int TMainLogic::RowCount() {
  std::lock_guard<std::mutex> lock(Sources().Lock());
  return int(FFilterList.size());
}

namespace {

// Sort order of the format column: format 2, mixed, format 3, then bare.
int FormatRank(TSourceFormat AFormat) {
  switch (AFormat) {
    case sfFormat2:
      return 0;
    case sfMixed:
      return 1;
    case sfFormat3:
      return 2;
    default:
      return 3;
  }
}

// "enable" absent counts as on, as the reader app takes it.
bool EnabledOf(const JSONObject* ASource) {
  // IndexOf below zero means the key is absent, which reads as enabled; otherwise the stored
  // boolean decides.
  return ASource->IndexOf(u"enable") < 0 || ASource->GetBoolean(u"enable");
}

}  // namespace

String TMainLogic::CellText(int ARow, TViewColumn AColumn) {
  std::lock_guard<std::mutex> lock(Sources().Lock());
  if (ARow < 0 || ARow >= int(FFilterList.size())) return String();
  const JSONObject* item = FFilterList[size_t(ARow)];
  const TLastCheck* last = FLastChecks.Of(item);
  switch (AColumn) {
    case vcName:
      return SafeString(item, kBookSourceName);
    case vcGroup:
      return SafeString(item, kBookSourceGroup);
    case vcUrl:
      return SafeString(item, kBookSourceUrl);
    case vcFormat:
      return SourceFormatName(SourceFormatOf(item));
    case vcEnabled:
      return EnabledOf(item) ? u"是" : u"否";
    case vcVerdict:
      if (!last) return String();
      // A verdict carried over by MarkAllEarlier carries the "（上次）" suffix.
      return last->Earlier ? String(VerdictCaption(last->Verdict)) + u"（上次）" : String(VerdictCaption(last->Verdict));
    case vcReason:
      return last ? ReasonName(last->Reason) : String();
    case vcElapsed:
      return last ? Format(u"%d", last->ElapsedMs) : String();
    default:
      return String();
  }
}

String TMainLogic::RowHint(int ARow) {
  std::lock_guard<std::mutex> lock(Sources().Lock());
  if (ARow < 0 || ARow >= int(FFilterList.size())) return String();
  const JSONObject* item = FFilterList[size_t(ARow)];
  return SafeString(item, kBookSourceName) + u"\n" + SafeString(item, kBookSourceUrl);
}

void TMainLogic::SetViewSort(int AColumn, bool ADescending) {
  // An out-of-range column turns sorting off rather than indexing a missing key.
  FSortColumn = AColumn >= 0 && AColumn < vcColumnCount ? AColumn : -1;
  FSortDescending = ADescending;
  NotifyListChange(lcViewChanged);
}

void TMainLogic::SortViewLocked() {
  if (FSortColumn < 0) return;
  // Keys are read once; the comparisons then touch no source.
  struct TKey {
    // int64_t so elapsed milliseconds fit; INT64_MAX places an unchecked source last in ascending
    // order.
    int64_t Rank;
    String Text;
    JSONObject* Item;
  };
  std::vector<TKey> keys;
  keys.reserve(FFilterList.size());
  for (JSONObject* item : FFilterList) {
    const TLastCheck* last = FLastChecks.Of(item);
    TKey key{0, String(), item};
    switch (FSortColumn) {
      case vcName:
        key.Text = SafeString(item, kBookSourceName);
        break;
      case vcGroup:
        key.Text = SafeString(item, kBookSourceGroup);
        break;
      case vcUrl:
        key.Text = SafeString(item, kBookSourceUrl);
        break;
      case vcFormat:
        key.Rank = FormatRank(SourceFormatOf(item));
        break;
      case vcEnabled:
        key.Rank = EnabledOf(item) ? 1 : 0;
        break;
      case vcVerdict:
        // Unchecked sources after every verdict.
        key.Rank = last ? int64_t(last->Verdict) : 99;
        break;
      case vcReason:
        // Checked sources (rank 0) come before unchecked ones, then ties are ordered by reason
        // name.
        key.Rank = last ? 0 : 1;
        if (last) key.Text = ReasonName(last->Reason);
        break;
      case vcElapsed:
        key.Rank = last ? last->ElapsedMs : INT64_MAX;
        break;
    }
    keys.push_back(std::move(key));
  }
  const bool down = FSortDescending;
  // Positions are sorted, not the keys: nothing but an index moves.
  std::vector<uint32_t> order(keys.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = uint32_t(i);
  // Stable: equal keys keep the collection's order in either direction.
  std::stable_sort(order.begin(), order.end(), [&keys, down](uint32_t AI, uint32_t BI) {
    const TKey& A = keys[AI];
    const TKey& B = keys[BI];
    if (A.Rank != B.Rank) return down ? B.Rank < A.Rank : A.Rank < B.Rank;
    return down ? B.Text < A.Text : A.Text < B.Text;
  });
  // Same length as keys, so FFilterList is rewritten in place.
  for (size_t i = 0; i < order.size(); ++i) FFilterList[i] = keys[order[i]].Item;
}

JSONObject* TMainLogic::SourceOfRow(int ARow) {
  std::lock_guard<std::mutex> lock(Sources().Lock());
  if (ARow < 0 || ARow >= int(FFilterList.size())) return nullptr;
  return FFilterList[size_t(ARow)];
}

void TMainLogic::FilterChanged(bool AExactGroup) {
  // A call made while one is in progress, for example by the combo changes that NotifyListChange
  // makes, returns at once.
  if (FChanging) return;
  FFilterExact = AExactGroup;
  FChanging = true;
  try {
    // Unsaved text stays with its source, shown or filtered out.
    if (!FIsChange || !EditorBound()) {
      FWindow.SetEditorText(String());
      FIsChange = false;
      FCurIndex = -1;
      FCurItem = nullptr;
      FEditorBase.clear();
    }
    NotifyListChange(lcViewChanged);
  } catch (...) {
    // Reset on the way out of a throw too, or every later filter change would be ignored.
    FChanging = false;
    throw;
  }
  FChanging = false;
}

// ---------------------------------------------------------------- the window's commands

bool TMainLogic::RunCommand(const std::function<void()>& ACommand) {
  // True only when the command finishes; Exception and std::exception are shown, and anything else
  // propagates.
  try {
    ACommand();
    return true;
  } catch (const Exception& E) {
    FWindow.ShowError(E.Message());
  } catch (const std::exception& E) {
    FWindow.ShowError(FromUtf8(E.what()));
  }
  return false;
}

void TMainLogic::OpenFileCommand() {
  if (!MayDiscardSources()) return;
  String name;
  if (!FWindow.ChooseOpenFile(u"打开书源文件", name)) return;
  RunCommand([&] { OpenSrcFile(name); });
}

void TMainLogic::AddFileCommand() {
  String name;
  if (!FWindow.ChooseOpenFile(u"添加书源文件", name)) return;
  RunCommand([&] { AddSrcFile(name); });
}

void TMainLogic::AddFiles(const std::vector<String>& AFileNames) {
  // Inside RunCommand, so a refusal is shown and no file is loaded.
  if (!RunCommand([this] { RefuseWhileImporting(); })) return;
  // Read before loading, because loading clears it.
  const bool pristine = IsPristine();
  size_t loaded = 0;
  bool direct = true;
  {
    // One drop, one undo.
    TChange change(FSession, u"添加书源文件");
    for (const String& name : AFileNames) {
      // MergeFrom runs before the && so every file is merged even after a false result. The first
      // file that throws stops the loop, and files already loaded stay in the same undo step.
      if (!RunFileCommand(name, [&] { direct = FSession.MergeFrom(name) && direct; })) break;
      ++loaded;
    }
  }
  // The collection takes the file's name only if it was pristine, exactly one file loaded, every
  // merge returned true and something arrived. Example: a drop of two files leaves it unsaved.
  if (pristine && direct && loaded == 1 && Sources().Count() > 0) FSession.MarkSaved(AFileNames.front());
}

bool TMainLogic::ExportCommand() {
  String name;
  if (!FWindow.ChooseSaveFile(u"导出书源", name)) return false;
  // The existence check and the export both use the adjusted name, not the one chosen.
  const String target = TSourceCollection::ExportFileName(name);
  if (FileExists(target) && !FWindow.AskYesNo(Format(u"文件 %s 已存在，是否替换？", target), u"提示", false))
    return false;
  return RunCommand([&] { ExportTo(target); });
}

void TMainLogic::ExportReportCommand() {
  if (!HasCheckReport()) return;
  String name;
  if (!FWindow.ChooseReportFile(u"导出校验报告", name)) return;
  RunCommand([&] {
    TPendingOutput report(ToUtf8(name), "");
    const std::vector<TCheckOutcome> outcomes = CheckOutcomes();
    const std::vector<String> previous = FSession.PreviousOfOutcomes(outcomes);
    // Previous verdicts are added only when the session has changes to report; otherwise null is
    // passed.
    report.WriteBytes(CheckReport(outcomes, name, FSession.HasChanges() ? &previous : nullptr));
    report.Commit();
    LogOperation(Format(u"已导出校验报告 (%d 个书源) 到 %s", int(outcomes.size()), name));
  });
}

void TMainLogic::H2Click() {
  TReplaceGroupInput input;
  if (!FWindow.RunReplaceGroupDialog(input)) return;
  // Trimmed before ReplaceGroups, so stray spaces in the dialog don't take part in the match.
  input.Find = Trim(input.Find);
  input.Replace = Trim(input.Replace);
  RunCommand([&] { ReplaceGroups(input); });
}

void TMainLogic::RemoveSelected() {
  std::unordered_set<const JSONObject*> selected;
  // Rows lie in range, so SourceOfRow gives a real pointer, which the set deduplicates.
  for (int row = RowCount() - 1; row >= 0; --row)
    if (FWindow.IsRowSelected(row)) selected.insert(SourceOfRow(row));
  if (selected.empty()) {
    // With nothing selected, the list is still refreshed.
    NotifyListChange(lcSourcesChanged);
    return;
  }
  // A single source is removed without asking.
  if (selected.size() > 1 &&
      !FWindow.AskYesNo(Format(u"确定要删除选中的%d个书源吗？", int(selected.size())), u"提示", true))
    return;
  // The change lasts until the end of the function, so the removal is one undo step.
  TChange change(FSession, u"删除选中项");
  // By identity: the same text twice is still two sources.
  RemoveSources([&](const JSONObject* ASource) { return selected.count(ASource) > 0; });
}

void TMainLogic::ConvertSelected() {
  std::unordered_set<const JSONObject*> picked;
  for (int row = RowCount() - 1; row >= 0; --row)
    if (FWindow.IsRowSelected(row)) picked.insert(SourceOfRow(row));
  if (picked.empty())
    if (JSONObject* current = SourceOfRow(FWindow.GetCurrentRow())) picked.insert(current);
  // CheckSaveState may save the editor first, or cancel the conversion.
  if (picked.empty() || !CheckSaveState()) return;
  RunCommand([&] { ConvertSources([&](const JSONObject* ASource) { return picked.count(ASource) > 0; }); });
}

void TMainLogic::ClearSources() {
  if (!MayDiscardSources()) return;
  TChange change(FSession, u"清空");
  RemoveSources([](const JSONObject*) { return true; });
}

void TMainLogic::CopyAndAdd() {
  JSONObject* source = SourceOfRow(FWindow.GetCurrentRow());
  if (!source || !CheckSaveState()) return;
  const String name = FWindow.InputName(u"书源名称", u"请输入书源名称", source->GetString(kBookSourceName));
  JSONObject* copy;
  {
    // The step is closed before the list is refreshed.
    TChange change(FSession, u"复制新增");
    copy = Sources().AddCopy(source, name);
  }
  NotifyListChange(lcSourcesChanged);
  LogOperation(Format(u"已新增书源: %s", name));
  // The copy is the current row, so the editor shows it.
  BindEditor(copy);
  FWindow.SelectSingleRow(FCurIndex);
}

void TMainLogic::LoadIntoEditor() {
  const int row = FWindow.GetCurrentRow();
  if (row < 0 || row >= RowCount()) return;
  // On refusal (a cancelled save, or a source no longer held), the selection goes back to the
  // editor's row.
  if (!ActivateSource(SourceOfRow(row))) FWindow.SelectSingleRow(FCurIndex);
}

bool TMainLogic::ActivateSource(JSONObject* ASource) {
  if (!ASource) return false;
  if (ASource == FCurItem) {
    // The same source only has its row looked up again, with no save prompt.
    RestoreEditorBinding();
    return true;
  }
  if (!CheckSaveState() || !Sources().Contains(ASource)) return false;
  BindEditor(ASource);
  return true;
}

void TMainLogic::BindEditor(JSONObject* ASource) {
  FCurItem = ASource;
  FCurIndex = -1;
  RestoreEditorBinding();
  // The base and the editor are filled from one string, so FIsChange can safely start false.
  FEditorBase = EditorTextOf(ASource);
  FWindow.SetEditorText(FEditorBase);
  FIsChange = false;
}

// Bound by identity: the source may be filtered out and still take the text.
bool TMainLogic::EditorBound() { return FCurItem && Sources().Contains(FCurItem); }

bool TMainLogic::CheckSaveState() {
  // Nothing unsaved, or the source is gone: there is nothing to ask about.
  if (!FIsChange || !EditorBound()) return true;
  switch (FWindow.AskSave(u"书源内容已经修改，是否保存？", u"提示")) {
    case TSaveAnswer::Cancel:
      return false;
    case TSaveAnswer::Yes:
      return SaveEdit();
    case TSaveAnswer::No:
      return true;
  }
  return true;
}

bool TMainLogic::SaveEdit() {
  // Unbound: there is no source to write to, so it counts as done.
  if (!EditorBound()) return true;
  JSONObject* source = FCurItem;
  const String text = FWindow.GetEditorText();
  const String now = EditorTextOf(source);
  // The source was rewritten since the editor loaded it.
  if (now != FEditorBase) {
    switch (FWindow.AskSave(u"书源已被其他操作修改，是否覆盖？", u"提示")) {
      case TSaveAnswer::Cancel:
        return false;
      case TSaveAnswer::No:
        // The other operation wins: the editor shows what the source holds now.
        FEditorBase = now;
        FWindow.SetEditorText(now);
        FIsChange = false;
        return true;
      case TSaveAnswer::Yes:
        break;
    }
  }
  // What even the lenient parser refuses is refused at once: asking "save
  // anyway?" first would promise a save that cannot happen.
  {
    JSONObject probe;
    try {
      // Parsed into a scratch object, so the source is untouched. If strict parsing somehow
      // accepts what the lenient one refused, the lenient error is rethrown.
      probe.Parse(text, false);
    } catch (const Exception&) {
      TJsonSyntaxIssue where;
      if (IsStrictJson(text, where)) throw;
      throw Exception(Format(u"内容不是有效的JSON（第%d行第%d列: %s），修改没有保存。", where.Line, where.Column,
                             where.Message));
    }
  }
  // The lenient parser takes nearly anything: a missing quote or comma would
  // be saved as a mangled source.
  TJsonSyntaxIssue issue;
  if (!IsStrictJson(text, issue) &&
      !FWindow.AskYesNo(Format(u"内容不是标准JSON（第%d行第%d列: %s），仍要保存吗？", issue.Line, issue.Column,
                               issue.Message),
                        u"提示", false))
    return false;
  // Cleared before the write and set again below if the write is refused.
  FIsChange = false;
  String error;
  {
    TChange change(FSession, u"保存修改");
    // The lock is held across the rewrite so no reader sees a half-parsed source. The old text in
    // kept restores it on a parse error or when IsSource rejects it, for example when
    // bookSourceUrl is missing.
    std::lock_guard<std::mutex> lock(Sources().Lock());
    Sources().NoteRewriteLocked(source);
    const String kept = source->ToString();
    try {
      source->Parse(text, false);
      if (!TSourceCollection::IsSource(source)) error = u"书源URL未设置，修改没有保存。";
    } catch (const Exception& E) {
      error = E.Message();
    }
    if (!error.empty()) source->Parse(kept, false);
  }
  // A rejected edit stays in the editor and still counts as unsaved.
  if (!error.empty())
    FIsChange = true;
  else
    FEditorBase = EditorTextOf(source);
  // Refreshed even on error, then the error is thrown for RunCommand to show.
  NotifyListChange(lcSourcesChanged);
  if (!error.empty()) throw Exception(error);
  LogOperation(Format(u"已保存修改: %s", SafeString(source, kBookSourceName)));
  return true;
}

void TMainLogic::EditorDialogResult(JSONObject* AItem, const std::function<void(JSONObject*)>& AApply) {
  if (!AItem) return;
  bool added = false;
  {
    TChange change(FSession, u"编辑书源");
    // An existing source is rewritten under the lock and noted first; a new one is filled in
    // before Add makes it visible.
    if (Sources().Contains(AItem)) {
      std::lock_guard<std::mutex> lock(Sources().Lock());
      Sources().NoteRewriteLocked(AItem);
      if (AApply) AApply(AItem);
    } else {
      // A new source: nobody else sees it before it joins.
      if (AApply) AApply(AItem);
      Sources().Add(AItem);
      added = true;
    }
  }
  NotifyListChange(lcSourcesChanged);
  LogOperation(Format(added ? u"已新增书源: %s" : u"已修改书源: %s", SafeString(AItem, kBookSourceName)));
}

void TMainLogic::Button1Click() {
  if (Run().State() == rsIdle) {
    StartRun(FWindow.ReadRunOptions());
    // Modal: it closes once the run has ended.
    FWindow.ShowWaitDialog();
  } else {
    // Stopped is set only for an open run that had work to do.
    if (FTally.Open && (FTally.RemoveRepeat || FTally.CheckSources)) FTally.Stopped = true;
    Run().StopOrEnd();
  }
  // Called on both branches, after the run starts and after it stops.
  SettleRun();
}

void TMainLogic::RunEnded() {
  SettleRun();
  // Proceeds only when a run is open and the session is idle; clearing Open makes the recording
  // happen once per run.
  if (!FTally.Open || Run().State() != rsIdle) return;
  FTally.Open = false;
  const int settled = FTally.Settled.load();
  if (settled > 0) {
    // Positions are those of the check; nothing has moved since.
    const std::vector<TCheckOutcome> outcomes = Run().Outcomes();
    std::lock_guard<std::mutex> lock(Sources().Lock());
    JSONArray& data = Sources().Data();
    for (const TCheckOutcome& outcome : outcomes)
      if (outcome.Position >= 0 && outcome.Position < data.Count())
        if (JSONObject* source = data.GetJsonObject(outcome.Position)) FLastChecks.Record(source, outcome);
  }
  // The after-snapshot is taken even when nothing settled, so Redo has one to restore.
  FRunChecks.After = FLastChecks;
  FRunChecks.RevisionAfter = Sources().Revision();
  // A run that changed nothing filed no step: an undo then takes back something else.
  FRunChecks.Valid = FRunChecks.RevisionAfter != FRunChecks.RevisionBefore;
  if (FSession.OperationLog()) {
    const int now = Sources().Count();
    const int64_t ms = GetTimestamp() - FTally.StartMs;
    // Example: 120 sources at the start and 115 now logs 5 removed.
    if (FTally.RemoveRepeat) LogOperation(Format(u"去除重复: 删除了 %d 个重复书源", FTally.StartCount - now));
    if (FTally.CheckSources && (settled > 0 || !FTally.Stopped))
      LogOperation(Format(u"校验结果: 有效 %d, 失效 %d, 受阻 %d, 无法校验 %d; 用时 %d.%d 秒",
                          FTally.Verdicts[cvAlive].load(), FTally.Verdicts[cvDead].load(),
                          FTally.Verdicts[cvBlocked].load(), FTally.Verdicts[cvUnverifiable].load(), ms / 1000,
                          ms % 1000 / 100));
    if (FTally.Stopped)
      LogOperation(FTally.CheckSources ? Format(u"已停止，已处理 %d/%d", settled, now) : String(u"已停止"));
  }
  // The table's verdict columns (and an order by them) follow.
  if (settled > 0) NotifyListChange(lcViewChanged);
}

void TMainLogic::TestEditorText() {
  RunCommand([&] {
    JSONObject source;
    source.Parse(FWindow.GetEditorText(), false);
    std::vector<String> lines;
    bool verdict;
    try {
      // Lines collected before a throw are still logged, and then the exception goes on to
      // RunCommand.
      verdict = TSourceChecker::CheckSource(&source, true, &lines);
    } catch (...) {
      for (const String& line : lines) FWindow.AppendLog(line);
      throw;
    }
    for (const String& line : lines) FWindow.AppendLog(line);
    LogD(verdict ? u"恭喜, 检测通过!" : u"书源异常!");
  });
}
