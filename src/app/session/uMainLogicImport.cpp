// TMainLogic's import from an address in the background, under the wait
// dialog, and the filter views of what the last recorded check changed.
#include <algorithm>
#include <unordered_set>

#include "app/session/uMainLogic.h"
#include "app/format3/uSourceMembers.h"
#include "json/KivJson.h"
#include "support/KivStr.h"

// Two filter texts, kNewlyDeadView and kRecoveredView, show the sources that the last recorded
// check found newly dead or recovered. Imports from an address run in two ways: AddSrcAddress
// merges inline, and ImportAddress hands the fetch to a TRemoteLoadJob whose callbacks update the
// wait dialog and call ImportLoaded to merge. FImport and FImportAddress are the shared state:
// they are set when a job starts and cleared when it loads or is cancelled, and ImportRunning and
// ImportWaitText read them.
const char16_t* const TMainLogic::kNewlyDeadView = u"新失效";
const char16_t* const TMainLogic::kRecoveredView = u"已恢复";

void TMainLogic::RefuseWhileImporting() const {
  // This throws rather than waits. The message names the address now being fetched, which the
  // progress callback may have moved on to a listed address.
  if (ImportRunning()) throw Exception(Format(u"正在从网址导入 %s, 请等导入结束或取消后再操作。", FImportAddress));
}

void TMainLogic::AddSrcAddress(const String& AAddress, bool AAcceptAnyCertificate) {
  RefuseWhileImporting();
  const String address = Trim(AAddress);
  if (!IsRemoteAddress(address)) throw Exception(Format(u"不是 http(s) 网址: %s", address));
  // The options are a copy, so the certificate choice applies to this import only and the
  // session's remote options stay as they were.
  TRemoteOptions options = FSession.RemoteOptions();
  options.AcceptAnyCertificate = AAcceptAnyCertificate;
  // The change scope lasts until the function returns, so the merge falls under this one caption.
  TChange change(FSession, u"从网址导入");
  FSession.MergeFrom(address, options);
}

void TMainLogic::ImportAddress(const String& AAddress, bool AAcceptAnyCertificate) {
  RefuseWhileImporting();
  // The import's merge is one operation of its own: not inside a run's.
  if (RunState() != rsIdle) throw Exception(u"正在处理书源，请等处理结束后再从网址导入。");
  const String address = Trim(AAddress);
  if (!IsRemoteAddress(address)) throw Exception(Format(u"不是 http(s) 网址: %s", address));
  TRemoteOptions options = FSession.RemoteOptions();
  options.AcceptAnyCertificate = AAcceptAnyCertificate;
  // The first callback runs with each address as it is fetched and keeps the wait text current.
  // The second hands the loaded parts, or an error, to ImportLoaded.
  FImport = std::make_unique<TRemoteLoadJob>(
      address, options,
      [this](const String& AFetching) {
        FImportAddress = AFetching;
        FWindow.SetWaitText(ImportWaitText());
      },
      [this, address](std::vector<TLoadedPart>& AParts, const String& AError) { ImportLoaded(address, AParts, AError); });
  // This is set after FImport exists, because ImportWaitText returns an empty text while no job is
  // running.
  FImportAddress = address;
  FWindow.SetWaitText(ImportWaitText());
  // Modal where there is a dialog: it closes once the import has merged or is cancelled.
  FWindow.ShowWaitDialog();
}

void TMainLogic::ImportLoaded(const String& AAddress, std::vector<TLoadedPart>& AParts, const String& AError) {
  // The import counts as over before the merge: the wait text goes empty and loads that refuse
  // while importing are accepted again.
  FImport.reset();
  FImportAddress.clear();
  FWindow.CloseWaitDialog();
  // RunCommand puts any error into the error box. On a fetch error the list is still refreshed
  // before the throw, inside the same change scope.
  RunCommand([&] {
    TChange change(FSession, u"从网址导入");
    if (!AError.empty()) {
      NotifyListChange(lcSourcesChanged);
      throw Exception(AError);
    }
    FSession.MergeParts(AAddress, AParts);
  });
}

void TMainLogic::CancelImport() {
  if (!FImport) return;
  // The address is copied before clearing, so the log line can still name it.
  const String address = FImportAddress;
  FImport.reset();
  FImportAddress.clear();
  LogD(Format(u"已取消从网址导入: %s", address));
  FWindow.CloseWaitDialog();
}

String TMainLogic::ImportWaitText() const {
  if (!ImportRunning()) return String();
  return u"正在下载...\n" + FImportAddress;
}

void TMainLogic::SetHistoryFile(const String& AFileName) {
  FSession.SetHistoryFile(AFileName);
  // This is logged only after the session has accepted the file. An empty name logs nothing.
  if (!AFileName.empty()) LogD(Format(u"历史记录: %s", AFileName));
}

bool TMainLogic::ChangeViewLocked() {
  if (!FSession.HasChanges()) return false;
  // Surrounding spaces are ignored, so " 新失效" still selects the view.
  const String text = Trim(FFilterText);
  const std::vector<String>* urls = text == kNewlyDeadView   ? &FSession.NewlyDeadUrls()
                                    : text == kRecoveredView ? &FSession.RecoveredUrls()
                                                             : nullptr;
  if (!urls) return false;
  // Each collection source whose bookSourceUrl is in the set is kept, in collection order. Several
  // sources with one address all appear.
  const std::unordered_set<String> wanted(urls->begin(), urls->end());
  JSONArray& data = Sources().Data();
  FFilterList.clear();
  for (int i = 0; i < data.Count(); ++i) {
    JSONObject* source = data.GetJsonObject(i);
    if (source && wanted.count(source->GetString(kBookSourceUrl))) FFilterList.push_back(source);
  }
  return true;
}

std::vector<String> TMainLogic::WithChangeViews(std::vector<String> AGroups) const {
  // Without recorded changes the group list comes back unchanged.
  if (!FSession.HasChanges()) return AGroups;
  for (const char16_t* view : {kNewlyDeadView, kRecoveredView})
    if (std::find(AGroups.begin(), AGroups.end(), String(view)) == AGroups.end()) AGroups.push_back(view);
  return AGroups;
}
