// The desktop program never loses work and acts on the source the user
// sees: each test replays what a user does in the window.
#include <Qsci/qsciscintilla.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QTextBrowser>
#include <QUrl>

#include <chrono>
#include <thread>

#include "HttpTestServers.h"
#include "UiTestSuites.h"
#include "app/sources/uBookSourceBean.h"
#include "json/KivJson.h"
#include "ui/uFrmEditSource.h"
#include "ui/uFrmGuide.h"
#include "ui/uFrmReplaceGroup.h"
#include "ui/uFrmWait.h"

// The one local HTTP server that every test in this suite calls.
struct TWorkSafetyTest::TServers {
  TLocalHttpServer Http;
};

void TWorkSafetyTest::initTestCase() {
  // The proxy environment is cleared before any request, so calls to the local server are not
  // handed to a proxy.
  ClearProxyEnvironment();
  FServers = new TServers;
  auto& s = FServers->Http.Server();
  // Routes are registered before Start: "/ok" answers 200 with a body, "/err" answers 500 with
  // none, so a check marks its source dead.
  s.Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  s.Get("/err", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  // The 250 ms delay keeps check jobs in flight long enough that a run reports progress in several
  // steps.
  s.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    res.set_content("ok", "text/plain");
  });
  FServers->Http.Start();
}

// Deletes the server struct made in initTestCase, once the last test is done.
void TWorkSafetyTest::cleanupTestCase() { delete FServers; }

namespace {

// Three sources given as group, name and address. Port 1 on the local machine is used for every
// address. Row 0's group and row 1's name both hold "VIP" in some case, and rows 1 and 2 share a
// group.
const QByteArray kThree = SourcesJson({{"VIP书源", "甲", "http://127.0.0.1:1/a"},
                                       {"普通", "vip精选", "http://127.0.0.1:1/b"},
                                       {"普通", "乙", "http://127.0.0.1:1/c"}});

// Finds the action by object name anywhere below AMenu. The result is null when the name is
// absent, and the tests call trigger on it without checking.
QAction* Item(QObject* AMenu, const char* AName) { return AMenu->findChild<QAction*>(AName); }

void CtrlKey(QWidget* AWidget, Qt::Key AKey) {
  // Window shortcuts need their window active (a dialog may just have closed).
  AWidget->window()->activateWindow();
  // A failed QVERIFY returns from this helper only: the failure is recorded, but the caller goes
  // on to its next line.
  QVERIFY(QTest::qWaitForWindowActive(AWidget->window()));
  AWidget->setFocus();
  QTest::keyClick(AWidget, AKey, Qt::ControlModifier);
}

// Ctrl+S is sent to the editor pane, the widget whose shortcut saves the editor text.
void SaveWithCtrlS(TForm1& W) { CtrlKey(W.EditData, Qt::Key_S); }

// What an export of the whole list writes.
QByteArray Exported(TForm1& W, const QTemporaryDir& ADir) {
  // Every call overwrites the same probe.json, so each result is a fresh snapshot of the list. It
  // is empty when the file cannot be opened.
  const QString path = ADir.filePath("probe.json");
  W.Logic().Sources().Export(path.toStdU16String());
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QList<int> SelectedRows(TForm1& W) {
  QList<int> rows;
  // A row counts once, however many of its cells are selected.
  for (const QModelIndex& i : W.SrcList->selectionModel()->selectedIndexes()) rows << i.row();
  // Sorting comes first because std::unique removes only neighbouring repeats: the cells (2,0),
  // (2,1) and (1,0) give the rows 2, 2, 1, then 1, 2, 2, then 1, 2.
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  return rows;
}

QString EditorName(TForm1& W) {
  // Relies on the editor writing the member as "bookSourceName" followed by colon, one blank and
  // the value. The first match wins, and an empty string comes back when there is none.
  const QRegularExpressionMatch m =
      QRegularExpression(QStringLiteral("\"bookSourceName\": \"([^\"]*)\"")).match(W.EditData->text());
  return m.hasMatch() ? m.captured(1) : QString();
}

void RightClickRow(TForm1& W, int ARow) {
  const QModelIndex index = W.SrcList->model()->index(ARow, 0);
  // visualRect is in viewport coordinates, so the click goes to the viewport at the centre of the
  // row's first cell.
  QTest::mouseClick(W.SrcList->viewport(), Qt::RightButton, {}, W.SrcList->visualRect(index).center());
}

void RunOnce(TForm1& W) {
  // Should the run hang, cancel it so the test ends with a failure instead.
  QTimer guard;
  // After 40 s the guard presses the wait dialog's cancel button, if that dialog is up, to end a
  // hung run.
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, [] {
    if (TForm2::Current()) TForm2::Current()->Button1Click();
  });
  guard.start(40000);
  // The click returns only once the run is over, so the checks below see its end state.
  QTest::mouseClick(W.Button1, Qt::LeftButton);
  // A guard still running proves the run finished within the 40 s, and no wait dialog may be left
  // open.
  QVERIFY(guard.isActive());
  QVERIFY(!TForm2::Current());
}

// The window with every progress step it was shown and the sources settled
// by then.
class TProgressWindow : public TForm1 {
 public:
  // Max and Position are the bar's values; Settled is how many check outcomes the logic held at
  // that moment.
  struct TStep {
    int Max, Position, Settled;
  };
  std::vector<TStep> Steps;
  // Each step is recorded before the call is passed on, so the real bar still updates.
  void SetProgress(int AMin, int AMax, int APosition) override {
    Steps.push_back({AMax, APosition, int(Logic().CheckOutcomes().size())});
    TForm1::SetProgress(AMin, AMax, APosition);
  }
};

}  // namespace

// ---------------------------------------------------------------- 1. the editor after bulk changes

void TWorkSafetyTest::editorFollowsBulkChanges() {
  // "/err" answers 500, so the check run marks both sources dead.
  const std::string dead = FServers->Http.Url("/err");
  AddFile(Fixture("one.json", SourcesJson({{"优", "甲", dead.c_str()}, {"优", "乙", dead.c_str()}})));
  ClickRow(0);
  QCOMPARE(EditorName(*W), QStringLiteral("甲"));
  // Duplicate removal off and check marks on: the run only adds the dead mark to the group.
  W->CheckBox1->setChecked(false);
  W->CheckBox2->setChecked(true);
  RunOnce(*W);
  QCOMPARE(RowText(0), QStringLiteral("【优; 失效】甲"));
  // The unmodified editor shows the mark.
  QVERIFY(W->EditData->text().contains(QStringLiteral("\"bookSourceGroup\": \"优; 失效\"")));
  QVERIFY(!W->Logic().IsChange());

  // A modified editor keeps the user's text; saving asks first.
  QString typed = W->EditData->text();
  typed.replace(QStringLiteral("\"甲\""), QStringLiteral("\"甲改\""));
  W->EditData->setText(typed);
  // WhenModal must be set up before H2Click, which opens the rename dialog modally. Edit1 takes
  // the group part to replace and Edit2 the new one, so "优; 失效" becomes "良; 失效".
  WhenModal<TfrmReplaceGroup>([](TfrmReplaceGroup* D) {
    D->Edit1->setText(QStringLiteral("优"));
    D->Edit2->setText(QStringLiteral("良"));
    QTest::mouseClick(D->Button1, Qt::LeftButton);
  });
  W->H2Click();
  QCOMPARE(RowText(0), QStringLiteral("【良; 失效】甲"));
  QCOMPARE(W->EditData->text(), typed);

  // Cancel: the user goes on editing, the rename stays.
  Prompts.Answers = {QMessageBox::Cancel};
  SaveWithCtrlS(*W);
  QCOMPARE(Prompts.Messages.back().Text, QStringLiteral("书源已被其他操作修改，是否覆盖？"));
  QCOMPARE(RowText(0), QStringLiteral("【良; 失效】甲"));
  QCOMPARE(W->EditData->text(), typed);
  // No: the editor shows the source as the other operation left it.
  Prompts.Answers = {QMessageBox::No};
  SaveWithCtrlS(*W);
  QCOMPARE(RowText(0), QStringLiteral("【良; 失效】甲"));
  QCOMPARE(EditorName(*W), QStringLiteral("甲"));
  QVERIFY(W->EditData->text().contains(QStringLiteral("良; 失效")));
  // Yes: the user's text wins.
  W->EditData->setText(typed);
  // The group is changed behind the editor once more, to "佳; 失效". Yes then keeps the typed text,
  // whose group is still "优; 失效" and whose name is "甲改".
  W->Logic().ReplaceGroups({u"良", u"佳", true});
  Prompts.Answers = {QMessageBox::Yes};
  SaveWithCtrlS(*W);
  QCOMPARE(RowText(0), QStringLiteral("【优; 失效】甲改"));
}

// ---------------------------------------------------------------- 2. the form writes what was changed

void TWorkSafetyTest::formWritesOnlyWhatChanged() {
  // A real file in the format whose switch member is named "enabled" and not "enable".
  AddFile(QStringLiteral(TANVORK_TEST_DATA "/real/choue_bookSource_3.0.json"));
  QVERIFY(Rows() > 0);
  JSONObject* source = W->Logic().SourceOfRow(0);
  const String before = source->ToString();
  QVERIFY(source->Contains(u"enabled") && !source->Contains(u"enable"));
  // E1Click acts on the current row, so row 0 is made current and selected first.
  W->SrcList->selectionModel()->setCurrentIndex(W->SrcList->model()->index(0, 0), QItemSelectionModel::ClearAndSelect);
  W->E1Click();
  TfrmEditSource* D = W->EditorDialogs().back();
  QCOMPARE(D->EnableKey(), QStringLiteral("enabled"));
  QCOMPARE(D->CheckBox1->isChecked(), source->GetBoolean(u"enabled"));
  // OK on an untouched form must leave the source's text exactly as it was.
  QTest::mouseClick(D->Button1, Qt::LeftButton);
  QCOMPARE(source->ToString(), before);

  // Unticked: "enabled" changes in place, nothing else comes.
  D = W->EditSource(source, false);
  const int members = source->Count();
  D->CheckBox1->setChecked(!D->CheckBox1->isChecked());
  for (QWidget* input : D->Inputs())
    if (TfrmEditSource::KeyOf(input) == QStringLiteral("loginUrl"))
      QTest::keyClicks(qobject_cast<QLineEdit*>(input), "http://login/");
  QTest::mouseClick(D->Button1, Qt::LeftButton);
  // The count grows by one: "enabled" is changed in place and loginUrl is added, appended as the
  // last member.
  QCOMPARE(source->Count(), members + 1);
  QVERIFY(!source->Contains(u"enable"));
  QVERIFY(!source->Contains(u"serialNumber"));
  const std::unique_ptr<JSONObject> original(JSONObject::ParseObject(before, true));
  QCOMPARE(source->GetBoolean(u"enabled"), !original->GetBoolean(u"enabled"));
  QVERIFY(source->GetString(u"loginUrl") == u"http://login/");
  QVERIFY(source->GetItems(source->Count() - 1)->Name() == u"loginUrl");
}

// ---------------------------------------------------------------- 3. text that is no standard JSON

void TWorkSafetyTest::nonStandardJsonAsksBeforeSaving() {
  // Members in the order of the newer format: the name is followed by the type.
  AddFile(Fixture("typed.json", R"([{"bookSourceGroup": "g", "bookSourceName": "甲", "bookSourceType": 0,
                                     "bookSourceUrl": "http://a/"}, {"bookSourceUrl": "http://b/"}])"));
  ClickRow(0);
  const String before = SourceJson(0);
  QString text = W->EditData->text();
  // The quote-and-comma at the end of the name's line deleted.
  QVERIFY(text.contains(QStringLiteral("\"甲\",")));
  // With the closing quote and the comma gone, the name's string runs on across the line break,
  // which standard JSON forbids.
  text.replace(QStringLiteral("\"甲\","), QStringLiteral("\"甲"));
  W->EditData->setText(text);
  Prompts.Answers = {QMessageBox::No};
  SaveWithCtrlS(*W);
  // Only the question about non-standard JSON is asked; No leaves both the source and the typed
  // text as they were.
  QCOMPARE(Prompts.Messages.size(), size_t(1));
  const TMessageRequest& ask = Prompts.Messages.back();
  QCOMPARE(ask.Text, QStringLiteral("内容不是标准JSON（第3行第25列: 字符串中有未转义的换行或控制字符），仍要保存吗？"));
  QCOMPARE(ask.Buttons, QMessageBox::Yes | QMessageBox::No);
  QCOMPARE(ask.Default, QMessageBox::No);
  QVERIFY(SourceJson(0) == before);
  QCOMPARE(W->EditData->text(), text);
  // Yes saves as before: the lenient reading, the name swallowing the line break.
  Prompts.Answers = {QMessageBox::Yes};
  SaveWithCtrlS(*W);
  QVERIFY(Prompts.Errors().isEmpty());
  QVERIFY(SourceJson(0) != before);
  // The lenient reading keeps the line break inside the name.
  QVERIFY(W->Logic().SourceOfRow(0)->GetString(u"bookSourceName").find(u'\n') != String::npos);
  // Standard text saves without a question.
  Prompts.Clear();
  Prompts.Install();
  ClickRow(1);
  W->EditData->setText(QStringLiteral(R"({"bookSourceName": "新", "bookSourceUrl": "http://x/"})"));
  SaveWithCtrlS(*W);
  QVERIFY(Prompts.Messages.empty());
  // A source without a group shows empty brackets before its name.
  QCOMPARE(RowText(1), QStringLiteral("【】新"));
}

// ---------------------------------------------------------------- 4. a new source needs an address

void TWorkSafetyTest::newSourceNeedsAnAddress() {
  AddFile(Fixture("three.json", kThree));
  Prompts.Answers = {QMessageBox::No};  // the older format's flat form
  W->N7Click();
  TfrmEditSource* D = W->EditorDialogs().back();
  QTest::mouseClick(D->Button1, Qt::LeftButton);
  // Without an address nothing is added: the list keeps 3 rows and the one dialog stays open for
  // correction.
  QCOMPARE(Prompts.Errors(), QStringList{QStringLiteral("书源URL未设置，修改没有保存。")});
  QCOMPARE(Rows(), 3);
  QVERIFY(D->isVisible());
  QCOMPARE(W->EditorDialogs().size(), size_t(1));
  // Edit1 takes the name and Edit2 the address.
  D->findChild<QLineEdit*>("Edit1")->setText(QStringLiteral("新源"));
  D->findChild<QLineEdit*>("Edit2")->setText(QStringLiteral("http://new/"));
  QTest::mouseClick(D->Button1, Qt::LeftButton);
  QCOMPARE(Rows(), 4);
  QCOMPARE(RowText(3), QStringLiteral("【】新源"));
  // Only what was typed.
  JSONObject* added = W->Logic().SourceOfRow(3);
  // Only the two typed members are stored, no defaults.
  QCOMPARE(added->Count(), 2);
  // QTRY_VERIFY spins the event loop, because the dialog leaves the list only after it has closed.
  QTRY_VERIFY(W->EditorDialogs().empty());
}

// ---------------------------------------------------------------- 5. the current row is the editor's source

void TWorkSafetyTest::currentRowIsTheEditorsSource() {
  AddFile(Fixture("three.json", kThree));
  ClickRow(0);
  QCOMPARE(EditorName(*W), QStringLiteral("甲"));
  W->SrcList->setFocus();
  QTest::keyClick(W->SrcList, Qt::Key_Down);
  // Moving with the keys changes the current row, and the editor reloads to match.
  QCOMPARE(W->GetCurrentRow(), 1);
  QCOMPARE(EditorName(*W), QStringLiteral("vip精选"));
  QTest::keyClick(W->SrcList, Qt::Key_End);
  QCOMPARE(EditorName(*W), QStringLiteral("乙"));
  QTest::keyClick(W->SrcList, Qt::Key_Home);
  QCOMPARE(EditorName(*W), QStringLiteral("甲"));
  RightClickRow(*W, 2);
  QCOMPARE(W->GetCurrentRow(), 2);
  QCOMPARE(EditorName(*W), QStringLiteral("乙"));

  // A modified editor: Cancel keeps the row, the highlight and the text.
  W->EditData->append(QStringLiteral(" "));
  const QString typed = W->EditData->text();
  // Three ways of moving, a click, the Up key and a right click, each answered with Cancel.
  for (int how = 0; how < 3; ++how) {
    Prompts.Answers = {QMessageBox::Cancel};
    if (how == 0) ClickRow(0);
    if (how == 1) QTest::keyClick(W->SrcList, Qt::Key_Up);
    if (how == 2) RightClickRow(*W, 1);
    QCOMPARE(Prompts.Messages.back().Text, QStringLiteral("书源内容已经修改，是否保存？"));
    QCOMPARE(W->GetCurrentRow(), 2);
    QCOMPARE(SelectedRows(*W), QList<int>{2});
    QCOMPARE(W->EditData->text(), typed);
  }
  // No: the move happens and the editor follows.
  Prompts.Answers = {QMessageBox::No};
  QTest::keyClick(W->SrcList, Qt::Key_Up);
  QCOMPARE(W->GetCurrentRow(), 1);
  QCOMPARE(EditorName(*W), QStringLiteral("vip精选"));

  // The commands act on the row the editor shows.
  Prompts.Inputs.push_back(QStringLiteral("副本"));
  Item(W->PopupMenu1, "C3")->trigger();
  QCOMPARE(RowText(3), QStringLiteral("【普通】副本"));
  QVERIFY(W->Logic().SourceOfRow(3)->GetString(u"bookSourceUrl") == u"http://127.0.0.1:1/b");
  QCOMPARE(EditorName(*W), QStringLiteral("副本"));
  QTest::keyClick(W->SrcList, Qt::Key_Home);
  // After Home, the edit command opens the form on row 0, the row the editor shows.
  Item(W->PopupMenu1, "E1")->trigger();
  QCOMPARE(W->EditorDialogs().back()->Data(), W->Logic().SourceOfRow(0));
  W->EditorDialogs().back()->close();
  QTest::keyClick(W->SrcList, Qt::Key_Down);
  // Down makes row 1 current; deleting that single source asks nothing.
  QTest::keyClick(W->SrcList, Qt::Key_Delete);
  QCOMPARE(Rows(), 3);
  for (int i = 0; i < Rows(); ++i) QVERIFY(RowText(i) != QStringLiteral("【普通】vip精选"));
}

// ---------------------------------------------------------------- 6. nothing is thrown away unasked

void TWorkSafetyTest::workIsNotThrownAwayUnasked() {
  const QString three = Fixture("three.json", kThree);
  AddFile(three);
  QCOMPARE(W->windowTitle(), QStringLiteral("Tanvork - three.json"));
  // The filter keeps a modified editor.
  ClickRow(0);
  W->EditData->append(QStringLiteral(" "));
  const QString typed = W->EditData->text();
  // The filter text "zzz" matches nothing, so every row is hidden, yet the modified editor keeps
  // its text.
  QTest::keyClicks(W->bookGroupList->lineEdit(), "zzz");
  QCOMPARE(Rows(), 0);
  QCOMPARE(W->EditData->text(), typed);
  W->bookGroupList->lineEdit()->clear();
  // Clearing the filter brings back row 0 as the current row.
  QCOMPARE(W->GetCurrentRow(), 0);
  QCOMPARE(W->EditData->text(), typed);
  Prompts.Answers = {QMessageBox::No};
  ClickRow(1);

  // Deleting more than one source asks with the count.
  auto* sel = W->SrcList->selectionModel();
  // Rows 0 and 2 join the current row 1, so the delete covers 3 sources.
  sel->select(W->SrcList->model()->index(0, 0), QItemSelectionModel::Select);
  sel->select(W->SrcList->model()->index(2, 0), QItemSelectionModel::Select);
  Prompts.Clear();
  Prompts.Install();
  Prompts.Answers = {QMessageBox::No};
  QTest::keyClick(W->SrcList, Qt::Key_Delete);
  QCOMPARE(Prompts.Messages.back().Text, QStringLiteral("确定要删除选中的3个书源吗？"));
  QCOMPARE(Rows(), 3);
  W->SelectSingleRow(1);
  QTest::keyClick(W->SrcList, Qt::Key_Delete);  // one source: no question
  QCOMPARE(Rows(), 2);
  // The trailing asterisk marks a list that differs from what was last loaded or exported.
  QCOMPARE(W->windowTitle(), QStringLiteral("Tanvork - three.json *"));

  // Open, clear and close ask; Cancel keeps everything.
  const QString ask = QStringLiteral("书源列表已修改，是否先导出？");
  Prompts.Clear();
  Prompts.Install();
  // One Cancel each for open, clear and close. An empty FileTitles shows that no file chooser was
  // opened.
  Prompts.Answers = {QMessageBox::Cancel, QMessageBox::Cancel, QMessageBox::Cancel};
  Prompts.Files = {three};
  W->O1Click();
  Item(W->PopupMenu1, "C1")->trigger();
  QVERIFY(!W->close());
  QCOMPARE(Prompts.Messages.size(), size_t(3));
  for (const TMessageRequest& m : Prompts.Messages) QCOMPARE(m.Text, ask);
  QCOMPARE(Rows(), 2);
  QVERIFY(W->isVisible());
  QCOMPARE(Prompts.FileTitles.size(), size_t(0));

  // Export asks before replacing a file; Yes to "export first" exports, then clears.
  Prompts.Clear();
  Prompts.Install();
  // Yes to exporting first, the chooser returns the existing file, then No to replacing it:
  // nothing is written, so the clear does not happen.
  Prompts.Answers = {QMessageBox::Yes, QMessageBox::No};
  Prompts.Files = {three};
  Item(W->PopupMenu1, "C1")->trigger();
  QCOMPARE(Prompts.Messages.size(), size_t(2));
  QCOMPARE(Prompts.Messages[1].Text, QStringLiteral("文件 %1 已存在，是否替换？").arg(three));
  QCOMPARE(Prompts.Messages[1].Default, QMessageBox::No);
  QCOMPARE(Rows(), 2);  // not exported, so not cleared
  QFile original(three);
  QVERIFY(original.open(QIODevice::ReadOnly));
  QCOMPARE(original.readAll(), kThree);
  const QString saved = FDir.filePath("saved.json");
  // A new file name needs no replace question: the list is exported, then cleared. The empty list
  // now differs from the export, hence the asterisk.
  Prompts.Answers = {QMessageBox::Yes};
  Prompts.Files = {saved};
  Item(W->PopupMenu1, "C1")->trigger();
  QCOMPARE(Rows(), 0);
  QVERIFY(QFileInfo(saved).isFile());
  QCOMPARE(W->windowTitle(), QStringLiteral("Tanvork - saved.json *"));
  // Taken back, the list is again what was exported: closing asks nothing.
  Prompts.Clear();
  Prompts.Install();
  // Undoing the clear brings back the exported list, so the asterisk goes and closing asks
  // nothing.
  W->U1->trigger();
  QCOMPARE(Rows(), 2);
  QCOMPARE(W->windowTitle(), QStringLiteral("Tanvork - saved.json"));
  QVERIFY(W->close());
  QVERIFY(Prompts.Messages.empty());
}

// ---------------------------------------------------------------- 7. undo and redo

void TWorkSafetyTest::undoRedoEveryOperation_data() {
  // One row for each operation that undo and redo must take back.
  QTest::addColumn<QString>("how");
  for (const char* how : {"delete", "clear", "open", "add", "drop", "copy and add", "editor save", "form OK",
                          "new source", "sort", "group rename", "duplicate removal", "check marks"})
    QTest::newRow(how) << QString::fromLatin1(how);
}

void TWorkSafetyTest::undoRedoEveryOperation() {
  QFETCH(QString, how);
  const std::string ok = FServers->Http.Url("/ok"), err = FServers->Http.Url("/err");
  // Two identical "甲" sources give the duplicate removal something to remove; "乙" and "丙" point at
  // "/err" and are marked dead by a check.
  AddFile(Fixture("run.json", SourcesJson({{"乙组", "乙", err.c_str()},
                                           {"甲组", "甲", ok.c_str()},
                                           {"甲组", "甲", ok.c_str()},
                                           {"", "丙", err.c_str()}})));
  // Row 1 is made current, so the editor and form commands act on it.
  ClickRow(1);
  const QByteArray before = Exported(*W, FDir);
  if (how == "delete") {
    W->SrcList->selectionModel()->select(W->SrcList->model()->index(3, 0), QItemSelectionModel::Select);
    QTest::keyClick(W->SrcList, Qt::Key_Delete);
  } else if (how == "clear") {
    Item(W->PopupMenu1, "C1")->trigger();
  } else if (how == "open" || how == "add") {
    Prompts.Files = {Fixture("other.json", SourcesJson({{"g", "外", "http://x/"}}))};
    how == "open" ? W->O1Click() : W->A2Click();
  } else if (how == "drop") {
    W->AddDroppedFiles({Fixture("d1.json", SourcesJson({{"g", "一", "http://x/1"}})),
                        Fixture("d2.json", SourcesJson({{"g", "二", "http://x/2"}}))});
  } else if (how == "copy and add") {
    Prompts.Inputs.push_back(QStringLiteral("副本"));
    Item(W->PopupMenu1, "C3")->trigger();
  } else if (how == "editor save") {
    W->EditData->setText(QStringLiteral(R"({"bookSourceName": "改", "bookSourceUrl": "http://y/"})"));
    SaveWithCtrlS(*W);
  } else if (how == "form OK" || how == "new source") {
    how == "form OK" ? W->E1Click() : W->N7Click();
    TfrmEditSource* D = W->EditorDialogs().back();
    D->findChild<QLineEdit*>("Edit1")->setText(QStringLiteral("表"));
    D->findChild<QLineEdit*>("Edit2")->setText(QStringLiteral("http://form/"));
    QTest::mouseClick(D->Button1, Qt::LeftButton);
  } else if (how == "sort") {
    Item(W->PopupMenu1, "S2")->trigger();
  } else if (how == "group rename") {
    WhenModal<TfrmReplaceGroup>([](TfrmReplaceGroup* D) {
      D->Edit1->setText(QStringLiteral("甲组"));
      D->Edit2->setText(QStringLiteral("丁组"));
      QTest::mouseClick(D->Button1, Qt::LeftButton);
    });
    W->H2Click();
  } else {
    // The last branch covers both run rows, each turning on only its own checkbox.
    W->CheckBox1->setChecked(how == "duplicate removal");
    W->CheckBox2->setChecked(how == "check marks");
    RunOnce(*W);
  }
  const QByteArray after = Exported(*W, FDir);
  // Every operation must change the export; otherwise the undo checks below would prove nothing.
  QVERIFY(after != before);
  QVERIFY(Prompts.Errors().isEmpty());
  // Ctrl+Z and Ctrl+Y anywhere but the editor pane.
  CtrlKey(W->SrcList, Qt::Key_Z);
  QCOMPARE(Exported(*W, FDir), before);
  QCOMPARE(Status0(), QStringLiteral("书源总数：%1个, 当前: %1个").arg(Rows()));
  CtrlKey(W->SrcList, Qt::Key_Y);
  QCOMPARE(Exported(*W, FDir), after);
  W->U1->trigger();
  QCOMPARE(Exported(*W, FDir), before);
  W->Y1->trigger();
  QCOMPARE(Exported(*W, FDir), after);
}

void TWorkSafetyTest::undoKeysInTheEditorPaneUndoTyping() {
  AddFile(Fixture("three.json", kThree));
  const QList<QAction*> menus = W->menuBar()->actions();
  // Undo is the first action of the second menu.
  QCOMPARE(menus[1]->menu()->actions()[0], W->U1);
  QCOMPARE(W->U1->text(), QStringLiteral("撤销(&U)"));
  QCOMPARE(W->U1->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Z));
  QCOMPARE(W->Y1->text(), QStringLiteral("重做(&R)"));
  QCOMPARE(W->Y1->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Y));
  Item(W->PopupMenu1, "S2")->trigger();
  const QByteArray sorted = Exported(*W, FDir);
  ClickRow(0);
  const QString loaded = W->EditData->text();
  W->EditData->setFocus();
  // The cursor goes inside the loaded text, so the typing changes it.
  W->EditData->setCursorPosition(1, 4);
  QTest::keyClicks(W->EditData, "xy");
  QVERIFY(W->EditData->text() != loaded);
  // Ctrl+Z in the editor pane takes back only the typing and leaves the sort applied.
  CtrlKey(W->EditData, Qt::Key_Z);
  QCOMPARE(W->EditData->text(), loaded);
  QCOMPARE(Exported(*W, FDir), sorted);  // the sort stays
  // The menu names what it takes back.
  emit menus[1]->menu()->aboutToShow();
  QVERIFY(W->U1->isEnabled());
  QCOMPARE(W->U1->text(), QStringLiteral("撤销(&U) 排序 - 书源名称"));
  QVERIFY(!W->Y1->isEnabled());
  emit menus[1]->menu()->aboutToHide();
}

// ---------------------------------------------------------------- 8. progress

void TWorkSafetyTest::progressNeverPassesTheTotal() {
  // The progress-recording window replaces the fixture's one; reset destroys the window it held.
  auto* window = new TProgressWindow();
  W.reset(window);
  W->show();
  QVERIFY(QTest::qWaitForWindowExposed(W.get()));
  const std::string slow = FServers->Http.Url("/slow");
  std::vector<std::array<const char*, 3>> sources;
  std::vector<std::string> names;
  // All names are built before any pointer is taken, so the c_str pointers stay valid while
  // SourcesJson runs.
  for (int i = 0; i < 24; ++i) names.push_back("s" + std::to_string(i));
  for (const std::string& name : names) sources.push_back({"g", name.c_str(), slow.c_str()});
  AddFile(Fixture("slow.json", SourcesJson(sources)));
  W->CheckBox1->setChecked(false);
  W->CheckBox2->setChecked(true);
  W->Edit1->setText(QStringLiteral("5"));  // four check jobs: six rounds
  RunOnce(*W);
  int shown = 0;
  for (const TProgressWindow::TStep& step : window->Steps) {
    // Only steps whose total is the 24 sources of the check are examined.
    if (step.Max != 24) continue;
    ++shown;
    QVERIFY2(step.Position <= step.Max, qPrintable(QString("%1/%2").arg(step.Position).arg(step.Max)));
    // The bar shows what is done, not what was handed out.
    QVERIFY2(step.Position <= step.Settled,
             qPrintable(QString("%1 shown, %2 settled").arg(step.Position).arg(step.Settled)));
  }
  // At least three such steps must have been shown, or the checks above prove little.
  QVERIFY(shown >= 3);
}

// ---------------------------------------------------------------- 9. help

namespace {

QString ReadDoc(const char* AName) {
  // Reads a guide from the source tree; an empty string comes back when the file cannot be opened.
  QFile file(QStringLiteral(TANVORK_SOURCE_DIR "/docs/") + QString::fromLatin1(AName));
  return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// A text quoted in a guide, its line breaks and indentation as one blank.
QStringList QuotedChineseTexts(const QString& AGuide) {
  QStringList out;
  // Only quoted texts holding a Han character are kept, so English quotes are skipped.
  static const QRegularExpression quoted(QStringLiteral("\"([^\"]*)\""));
  static const QRegularExpression han(QStringLiteral("\\p{Han}"));
  static const QRegularExpression wrap(QStringLiteral("\\s*\n\\s*"));
  for (auto it = quoted.globalMatch(AGuide); it.hasNext();) {
    QString text = it.next().captured(1);
    if (text.contains(han)) out << text.replace(wrap, QStringLiteral(" "));
  }
  return out;
}

}  // namespace

// The two guides do not drift apart: every program text the English one
// quotes is in the Chinese one byte for byte, and both have the same sections.
void TWorkSafetyTest::chineseGuideKeepsTheEnglishOnesTexts() {
  const QString english = ReadDoc("USER_GUIDE.md"), chinese = ReadDoc("USER_GUIDE.zh-CN.md");
  QVERIFY(!english.isEmpty() && !chinese.isEmpty());
  const QStringList texts = QuotedChineseTexts(english);
  QVERIFY(texts.size() >= 10);
  // The Chinese guide is flattened the same way, so a text wrapped differently in each guide still
  // matches.
  const QString flatChinese = QString(chinese).replace(QRegularExpression(QStringLiteral("\\s*\n\\s*")), QStringLiteral(" "));
  QStringList missing;
  for (const QString& text : texts)
    if (!flatChinese.contains(QLatin1Char('"') + text + QLatin1Char('"')) &&
        !flatChinese.contains(QStringLiteral("“") + text + QStringLiteral("”")))
      missing << text;
  QVERIFY2(missing.isEmpty(), qPrintable(missing.join(QStringLiteral(" | "))));
  // The guides must have the same sequence of heading levels, for example "#", "##", "##".
  static const QRegularExpression heading(QStringLiteral("^(#+) "), QRegularExpression::MultilineOption);
  auto levels = [](const QString& AGuide) {
    QStringList out;
    for (auto it = heading.globalMatch(AGuide); it.hasNext();) out << it.next().captured(1);
    return out;
  };
  QCOMPARE(levels(chinese), levels(english));
  // Each names the other at its top.
  QVERIFY(english.left(200).contains(QStringLiteral("(USER_GUIDE.zh-CN.md)")));
  QVERIFY(chinese.left(200).contains(QStringLiteral("(USER_GUIDE.md)")));
}

void TWorkSafetyTest::guideIsBuiltInAndAboutShowsTheVersion() {
  // The About message holds two lines: the program name, then a line that contains the version.
  W->I1Click();
  QCOMPARE(Prompts.Messages.back().Title, QStringLiteral("关于我"));
  const QStringList about = Prompts.Messages.back().Text.split('\n');
  QCOMPARE(about.size(), 2);
  QCOMPARE(about[0], QStringLiteral("Tanvork"));
  QVERIFY2(about[1].contains(QStringLiteral(TANVORK_VERSION)), qPrintable(about[1]));

  W->R2Click();
  auto* guide = W->findChild<TfrmGuide*>();
  QVERIFY(guide);
  QVERIFY(QTest::qWaitForWindowExposed(guide));
  QCOMPARE(guide->windowTitle(), QStringLiteral("用户指南"));
  QVERIFY(guide->Browser->isReadOnly());
  // The qrc scheme shows that the guide is read from the built-in resources.
  QCOMPARE(guide->Browser->source().scheme(), QStringLiteral("qrc"));
  // The Chinese guide, as the program is Chinese.
  QFile shipped(QStringLiteral(TANVORK_SOURCE_DIR "/docs/USER_GUIDE.zh-CN.md"));
  QVERIFY(shipped.open(QIODevice::ReadOnly));
  // The shipped file's first line, with its "#" marks removed, must begin the rendered text.
  const QString firstHeading = QString::fromUtf8(shipped.readLine()).remove(QLatin1Char('#')).trimmed();
  QVERIFY(guide->Browser->toPlainText().startsWith(firstHeading));
  QVERIFY(!guide->Browser->toPlainText().contains(QStringLiteral("## ")));  // rendered, not shown as source
  // Its picture comes from the program too.
  QVERIFY(!guide->Browser->loadResource(QTextDocument::ImageResource, QUrl(QStringLiteral("screenshot.png"))).isNull());
  // Its first link leads to the English guide, also built in.
  QVERIFY(guide->Browser->toPlainText().contains(QStringLiteral("English")));
  // The relative link resolves inside the resources, to the English guide.
  guide->Browser->setSource(QUrl(QStringLiteral("USER_GUIDE.md")));
  QVERIFY(guide->Browser->toPlainText().startsWith(QStringLiteral("Tanvork user guide")));
  // A second call shows the same window.
  W->R2Click();
  // A second call must reuse the open guide and not make another one.
  QCOMPARE(W->findChildren<TfrmGuide*>().size(), 1);
  // Nothing was handed to an outside viewer, nothing failed.
  QVERIFY(Prompts.Urls.empty());
  QVERIFY(Prompts.Errors().isEmpty());
  // Only this command hands an address to an outside viewer, and exactly one is handed.
  W->W2Click();
  QCOMPARE(Prompts.Urls.size(), size_t(1));
  QVERIFY(Prompts.Urls[0].startsWith(QStringLiteral("https://")));
}
