// The duplicate review dialog and the merge preview, driven as a user would:
// menu item, choices, buttons; the collection checked afterwards.
#include <Qsci/qsciscintilla.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTreeView>

#include "UiTestSuites.h"
#include "json/KivJson.h"
#include "ui/uFrmDuplicates.h"
#include "ui/uFrmEditSource.h"
#include "ui/uFrmMergePreview.h"

namespace {

// Looks up a menu action among the window's children by its object name; the tests open both
// dialogs only by triggering these actions ("F1" for duplicates, "M1" for merge, "U1" for undo).
QAction* Item(QObject* AWindow, const char* AName) { return AWindow->findChild<QAction*>(AName); }

// Six sources: copies of a.com spelled three ways, b.com twice, c.com once.
const QByteArray kCopies =
    "[{\"bookSourceGroup\":\"G\",\"bookSourceName\":\"a-first\",\"bookSourceUrl\":\"http://a.com\"},"
    "{\"bookSourceName\":\"b-first\",\"bookSourceUrl\":\"http://b.com\"},"
    "{\"bookSourceName\":\"a-tagged\",\"bookSourceUrl\":\"https://www.a.com/#作者\"},"
    "{\"bookSourceName\":\"b-second\",\"bookSourceUrl\":\"http://b.com/\"},"
    "{\"bookSourceName\":\"a-slash\",\"bookSourceUrl\":\"http://a.com/\"},"
    "{\"bookSourceName\":\"c\",\"bookSourceUrl\":\"http://c.com\"}]";

// Chooses the mode and the policy, scans and waits for the sets.
void Scan(TfrmDuplicates* D, TDuplicateMode AMode, TKeepPolicy AKeep) {
  // The combo indexes are taken straight from the enum values, so the order of the enum members
  // has to match the order of the combo items.
  D->cbMode->setCurrentIndex(int(AMode));
  D->cbKeep->setCurrentIndex(int(AKeep));
  // QTRY_VERIFY keeps processing events and retries until Scanning() reports false, so callers
  // read the model only after the scan has ended.
  QTest::mouseClick(D->btnFind, Qt::LeftButton);
  QTRY_VERIFY(!D->Scanning());
}

// Top-level rows of the model are the duplicate sets and a set's members are its children, which
// is why MemberIndex passes the set index as the parent.
QModelIndex SetIndex(TfrmDuplicates* D, int ASet) { return D->Model()->index(ASet, 0); }
QModelIndex MemberIndex(TfrmDuplicates* D, int ASet, int AMember) {
  return D->Model()->index(AMember, 0, SetIndex(D, ASet));
}

}  // namespace

// Site mode groups #1, #3 and #5 under a.com and #2 and #4 under b.com; with keep First, #1 starts
// as a.com's kept copy.
void TDuplicatesDialogTest::changeTheKeptCopyAndLeaveASetAlone() {
  AddFile(Fixture("copies.json", kCopies));
  QCOMPARE(Rows(), 6);
  bool ran = false;
  QStringList setTexts, memberTexts;
  QString summary;
  // The lambda only records values into locals; the comparisons come after the trigger returns and
  // the dialog has gone, and `ran` shows the lambda actually ran.
  WhenModal<TfrmDuplicates>([&](TfrmDuplicates* D) {
    Scan(D, TDuplicateMode::Site, TKeepPolicy::First);
    // c.com has a single copy and forms no set, so there are two sets, a.com's three spellings and
    // b.com's two.
    QCOMPARE(D->Model()->rowCount(), 2);
    for (int s = 0; s < 2; ++s) setTexts << SetIndex(D, s).data().toString();
    // The user keeps the tagged copy of a.com and leaves b.com's set alone.
    QVERIFY(D->Model()->setData(MemberIndex(D, 0, 1), Qt::Checked, Qt::CheckStateRole));
    // Unchecking the copy that was just made the kept one is refused (setData returns false), so
    // member 1 stays kept, as the check-state comparisons below confirm.
    QVERIFY(!D->Model()->setData(MemberIndex(D, 0, 1), Qt::Unchecked, Qt::CheckStateRole));
    // Unchecking a set row leaves that whole set out of the removal while it stays listed.
    QVERIFY(D->Model()->setData(SetIndex(D, 1), Qt::Unchecked, Qt::CheckStateRole));
    // Member texts give the action, the 1-based list position (a-tagged sits in row 2, hence #3),
    // the group in 【】 and the address.
    for (int m = 0; m < 3; ++m) memberTexts << MemberIndex(D, 0, m).data().toString();
    QCOMPARE(MemberIndex(D, 0, 1).data(Qt::CheckStateRole).toInt(), int(Qt::Checked));
    QCOMPARE(MemberIndex(D, 0, 0).data(Qt::CheckStateRole).toInt(), int(Qt::Unchecked));
    summary = D->lbSummary->text();
    ran = true;
    // Clicking Remove acts on the checked sets and ends the modal dialog, which lets the trigger
    // return.
    QTest::mouseClick(D->btnRemove, Qt::LeftButton);
  });
  Item(W.get(), "F1")->trigger();
  QVERIFY(ran);
  QCOMPARE(setTexts, (QStringList{QStringLiteral("1. 站点相同：http://a.com（3 个）"),
                                  QStringLiteral("2. 站点相同：http://b.com（2 个）")}));
  QCOMPARE(memberTexts, (QStringList{QStringLiteral("删除  #1  【G】a-first  http://a.com"),
                                     QStringLiteral("保留  #3  【】a-tagged  https://www.a.com/#作者"),
                                     QStringLiteral("删除  #5  【】a-slash  http://a.com/")}));
  // Two sets found, one still selected, and two copies to delete: #1 and #5, the unkept members of
  // a.com's set.
  QCOMPARE(summary, QStringLiteral("共 2 组重复书源；选中 1 组，将删除 2 个书源。"));
  // The kept copy stands where the set's first member stood; b.com's copies stay.
  QCOMPARE(Rows(), 4);
  QCOMPARE(RowText(0), QStringLiteral("【】a-tagged"));
  QCOMPARE(RowText(1), QStringLiteral("【】b-first"));
  QCOMPARE(RowText(2), QStringLiteral("【】b-second"));
  QCOMPARE(RowText(3), QStringLiteral("【】c"));
  // One step of undo brings every copy back where it was.
  Item(W.get(), "U1")->trigger();
  // After undo, a-tagged is back in row 2 rather than in the row it took over.
  QCOMPARE(Rows(), 6);
  QCOMPARE(RowText(0), QStringLiteral("【G】a-first"));
  QCOMPARE(RowText(2), QStringLiteral("【】a-tagged"));
}

// With keep First, the removal drops a-tagged and a-slash from a.com's set and b-second from
// b.com's, leaving three rows.
void TDuplicatesDialogTest::removedCopiesLeaveTheEditorAndTheirForms() {
  AddFile(Fixture("copies.json", kCopies));
  // The editor pane and a form are on copies that will go.
  ClickRow(4);
  // Clicking row 4 loads a-slash into the editor pane; QTRY waits for the pane to pick it up.
  QTRY_VERIFY(W->EditData->text().contains("a-slash"));
  // The form is opened on row 2, a-tagged; the QPointer goes null once that form object is
  // destroyed.
  QPointer<TfrmEditSource> form = W->EditSource(W->Logic().SourceOfRow(2), false);
  QVERIFY(form);
  WhenModal<TfrmDuplicates>([&](TfrmDuplicates* D) {
    Scan(D, TDuplicateMode::Site, TKeepPolicy::First);
    QTest::mouseClick(D->btnRemove, Qt::LeftButton);
  });
  Item(W.get(), "F1")->trigger();
  QCOMPARE(Rows(), 3);
  QVERIFY(!W->EditData->text().contains("a-slash"));
  // QTRY is used because the form may be deleted only after control returns to the event loop.
  QTRY_VERIFY(form.isNull());
  for (int i = 0; i < Rows(); ++i) QVERIFY(!RowText(i).contains("a-tagged"));
}

// The first dialog checks the empty state and a scan that finds nothing; the second exports a real
// list and leaves with Escape.
void TDuplicatesDialogTest::exportTheListAndCloseWithoutRemoving() {
  AddFile(Fixture("copies.json", kCopies));
  QString before, none;
  bool exportOff = false;
  WhenModal<TfrmDuplicates>([&](TfrmDuplicates* D) {
    // Before any scan there is nothing to remove, so Remove starts disabled.
    before = D->btnRemove->isEnabled() ? "on" : "off";
    // Address mode: no two addresses are the same text.
    Scan(D, TDuplicateMode::Address, TKeepPolicy::Last);
    none = D->lbSummary->text();
    // With no sets, Export and Remove must both be disabled.
    exportOff = !D->btnExport->isEnabled() && !D->btnRemove->isEnabled();
    QTest::mouseClick(D->btnClose, Qt::LeftButton);
  });
  Item(W.get(), "F1")->trigger();
  QCOMPARE(before, QStringLiteral("off"));
  QCOMPARE(none, QStringLiteral("没有找到重复书源。"));
  QVERIFY(exportOff);

  const QString list = FDir.filePath("sets.txt");
  // The queued path answers the next file prompt, so the export lands in the test directory.
  Prompts.Files.push_back(list);
  WhenModal<TfrmDuplicates>([&](TfrmDuplicates* D) {
    // With keep Last, a.com's set keeps #5 a-slash and marks #1 for deletion, which the exported
    // lines show.
    Scan(D, TDuplicateMode::Site, TKeepPolicy::Last);
    QTest::mouseClick(D->btnExport, Qt::LeftButton);
    // Escape closes the dialog without removing anything, so all six rows remain afterwards.
    QTest::keyClick(D, Qt::Key_Escape);
  });
  Item(W.get(), "F1")->trigger();
  QCOMPARE(Prompts.FileTitles.back(), QStringLiteral("导出重复书源列表"));
  QFile f(list);
  QVERIFY(f.open(QIODevice::ReadOnly));
  const QString sets = QString::fromUtf8(f.readAll());
  // Exported lines end in CR LF, and members are indented under their numbered set line.
  QVERIFY2(sets.startsWith(QStringLiteral("1. 站点相同：http://a.com\r\n   删除 #1 【G】a-first  http://a.com\r\n")),
           qPrintable(sets));
  QVERIFY2(sets.contains(QStringLiteral("   保留 #5 【】a-slash  http://a.com/\r\n2. 站点相同：http://b.com\r\n")),
           qPrintable(sets));
  QCOMPARE(Rows(), 6);
}

void TDuplicatesDialogTest::refusedWithNothingLoaded() {
  // No dialog handler is installed; with an empty list the action only answers with a single
  // message.
  Item(W.get(), "F1")->trigger();
  QCOMPARE(Prompts.Messages.size(), size_t(1));
  QCOMPARE(Prompts.Messages[0].Text, QStringLiteral("书源列表是空的。"));
}

// The shown sets always belong to the shown choices: a new mode or keep rule
// finds them again, and 删除 never acts on sets of an earlier choice.
void TDuplicatesDialogTest::changingTheModeOrKeepRuleFindsTheSetsAgain() {
  AddFile(Fixture("copies.json", kCopies));
  int keptAfterKeepChange = -1, setsAfterModeChange = -1;
  bool removeOff = false;
  WhenModal<TfrmDuplicates>([&](TfrmDuplicates* D) {
    Scan(D, TDuplicateMode::Site, TKeepPolicy::First);
    // Changing the keep combo alone starts a new scan, so the test waits again without clicking
    // Find.
    D->cbKeep->setCurrentIndex(int(TKeepPolicy::Last));
    QTRY_VERIFY(!D->Scanning());
    // The guard leaves -1 when no set was found, so the later comparison fails instead of indexing
    // an empty vector.
    if (!D->Model()->Sets().empty()) keptAfterKeepChange = D->Model()->Sets()[0].Kept;
    // Address mode: no two addresses are the same text.
    D->cbMode->setCurrentIndex(int(TDuplicateMode::Address));
    QTRY_VERIFY(!D->Scanning());
    setsAfterModeChange = D->Model()->rowCount();
    removeOff = !D->btnRemove->isEnabled();
    // The disabled Remove button ignores the click, so the dialog normally stays open and the
    // Close click below ends it.
    QTest::mouseClick(D->btnRemove, Qt::LeftButton);
    if (D->isVisible()) QTest::mouseClick(D->btnClose, Qt::LeftButton);
  });
  Item(W.get(), "F1")->trigger();
  // Under keep Last, a.com's set keeps its third member (index 2, #5).
  QCOMPARE(keptAfterKeepChange, 2);
  QCOMPARE(setsAfterModeChange, 0);
  QVERIFY(removeOff);
  QCOMPARE(Rows(), 6);
}

// ---------------------------------------------------------------- merge preview

namespace {

// Mine: a.com with ruleBookName 1 and the smaller lastUpdateTime, plus b.com.
const QByteArray kMine =
    "[{\"bookSourceGroup\":\"G\",\"bookSourceName\":\"mine\",\"bookSourceUrl\":\"http://a.com\","
    "\"ruleBookName\":\"1\",\"lastUpdateTime\":1600000000000},"
    "{\"bookSourceName\":\"b\",\"bookSourceUrl\":\"http://b.com\",\"ruleBookName\":\"1\"}]";
// Theirs: a.com with ruleBookName 2, a new group and name and a larger lastUpdateTime; c.com,
// which is new; and b.com with only its name changed.
const QByteArray kTheirs =
    "[{\"bookSourceGroup\":\"H\",\"bookSourceName\":\"theirs\",\"bookSourceUrl\":\"http://a.com\","
    "\"ruleBookName\":\"2\",\"lastUpdateTime\":1700000000000},"
    "{\"bookSourceName\":\"c\",\"bookSourceUrl\":\"http://c.com\"},"
    "{\"bookSourceName\":\"b renamed\",\"bookSourceUrl\":\"http://b.com\",\"ruleBookName\":\"1\"}]";

}  // namespace

// The test expects b.com, which differs only in its name, to count as identical, c.com as new and
// a.com as changed.
void TDuplicatesDialogTest::mergePreviewUpdatesKeepingNameAndGroup() {
  AddFile(Fixture("mine.json", kMine));
  Prompts.Files.push_back(Fixture("theirs.json", kTheirs));
  QString counts, changed;
  int newCount = -1, sameCount = -1;
  WhenModal<TfrmMergePreview>([&](TfrmMergePreview* D) {
    counts = D->lbCounts->text();
    newCount = D->lvNew->count();
    sameCount = D->lvIdentical->count();
    changed = D->lvChanged->count() == 1 ? D->lvChanged->item(0)->text() : QString();
    // Keeping name and group means the updated a.com keeps 【G】mine while taking the file's rules.
    D->cbKeepName->setChecked(true);
    D->cbKeepGroup->setChecked(true);
    QTest::mouseClick(D->btnAddNewUpdate, Qt::LeftButton);
  });
  Item(W.get(), "M1")->trigger();
  QCOMPARE(Prompts.FileTitles.back(), QStringLiteral("合并书源文件"));
  QCOMPARE(counts, QStringLiteral("按书源URL比较：新书源 1 个，有改动 1 个，相同 1 个。"));
  QCOMPARE(newCount, 1);
  QCOMPARE(sameCount, 1);
  QVERIFY2(changed.startsWith(QStringLiteral("【H】theirs  http://a.com    列表中：")), qPrintable(changed));
  // The file's lastUpdateTime is larger than the list's, so the entry is marked as the newer one.
  QVERIFY2(changed.endsWith(QStringLiteral("（文件中的较新）")), qPrintable(changed));
  // a.com is updated in place in row 0, b stays as it was, and c is appended.
  QCOMPARE(Rows(), 3);
  QCOMPARE(RowText(0), QStringLiteral("【G】mine"));
  QCOMPARE(QString::fromStdU16String(W->Logic().SourceOfRow(0)->GetString(u"ruleBookName")), QStringLiteral("2"));
  QCOMPARE(RowText(1), QStringLiteral("【】b"));
  QCOMPARE(RowText(2), QStringLiteral("【】c"));
}

// The list holds http://a.com twice (the reader app keeps the last copy):
// the preview says so and the update rewrites both.
void TDuplicatesDialogTest::mergePreviewUpdatesEveryCopyOfAnAddress() {
  AddFile(Fixture("twice.json",
                  "[{\"bookSourceName\":\"mine1\",\"bookSourceUrl\":\"http://a.com\",\"ruleBookName\":\"1\"},"
                  "{\"bookSourceName\":\"b\",\"bookSourceUrl\":\"http://b.com\",\"ruleBookName\":\"1\"},"
                  "{\"bookSourceName\":\"mine2\",\"bookSourceUrl\":\"http://a.com\",\"ruleBookName\":\"1\"}]"));
  Prompts.Files.push_back(Fixture("theirs.json", kTheirs));
  QString counts, changed;
  WhenModal<TfrmMergePreview>([&](TfrmMergePreview* D) {
    counts = D->lbCounts->text();
    changed = D->lvChanged->count() == 1 ? D->lvChanged->item(0)->text() : QString();
    // Only the name is kept, so both copies take the file's group H and its rules.
    D->cbKeepName->setChecked(true);
    QTest::mouseClick(D->btnAddNewUpdate, Qt::LeftButton);
  });
  Item(W.get(), "M1")->trigger();
  QCOMPARE(counts, QStringLiteral("按书源URL比较：新书源 1 个，有改动 1 个，相同 1 个。"
                                  "有改动的书源URL中有 1 个在列表中不止一个书源，更新会改写其中有改动的全部 2 个书源。"));
  QVERIFY2(changed.endsWith(QStringLiteral("；列表中有 2 个此URL的书源，2 个有改动")), qPrintable(changed));
  // The three listed rows stay in place and c.com is appended as row 3.
  QCOMPARE(Rows(), 4);
  for (int row : {0, 2}) {
    QCOMPARE(QString::fromStdU16String(W->Logic().SourceOfRow(row)->GetString(u"ruleBookName")), QStringLiteral("2"));
    QCOMPARE(QString::fromStdU16String(W->Logic().SourceOfRow(row)->GetString(u"bookSourceGroup")), QStringLiteral("H"));
  }
  QCOMPARE(RowText(0), QStringLiteral("【H】mine1"));
  QCOMPARE(RowText(2), QStringLiteral("【H】mine2"));
}

// Each row names a button by object name and the list rows expected after it is clicked.
void TDuplicatesDialogTest::mergePreviewChoices_data() {
  QTest::addColumn<QString>("button");
  QTest::addColumn<QStringList>("rows");
  QTest::newRow("cancel") << "btnCancel" << QStringList{"【G】mine", "【】b"};
  QTest::newRow("new ones only") << "btnAddNew" << QStringList{"【G】mine", "【】b", "【】c"};
  // Without the keep options, a.com takes the file's name and group; b stays, since it counts as
  // identical.
  QTest::newRow("update without keeping") << "btnAddNewUpdate" << QStringList{"【H】theirs", "【】b", "【】c"};
  // Add-all appends every file source after the list, duplicates of a.com and b.com included.
  QTest::newRow("all, as 添加") << "btnAddAll"
                                 << QStringList{"【G】mine", "【】b", "【H】theirs", "【】c", "【】b renamed"};
}

void TDuplicatesDialogTest::mergePreviewChoices() {
  QFETCH(QString, button);
  QFETCH(QStringList, rows);
  AddFile(Fixture("mine.json", kMine));
  Prompts.Files.push_back(Fixture("theirs.json", kTheirs));
  WhenModal<TfrmMergePreview>(
      [&](TfrmMergePreview* D) { QTest::mouseClick(D->findChild<QPushButton*>(button), Qt::LeftButton); });
  Item(W.get(), "M1")->trigger();
  QStringList shown;
  for (int i = 0; i < Rows(); ++i) shown << RowText(i);
  QCOMPARE(shown, rows);
  // No choice may report an error.
  QVERIFY(Prompts.Errors().isEmpty());
}

void TDuplicatesDialogTest::mergePreviewOfABrokenFileShowsTheError() {
  AddFile(Fixture("mine.json", kMine));
  // The file stops in the middle of a member, so parsing fails.
  Prompts.Files.push_back(Fixture("broken.json", "[{\"bookSourceUrl\":"));
  Item(W.get(), "M1")->trigger();
  QCOMPARE(Prompts.Errors().size(), qsizetype(1));
  // The list keeps its two rows.
  QCOMPARE(Rows(), 2);
}
