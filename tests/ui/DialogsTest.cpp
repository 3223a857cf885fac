/*
 * UI tests that drive the main window W through the source editor dialog, the replace-group dialog
 * and the wait dialog of a batch run, checking rows, stored JSON and recorded prompts.
 * initTestCase starts one local HTTP server with fixed routes for the run tests, and
 * cleanupTestCase frees it. Modal dialogs are driven by WhenModal callbacks, which are installed
 * before the click that opens them, because that click returns only after the dialog closes.
 * Prompts records each message box and hands out the queued answers in order.
 */
#include <Qsci/qsciscintilla.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QRegularExpression>
#include <QTest>
#include <QWheelEvent>

#include <chrono>
#include <thread>

#include "HttpTestServers.h"
#include "UiTestSuites.h"
#include "json/KivJson.h"
#include "ui/uFrmEditSource.h"
#include "ui/uFrmReplaceGroup.h"
#include "ui/uFrmWait.h"

// Holds the local HTTP server behind a pointer. It lives from initTestCase until cleanupTestCase.
struct TDialogsTest::TServers {
  TLocalHttpServer Http;
};

void TDialogsTest::initTestCase() {
  // Done before the server starts and before any test probes it.
  ClearProxyEnvironment();
  FServers = new TServers;
  auto& s = FServers->Http.Server();
  s.Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  // Each route gives a known verdict: /ok answers 200 with a body, /nf answers 404, and /err
  // answers 500.
  s.Get("/nf", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  s.Get("/err", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  s.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
    // The 1.5 s delay is what makes cancelTwiceStopsTheRun measurable: four rounds of these would
    // take about 6 s, which is over that test's 5000 ms bound.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    res.set_content("ok", "text/plain");
  });
  // Routes are registered before Start so that every handler exists once requests can arrive.
  FServers->Http.Start();
}

void TDialogsTest::cleanupTestCase() { delete FServers; }

namespace {

// Makes the row current with ClearAndSelect, opens an editor through E1Click and returns the
// newest open dialog, or nullptr if none exists. Calling it twice on the same row gives two
// distinct dialogs.
TfrmEditSource* OpenEditorOnRow(TForm1& W, int ARow) {
  const QModelIndex index = W.SrcList->model()->index(ARow, 0);
  W.SrcList->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
  W.E1Click();
  const auto dialogs = W.EditorDialogs();
  return dialogs.empty() ? nullptr : dialogs.back();
}

// Scans the dialog's inputs for the one whose key matches. The result is nullptr if no input has
// that key, or if the matching input is not a QLineEdit, since qobject_cast yields nullptr then.
QLineEdit* EditOf(TfrmEditSource* D, const QString& AKey) {
  for (QWidget* input : D->Inputs())
    if (TfrmEditSource::KeyOf(input) == AKey) return qobject_cast<QLineEdit*>(input);
  return nullptr;
}

// Collects member names in the object's stored order, so a comparison against it checks order as
// well as presence.
std::vector<String> MemberNames(const JSONObject* AObject) {
  std::vector<String> names;
  for (int i = 0; i < AObject->Count(); ++i) names.emplace_back(AObject->GetItems(i)->Name());
  return names;
}

}  // namespace

// ---------------------------------------------------------------- the source editor dialog

void TDialogsTest::editDialogFillsAndConfirms() {
  AddFile(Fixture("two.json", SourcesJson({{"g1", "甲", "http://a/"}, {"g2", "乙", "http://b/"}})));
  // A double click on a row opens it.
  const QModelIndex index = W->SrcList->model()->index(1, 0);
  const QPoint at = W->SrcList->visualRect(index).center();
  // The single click selects the row first; the following double click is what opens the editor.
  QTest::mouseClick(W->SrcList->viewport(), Qt::LeftButton, {}, at);
  QTest::mouseDClick(W->SrcList->viewport(), Qt::LeftButton, {}, at);
  QCOMPARE(W->EditorDialogs().size(), size_t(1));
  TfrmEditSource* D = W->EditorDialogs().back();
  // The editor is modeless, which is what lets the main window be clicked later in this test.
  QVERIFY(!D->isModal());
  QCOMPARE(D->windowTitle(), QStringLiteral("编辑书源"));
  // Inputs in creation order, each with its key.
  QCOMPARE(D->Inputs().size(), size_t(28));
  QCOMPARE(TfrmEditSource::KeyOf(D->Inputs()[0]), QStringLiteral("bookSourceGroup"));
  QCOMPARE(TfrmEditSource::KeyOf(D->Inputs()[1]), QStringLiteral("ruleFindUrl"));
  QCOMPARE(TfrmEditSource::KeyOf(D->Inputs()[2]), QStringLiteral("bookSourceName"));
  QCOMPARE(TfrmEditSource::KeyOf(D->Inputs()[27]), QStringLiteral("httpUserAgent"));
  QCOMPARE(D->Inputs()[2]->objectName(), QStringLiteral("Edit1"));
  QCOMPARE(D->Inputs()[27]->objectName(), QStringLiteral("Edit26"));
  auto* name = D->findChild<QLineEdit*>("Edit1");
  QCOMPARE(name->text(), QStringLiteral("乙"));
  QCOMPARE(name->placeholderText(), QStringLiteral("必填"));
  auto* group = D->findChild<QComboBox*>("ComboBox1");
  QCOMPARE(group->currentText(), QStringLiteral("g2"));
  // The filter's groups, without its 全部.
  QCOMPARE(group->count(), W->bookGroupList->count() - 1);
  auto* urlLabel = D->findChild<QLabel*>("Label_bookSourceUrl");
  QCOMPARE(urlLabel->text(), QStringLiteral("书源URL：(bookSourceUrl)"));
  // The required field's label is red and bold, while an optional one such as loginUrl is not
  // bold.
  QCOMPARE(urlLabel->palette().color(QPalette::WindowText), QColor(Qt::red));
  QVERIFY(urlLabel->font().bold());
  QVERIFY(!D->findChild<QLabel*>("Label_loginUrl")->font().bold());

  // The main window stays usable meanwhile.
  QTest::mouseClick(W->SrcList->viewport(), Qt::LeftButton, {}, at);
  QVERIFY(W->EditData->text().contains(QStringLiteral("乙")));

  name->setText(QStringLiteral("乙改"));
  // Button1 confirms: row 1 is redrawn as 【group】name with the new name.
  QTest::mouseClick(D->Button1, Qt::LeftButton);
  QCOMPARE(RowText(1), QStringLiteral("【g2】乙改"));
  // The editor pane showed that source: it follows.
  QVERIFY(W->EditData->text().contains(QStringLiteral("乙改")));
  // The dialog leaves EditorDialogs only after the event loop runs, so the check polls.
  QTRY_VERIFY(W->EditorDialogs().empty());

  // Cancel writes nothing.
  D = OpenEditorOnRow(*W, 0);
  D->findChild<QLineEdit*>("Edit1")->setText(QStringLiteral("不要"));
  QTest::mouseClick(D->Button2, Qt::LeftButton);
  QCOMPARE(RowText(0), QStringLiteral("【g1】甲"));
  QTRY_VERIFY(W->EditorDialogs().empty());
}

void TDialogsTest::editDialogNumbersAndMemo() {
  // The fixture mixes kinds on purpose: weight is a string, serialNumber is a number, ruleFindUrl
  // holds CRLF line breaks, and custom is an unknown array member.
  AddFile(Fixture("few.json", R"([{"bookSourceUrl": "http://a/", "weight": "5", "serialNumber": 7,
                                   "ruleFindUrl": "x::http://a/1\r\ny::http://a/2", "custom": [1, 2]}])"));
  TfrmEditSource* D = OpenEditorOnRow(*W, 0);
  QVERIFY(D);
  QCOMPARE(D->Edit27->text(), QStringLiteral("5"));
  QCOMPARE(D->Edit28->text(), QStringLiteral("7"));
  auto* memo = D->findChild<QPlainTextEdit*>("Memo1");
  // The memo shows CRLF as plain newlines; on confirm the newlines go back as CRLF, so "a\nb\nc"
  // is stored as "a\r\nb\r\nc".
  QCOMPARE(memo->toPlainText(), QStringLiteral("x::http://a/1\ny::http://a/2"));
  memo->setPlainText(QStringLiteral("a\nb\nc"));
  D->Edit28->clear();  // not a number: the serial number stays
  QTest::mouseClick(D->Button1, Qt::LeftButton);
  JSONObject* source = W->Logic().SourceOfRow(0);
  // The weight was not touched: it stays as stored.
  QCOMPARE(source->GetItem(u"weight")->Type(), jdtString);
  // GetInt64 still reads 5 from the string value.
  QCOMPARE(source->GetInt64(u"weight"), int64_t(5));
  QCOMPARE(source->GetInt64(u"serialNumber"), int64_t(7));
  QVERIFY(source->GetString(u"ruleFindUrl") == u"a\r\nb\r\nc");
  // Only the changed member was written: nothing absent came, the unknown one stayed.
  QVERIFY((MemberNames(source) ==
           std::vector<String>{u"bookSourceUrl", u"weight", u"serialNumber", u"ruleFindUrl", u"custom"}));
  // The unknown member survives the edit, and its item reports jdtObject.
  QCOMPARE(source->GetItem(u"custom")->Type(), jdtObject);

  D = OpenEditorOnRow(*W, 0);
  D->Edit27->clear();
  // Only digits are accepted while typing, so "-9x12" becomes "912", and confirming stores weight
  // as the integer 912.
  QTest::keyClicks(D->Edit27, "-9x12");  // digits only
  QCOMPARE(D->Edit27->text(), QStringLiteral("912"));
  QTest::mouseClick(D->Button1, Qt::LeftButton);
  QCOMPARE(W->Logic().SourceOfRow(0)->GetInt64(u"weight"), int64_t(912));
}

void TDialogsTest::editDialogNewSource() {
  AddFile(Fixture("one.json", SourcesJson({{"g", "甲", "http://a/"}})));
  // Cancelled: nothing added (and the new source is freed with the dialog).
  // The older format's flat form.
  Prompts.Answers = {QMessageBox::No};
  W->N7Click();
  QCOMPARE(W->EditorDialogs().size(), size_t(1));
  QTest::mouseClick(W->EditorDialogs().back()->Button2, Qt::LeftButton);
  QTRY_VERIFY(W->EditorDialogs().empty());
  // Cancelling the new-source dialog leaves the row count at 1.
  QCOMPARE(Rows(), 1);

  // Everything empty and OK: refused, the form stays.
  Prompts.Answers = {QMessageBox::No};
  // The popup menu's N1 action opens the same new-source dialog.
  W->PopupMenu1->findChild<QAction*>("N1")->trigger();
  TfrmEditSource* D = W->EditorDialogs().back();
  // OK on a wholly empty form is refused: no row is added and the dialog stays visible.
  QTest::mouseClick(D->Button1, Qt::LeftButton);
  QCOMPARE(Rows(), 1);
  QVERIFY(D->isVisible());
  // What was filled in is added, members in form order.
  D->CheckBox1->setChecked(true);
  D->Edit27->setText(QStringLiteral("3"));
  // The URL is filled before the name, yet the stored order below puts bookSourceName first,
  // because members follow form order and not fill order.
  D->findChild<QLineEdit*>("Edit2")->setText(QStringLiteral("http://b/"));
  D->findChild<QLineEdit*>("Edit1")->setText(QStringLiteral("乙"));
  QTest::mouseClick(D->Button1, Qt::LeftButton);
  QCOMPARE(Rows(), 2);
  // An empty group shows as 【】 in the row text.
  QCOMPARE(RowText(1), QStringLiteral("【】乙"));
  QVERIFY((MemberNames(W->Logic().SourceOfRow(1)) ==
           std::vector<String>{u"enable", u"weight", u"bookSourceName", u"bookSourceUrl"}));
}

void TDialogsTest::editDialogTestUsesFormValues() {
  AddFile(Fixture("one.json", SourcesJson({{"g", "甲", FServers->Http.Url("/ok").c_str()}})));
  TfrmEditSource* D = OpenEditorOnRow(*W, 0);
  const QString okUrl = QString::fromStdString(FServers->Http.Url("/ok"));
  QCOMPARE(EditOf(D, "bookSourceUrl")->text(), okUrl);
  QTest::mouseClick(D->Button3, Qt::LeftButton);
  // The probe runs asynchronously and reports through a message box, so the test waits for it to
  // be recorded.
  QTRY_COMPARE(Prompts.Messages.size(), size_t(1));
  QCOMPARE(Prompts.Messages[0].Title, QStringLiteral("恭喜, 检测通过!"));
  QCOMPARE(Prompts.Messages[0].Icon, QMessageBox::Information);
  QVERIFY(Prompts.Messages[0].Text.endsWith("\r\n"));

  // The changed address is probed; the listed source keeps the old one.
  EditOf(D, "bookSourceUrl")->setText(QStringLiteral("-"));
  QTest::mouseClick(D->Button3, Qt::LeftButton);
  QTRY_COMPARE(Prompts.Messages.size(), size_t(2));
  QCOMPARE(Prompts.Messages[1].Title, QStringLiteral("书源异常"));
  QCOMPARE(Prompts.Messages[1].Icon, QMessageBox::Warning);
  // Stamped lines, the first naming the source as the form has it.
  QVERIFY2(QRegularExpression(QStringLiteral("^\\[\\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\] 测试书源: 甲 -\r\n"
                                            "\\[\\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\] 无效的书源URL\\.\r\n"))
              .match(Prompts.Messages[1].Text)
              .hasMatch(),
          qPrintable(Prompts.Messages[1].Text));
  QVERIFY(W->Logic().SourceOfRow(0)->GetString(u"bookSourceUrl") == okUrl.toStdU16String());

  // No address at all: the error box instead of the verdict.
  EditOf(D, "bookSourceUrl")->clear();
  QTest::mouseClick(D->Button3, Qt::LeftButton);
  // Waits for the test flag to drop before counting boxes.
  QTRY_VERIFY(!D->TestRunning());
  QCOMPARE(Prompts.Errors(), QStringList{QStringLiteral("书源URL无效")});
  // The count is three, not four: the error box is recorded among Messages, and no verdict box
  // follows it.
  QCOMPARE(Prompts.Messages.size(), size_t(3));
}

void TDialogsTest::twoDialogsLastConfirmedWins() {
  AddFile(Fixture("one.json", SourcesJson({{"g", "甲", "http://a/"}})));
  TfrmEditSource* first = OpenEditorOnRow(*W, 0);
  TfrmEditSource* second = OpenEditorOnRow(*W, 0);
  QVERIFY(first != second);
  first->findChild<QLineEdit*>("Edit1")->setText(QStringLiteral("一"));
  second->findChild<QLineEdit*>("Edit1")->setText(QStringLiteral("二"));
  // Confirming in reverse order shows that each confirm overwrites the same source. The last one,
  // "一", wins, and no extra row appears.
  QTest::mouseClick(second->Button1, Qt::LeftButton);
  QTest::mouseClick(first->Button1, Qt::LeftButton);
  QCOMPARE(RowText(0), QStringLiteral("【g】一"));
  QCOMPARE(Rows(), 1);
}

void TDialogsTest::dialogClosesWhenItsSourceLeaves_data() {
  QTest::addColumn<QString>("how");
  // Three ways the source can leave the list: removing its row, clearing the list, or reopening
  // the file.
  QTest::newRow("removed") << "remove";
  QTest::newRow("cleared") << "clear";
  QTest::newRow("collection reopened") << "open";
}

void TDialogsTest::dialogClosesWhenItsSourceLeaves() {
  QFETCH(QString, how);
  const QString file = Fixture("two.json", SourcesJson({{"g", "甲", "http://a/"}, {"g", "乙", "http://b/"}}));
  AddFile(file);
  // QPointer goes null once the dialog is deleted, which the checks below rely on.
  QPointer<TfrmEditSource> leaving = OpenEditorOnRow(*W, 0);
  QPointer<TfrmEditSource> staying = OpenEditorOnRow(*W, 1);
  leaving->findChild<QLineEdit*>("Edit1")->setText(QStringLiteral("写入"));
  if (how == "remove") {
    W->SrcList->selectionModel()->setCurrentIndex(W->SrcList->model()->index(0, 0),
                                                  QItemSelectionModel::ClearAndSelect);
    // D1Click removes the current row, so row 0 is selected first.
    W->D1Click();
  } else if (how == "clear") {
    W->C1Click();
  } else {
    // Queues the file name for the open-file prompt that O1Click raises, so the same file is
    // loaded again.
    Prompts.Files.push_back(file);
    W->O1Click();
  }
  // Right away, the dialog is either gone already or detached from its source (Data is nullptr)
  // before it is deleted.
  QVERIFY(!leaving || leaving->Data() == nullptr);
  QTRY_VERIFY(leaving.isNull());
  if (how == "remove") {
    QVERIFY(!staying.isNull());
    QCOMPARE(Rows(), 1);
    QCOMPARE(RowText(0), QStringLiteral("【g】乙"));
  } else {
    // Clearing or reopening removes every source, so the second dialog closes as well.
    QTRY_VERIFY(staying.isNull());
  }
  // The text typed into the closing dialog was never written to any row.
  for (int i = 0; i < Rows(); ++i) QVERIFY(!RowText(i).contains(QStringLiteral("写入")));
}

void TDialogsTest::dialogSizeRememberedAndWheelScrolls() {
  AddFile(Fixture("one.json", SourcesJson({{"g", "甲", "http://a/"}})));
  TfrmEditSource* first = OpenEditorOnRow(*W, 0);
  // Waits until the window is shown, so the resize is the size that gets remembered.
  QVERIFY(QTest::qWaitForWindowExposed(first));
  first->resize(900, 400);
  TfrmEditSource* second = OpenEditorOnRow(*W, 0);
  // A dialog opened later starts at the last size set, 900x400.
  QCOMPARE(second->size(), QSize(900, 400));

  // One line per wheel turn, wherever the mouse is over the dialog.
  QScrollBar* bar = second->ScrollBox1->verticalScrollBar();
  QVERIFY(QTest::qWaitForWindowExposed(second));
  // Polls until layout has given the scroll area a range, or the steps below could not move the
  // bar.
  QTRY_VERIFY(bar->maximum() > 0);
  bar->setValue(0);
  QWidget* over = EditOf(second, "ruleSearchUrl");
  // Sends a wheel event over an input with an angle delta of (0, ADelta). The timestamps rise by
  // 10 per turn. A delta of -120 is one notch down.
  auto turn = [&](int ADelta, ulong AStamp) {
    QWheelEvent wheel(QPointF(5, 5), over->mapToGlobal(QPointF(5, 5)), QPoint(), QPoint(0, ADelta), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    wheel.setTimestamp(AStamp);
    QApplication::sendEvent(over, &wheel);
  };
  turn(-120, 1000);
  // One notch moves exactly one singleStep: 0 becomes 1 step, then 2 steps, and +120 brings it
  // back to 1 step.
  QCOMPARE(bar->value(), bar->singleStep());
  turn(-120, 1010);
  QCOMPARE(bar->value(), 2 * bar->singleStep());
  turn(120, 1020);
  QCOMPARE(bar->value(), bar->singleStep());
  // Over the scroll area itself: still exactly one line.
  turn(-120, 1030);
  QWheelEvent onArea(QPointF(5, 5), second->ScrollBox1->viewport()->mapToGlobal(QPointF(5, 5)), QPoint(),
                     QPoint(0, -120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
  onArea.setTimestamp(1040);
  QApplication::sendEvent(second->ScrollBox1->viewport(), &onArea);
  // The notch at 1030 gives 2 steps and the one on the viewport gives 3, so the area also moves
  // one line per notch.
  QCOMPARE(bar->value(), 3 * bar->singleStep());
  // Both dialogs are closed so they do not outlive this test.
  first->close();
  second->close();
}

// ---------------------------------------------------------------- the replace-group dialog

void TDialogsTest::replaceGroupDialog_data() {
  QTest::addColumn<QString>("find");
  QTest::addColumn<QString>("replace");
  QTest::addColumn<bool>("wholeWord");
  QTest::addColumn<QString>("button");
  QTest::addColumn<QString>("row0");
  // Surrounding spaces in both inputs are trimmed, so " g1 " matches the group g1 and the result
  // is 【新组】甲.
  QTest::newRow("whole word, trimmed inputs") << " g1 " << " 新组 " << true << "ok" << "【新组】甲";
  QTest::newRow("cancelled") << "g1" << "x" << true << "cancel" << "【g1】甲";
  QTest::newRow("escape") << "g1" << "x" << true << "escape" << "【g1】甲";
  // A blank find string changes nothing, even with whole word off.
  QTest::newRow("blank find, whole word off") << "" << "" << false << "ok" << "【g1】甲";
  // With whole word off, "G" matches the "g" in "g1" regardless of case, so g1 becomes k1.
  QTest::newRow("substring, case ignored") << "G" << "k" << false << "ok" << "【k1】甲";
}

void TDialogsTest::replaceGroupDialog() {
  QFETCH(QString, find);
  QFETCH(QString, replace);
  QFETCH(bool, wholeWord);
  QFETCH(QString, button);
  QFETCH(QString, row0);
  AddFile(Fixture("one.json", SourcesJson({{"g1", "甲", "http://a/"}})));
  bool seen = false;
  // Installed before the trigger, because the trigger blocks until the modal dialog closes. The
  // callback runs while it is open.
  WhenModal<TfrmReplaceGroup>([&](TfrmReplaceGroup* D) {
    seen = true;
    QCOMPARE(D->windowTitle(), QStringLiteral("替换 - 书源分组"));
    // Each opening starts with an empty find field and whole word checked.
    QVERIFY(D->Edit1->text().isEmpty());
    QVERIFY(D->CheckBox1->isChecked());
    D->Edit1->setText(find);
    D->Edit2->setText(replace);
    D->CheckBox1->setChecked(wholeWord);
    if (button == "ok")
      QTest::mouseClick(D->Button1, Qt::LeftButton);
    else if (button == "cancel")
      QTest::mouseClick(D->Button2, Qt::LeftButton);
    else
      QTest::keyClick(D, Qt::Key_Escape);
  });
  // Returns only after the callback has closed the dialog.
  W->findChild<QAction*>("H2")->trigger();
  QVERIFY(seen);
  // Current() is cleared once the dialog has closed.
  QVERIFY(!TfrmReplaceGroup::Current());
  QCOMPARE(RowText(0), row0);
}

// ---------------------------------------------------------------- the wait dialog and the run

void TDialogsTest::waitDialogWithoutStagesUntilCancel() {
  // With both boxes off the run has no stages, so nothing ends the wait dialog except cancelling.
  W->CheckBox1->setChecked(false);
  W->CheckBox2->setChecked(false);
  bool seen = false;
  WhenModal<TForm2>([&](TForm2* D) {
    seen = true;
    QVERIFY(D->windowFlags().testFlag(Qt::FramelessWindowHint));
    QCOMPARE(D->size(), QSize(251, 173));
    QCOMPARE(D->Label1->text(), QStringLiteral("正在处理, 请等待..."));
    // The start button's Tag property carries the run state while the wait dialog is up.
    QCOMPARE(W->Button1->property("Tag").toInt(), int(rsRunning));
    // A second show while one exists returns at once.
    TForm2::ShowWait(W.get(), W->Logic());
    QCOMPARE(TForm2::Current(), D);
    QTest::qWait(150);
    QVERIFY(D->isVisible());  // no stage ends by itself: only cancel closes it
    QTest::keyClick(D, Qt::Key_Escape);
  });
  QElapsedTimer clock;
  clock.start();
  // Blocks until the wait dialog closes; the elapsed time is checked after.
  QTest::mouseClick(W->Button1, Qt::LeftButton);
  QVERIFY(seen);
  QVERIFY(!TForm2::Current());
  QVERIFY(clock.elapsed() < 10000);
  QVERIFY(LogText().contains(QStringLiteral("任务结束")));
  // After the run, the caption and the idle Tag are restored and the timer is stopped.
  QCOMPARE(W->Button1->text(), QStringLiteral("开始处理(&B)"));
  QCOMPARE(W->Button1->property("Tag").toInt(), int(rsIdle));
  QVERIFY(!W->Timer1->isActive());
}

// Escape (or closing the dialog) asks before the run stops, No being the
// default; the button stops at once.
void TDialogsTest::escapeAsksBeforeStoppingTheRun() {
  W->CheckBox1->setChecked(false);
  W->CheckBox2->setChecked(false);
  bool seen = false;
  WhenModal<TForm2>([&](TForm2* D) {
    seen = true;
    // Queues No for the stop confirmation that Escape raises.
    Prompts.Answers = {QMessageBox::No};
    QTest::keyClick(D, Qt::Key_Escape);
    QCOMPARE(Prompts.Messages.size(), size_t(1));
    QCOMPARE(Prompts.Messages[0].Text, QStringLiteral("确定要停止吗？"));
    // The confirmation's default button is No.
    QCOMPARE(Prompts.Messages[0].Default, QMessageBox::No);
    QTest::qWait(150);
    QVERIFY(D->isVisible());
    QCOMPARE(W->Logic().RunState(), int(rsRunning));
    Prompts.Answers = {QMessageBox::No};
    // Closing the window raises the same question, recorded as the second message, and No again
    // keeps the run going.
    D->close();
    QCOMPARE(Prompts.Messages.size(), size_t(2));
    QCOMPARE(W->Logic().RunState(), int(rsRunning));
    // Button1 stops without asking, so the message count stays at 2.
    QTest::mouseClick(D->Button1, Qt::LeftButton);
    QCOMPARE(Prompts.Messages.size(), size_t(2));
  });
  QTest::mouseClick(W->Button1, Qt::LeftButton);
  QVERIFY(seen);
  QVERIFY(!TForm2::Current());
  QCOMPARE(W->Logic().RunState(), int(rsIdle));
}

void TDialogsTest::batchRunDedupesAndMarksDeadSources() {
  const std::string ok = FServers->Http.Url("/ok"), nf = FServers->Http.Url("/nf"), err = FServers->Http.Url("/err");
  // Five sources: two identical /ok copies, one 500, one 404, and one aimed at port 1, where the
  // connection is refused.
  AddFile(Fixture("run.json", SourcesJson({{"g", "活", ok.c_str()},
                                           {"g", "活", ok.c_str()},
                                           {"g", "死", err.c_str()},
                                           {"g", "无页", nf.c_str()},
                                           {"g", "拒", "http://127.0.0.1:1/"}})));
  QCOMPARE(Rows(), 5);
  W->CheckBox2->setChecked(true);
  W->Edit1->setText(QStringLiteral("4"));
  bool seen = false;
  WhenModal<TForm2>([&](TForm2*) { seen = true; });
  // Should the run hang, cancel it so the test ends with a failure instead.
  QTimer guard;
  guard.setSingleShot(true);
  connect(&guard, &QTimer::timeout, this, [] {
    if (TForm2::Current()) TForm2::Current()->Button1Click();
  });
  guard.start(40000);
  QTest::mouseClick(W->Button1, Qt::LeftButton);
  // The guard still being active shows the run ended before its 40 s timeout.
  QVERIFY(guard.isActive());
  guard.stop();
  QVERIFY(seen);
  QVERIFY(!TForm2::Current());
  QVERIFY(LogText().contains(QStringLiteral("任务结束")));
  // One duplicate /ok copy was removed, which leaves four rows.
  QCOMPARE(Rows(), 4);
  QCOMPARE(Status0(), QStringLiteral("书源总数：4个, 当前: 4个"));
  QStringList dead;
  for (int i = 0; i < Rows(); ++i)
    if (RowText(i).contains(QStringLiteral("失效"))) dead << RowText(i);
  dead.sort();
  // Only the 500 source and the refused source are marked; the 404 source is not among the marked
  // rows.
  QCOMPARE(dead.size(), 2);
  QVERIFY(dead.join(' ').contains(QStringLiteral("死")));
  QVERIFY(dead.join(' ').contains(QStringLiteral("拒")));
  QVERIFY(!W->ProgressBar1->isVisible());
  // The marked sources are what the filter finds.
  W->bookGroupList->setEditText(QStringLiteral("失效"));
  QCOMPARE(Rows(), 2);
}

// 文件 → 导出校验报告... is there once a check has run, and writes the same
// report as the batch program (CSV by the name's extension, else JSON).
void TDialogsTest::checkReportAfterACheckRun() {
  const std::string ok = FServers->Http.Url("/ok"), err = FServers->Http.Url("/err");
  AddFile(Fixture("run.json", SourcesJson({{"g", "活", ok.c_str()}, {"g", "死", err.c_str()}})));
  // The report action stays disabled until a check has run.
  QVERIFY(!W->R3->isEnabled());
  W->CheckBox1->setChecked(false);
  W->CheckBox2->setChecked(true);
  QTest::mouseClick(W->Button1, Qt::LeftButton);
  QVERIFY(!TForm2::Current());
  QVERIFY(W->R3->isEnabled());
  const QString csv = FDir.filePath("report.csv"), json = FDir.filePath("report");
  // Exports twice: once to a .csv name, and once to a name without an extension, which is written
  // as JSON.
  for (const QString& target : {csv, json}) {
    // Answers only the save prompt with this title, filling in the target name; any other file
    // prompt is left unhandled.
    TUiPrompts::FileHook = [&](const QString& ATitle, bool ASave, QString& AName) {
      if (ATitle != QStringLiteral("导出校验报告") || !ASave) return false;
      AName = target;
      return true;
    };
    W->R3->trigger();
  }
  // Reset so later tests do not inherit the hook.
  TUiPrompts::FileHook = nullptr;
  QFile file(csv);
  QVERIFY(file.open(QIODevice::ReadOnly));
  // Rows are split on CRLF, and empty trailing pieces are dropped: one header plus one row per
  // source.
  const QStringList lines = QString::fromUtf8(file.readAll()).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
  QCOMPARE(lines.size(), 3);
  QCOMPARE(lines[0], QStringLiteral("position,bookSourceName,bookSourceUrl,verdict,status,failText,elapsedMs,reason,"
                                    "confirmed,note,attempts,search,explore"));
  // Positions are 1-based. The alive row has status 200 and an empty failText.
  QVERIFY(lines[1].startsWith(QStringLiteral("1,活,") + QString::fromStdString(ok) + QStringLiteral(",alive,200,,")));
  QVERIFY(lines[2].startsWith(QStringLiteral("2,死,") + QString::fromStdString(err) + QStringLiteral(",dead,500,")));
  QFile plain(json);
  QVERIFY(plain.open(QIODevice::ReadOnly));
  QVERIFY(plain.readAll().contains("\"verdict\": \"dead\""));
}

void TDialogsTest::cancelTwiceStopsTheRun() {
  const std::string slow = FServers->Http.Url("/slow");
  std::vector<std::array<const char*, 3>> sources;
  const char* names[] = {"一", "二", "三", "四", "五", "六", "七", "八"};
  // Eight sources, all on /slow.
  for (const char* name : names) sources.push_back({"g", name, slow.c_str()});
  AddFile(Fixture("slow.json", SourcesJson(sources)));
  W->CheckBox1->setChecked(false);
  W->CheckBox2->setChecked(true);
  W->Edit1->setText(QStringLiteral("3"));  // two check jobs: the eight sources take four rounds
  QStringList captions;
  bool stillOpen = false;
  WhenModal<TForm2>([&](TForm2* D) {
    // The first Stop sets the stopping caption, and a second Stop keeps it. The dialog stays open
    // while the checks already under way finish.
    QTest::mouseClick(D->Button1, Qt::LeftButton);
    captions << W->Button1->text();
    QTest::mouseClick(D->Button1, Qt::LeftButton);
    captions << W->Button1->text();
    stillOpen = D->isVisible();  // the checks under way finish first
  });
  QElapsedTimer clock;
  clock.start();
  QTest::mouseClick(W->Button1, Qt::LeftButton);
  QCOMPARE(captions, (QStringList{"正在停止...", "正在停止..."}));
  QVERIFY(stillOpen);
  QVERIFY(!TForm2::Current());
  // Stopping early keeps the run well below the roughly 6 s that four 1.5 s rounds would take.
  QVERIFY(clock.elapsed() < 5000);  // not all four rounds
  QVERIFY(LogText().contains(QStringLiteral("任务结束")));
  QCOMPARE(W->Button1->property("Tag").toInt(), int(rsIdle));
  QCOMPARE(W->Button1->text(), QStringLiteral("开始处理(&B)"));
}

void TDialogsTest::dedupeClosesDialogOnRemovedCopy() {
  // Rows 0 and 1 are identical, so deduping drops one of them.
  AddFile(Fixture("dups.json", SourcesJson({{"g", "甲", "http://a/"}, {"g", "甲", "http://a/"}, {"g", "乙", "http://b/"}})));
  QPointer<TfrmEditSource> original = OpenEditorOnRow(*W, 0);
  QPointer<TfrmEditSource> copy = OpenEditorOnRow(*W, 1);
  QTest::mouseClick(W->Button1, Qt::LeftButton);  // duplicate removal only
  QCOMPARE(Rows(), 2);
  // The dialog on the removed copy closes. The other stays open and stays bound to the surviving
  // row 0.
  QTRY_VERIFY(copy.isNull());
  QVERIFY(!original.isNull());
  QCOMPARE(original->Data(), W->Logic().SourceOfRow(0));
}
