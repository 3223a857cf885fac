// The window test suites; each test gets a fresh main window.
#pragma once

#include <QObject>
#include <QTemporaryDir>
#include <memory>

#include "UiTestUtil.h"
#include "ui/uFrmMain.h"

// Base for every suite below: the suites' init slots call OpenWindow and their cleanup slots call
// CloseWindow, so W, the row helpers and ClickRow are meant for use only inside a test function.
// The helpers read and drive the window that W owns.
class TWindowFixture : public QObject {
  Q_OBJECT
 protected:
  void OpenWindow();
  void CloseWindow();
  int Rows() const;
  QString RowText(int ARow) const;
  QString Status0() const;
  QString LogText() const;
  void ClickRow(int ARow);
  // Loads a file through the add command.
  void AddFile(const QString& APath);
  // Writes AContent as the file AName inside FDir and passes back what WriteFile returns, which
  // the tests hand straight to AddFile or to Prompts.Files as a path.
  QString Fixture(const QString& AName, const QByteArray& AContent) { return WriteFile(FDir, AName, AContent); }
  // Returns the source shown at ARow as JSON text, so a test can compare it before and after an
  // edit.
  String SourceJson(int ARow);

  // Owns the main window under test; a suite may swap in a subclass with reset, which destroys the
  // window it held.
  std::unique_ptr<TForm1> W;
  // Tests queue Answers, Files and Inputs before an action, then read Messages and Errors
  // afterwards to see what the window asked or reported.
  TPromptRecorder Prompts;
  // One temporary folder per suite object, shared by all of that suite's tests because it is a
  // member and is not made in init.
  QTemporaryDir FDir;
};

class TMainWindowTest : public TWindowFixture {
  Q_OBJECT
 private slots:
  // QtTest calls init before and cleanup after each test slot, so no window state carries over
  // from one test to the next.
  void init() { OpenWindow(); }
  void cleanup() { CloseWindow(); }
  void startsEmptyWithItsControls();
  void menusCarryTheirCaptions();
  void openAddThroughTheRealFileDialog();
  void openReplacesAndFailingOpenKeepsNothingMerged();
  void filterTypingAndPicking();
  void editorMenuStatesAndCtrlS();
  void copyAndAdd();
  void deleteKeyAndClear();
  void dropThreeFilesSecondInvalid();
  void dropOnPlaceholder();
  // A QtTest data slot: each row it adds runs the test slot of the same name once.
  void pasteFilesFromClipboard_data();
  void pasteFilesFromClipboard();
  void testEditorText_data();
  void testEditorText();
  void logLinesAreNotEdits();
  void errorBoxAndWindowStaysUsable();
};

class TDialogsTest : public TWindowFixture {
  Q_OBJECT
 private slots:
  // Runs once before the suite's first test, paired with cleanupTestCase after the last.
  void initTestCase();
  void cleanupTestCase();
  void init() { OpenWindow(); }
  void cleanup() { CloseWindow(); }
  void editDialogFillsAndConfirms();
  void editDialogNumbersAndMemo();
  void editDialogNewSource();
  void editDialogTestUsesFormValues();
  void twoDialogsLastConfirmedWins();
  void dialogClosesWhenItsSourceLeaves_data();
  void dialogClosesWhenItsSourceLeaves();
  void dialogSizeRememberedAndWheelScrolls();
  void replaceGroupDialog_data();
  void replaceGroupDialog();
  void waitDialogWithoutStagesUntilCancel();
  void escapeAsksBeforeStoppingTheRun();
  void batchRunDedupesAndMarksDeadSources();
  void cancelTwiceStopsTheRun();
  void checkReportAfterACheckRun();
  void dedupeClosesDialogOnRemovedCopy();

 private:
  // Only declared here, so this header needs none of the server headers; each suite's source file
  // defines what it holds.
  struct TServers;
  // Set in initTestCase and deleted in cleanupTestCase, so the servers outlive every window the
  // suite opens.
  TServers* FServers = nullptr;
};

class TWorkSafetyTest : public TWindowFixture {
  Q_OBJECT
 private slots:
  void initTestCase();
  void cleanupTestCase();
  void init() { OpenWindow(); }
  void cleanup() { CloseWindow(); }
  void editorFollowsBulkChanges();
  void formWritesOnlyWhatChanged();
  void nonStandardJsonAsksBeforeSaving();
  void newSourceNeedsAnAddress();
  void currentRowIsTheEditorsSource();
  void workIsNotThrownAwayUnasked();
  void undoRedoEveryOperation_data();
  void undoRedoEveryOperation();
  void undoKeysInTheEditorPaneUndoTyping();
  void progressNeverPassesTheTotal();
  void guideIsBuiltInAndAboutShowsTheVersion();
  void chineseGuideKeepsTheEnglishOnesTexts();

 private:
  // In this suite it holds the local HTTP server that the check runs call.
  struct TServers;
  TServers* FServers = nullptr;
};

class TDuplicatesDialogTest : public TWindowFixture {
  Q_OBJECT
 private slots:
  void init() { OpenWindow(); }
  void cleanup() { CloseWindow(); }
  void changeTheKeptCopyAndLeaveASetAlone();
  void removedCopiesLeaveTheEditorAndTheirForms();
  void exportTheListAndCloseWithoutRemoving();
  void refusedWithNothingLoaded();
  void changingTheModeOrKeepRuleFindsTheSetsAgain();
  void mergePreviewUpdatesKeepingNameAndGroup();
  void mergePreviewUpdatesEveryCopyOfAnAddress();
  void mergePreviewChoices_data();
  void mergePreviewChoices();
  void mergePreviewOfABrokenFileShowsTheError();
};

class TConvertMenuTest : public TWindowFixture {
  Q_OBJECT
 private slots:
  void init() { OpenWindow(); }
  void cleanup() { CloseWindow(); }
  void convertsTheSelectedSourcesAndUndoes();
};

class TStartupFilesTest : public TWindowFixture {
  Q_OBJECT
 private slots:
  void init() { OpenWindow(); }
  void cleanup() { CloseWindow(); }
  void filesFromArguments_data();
  void filesFromArguments();
  void loadsInOrderAfterTheWindowShows();
  void stopsAtTheFirstFailingFile_data();
  void stopsAtTheFirstFailingFile();
  void relativePathLoadsFromTheCurrentFolder();
};

class TEditSource3Test : public TWindowFixture {
  Q_OBJECT
 private slots:
  void initTestCase();
  void cleanupTestCase();
  void init() { OpenWindow(); }
  void cleanup() { CloseWindow(); }
  void untouchedFormWritesNoByte();
  void ruleMemberKeepsTheRulesForm_data();
  void ruleMemberKeepsTheRulesForm();
  void headerAndExploreKeepTheirForm_data();
  void headerAndExploreKeepTheirForm();
  void badHeaderIsRefused_data();
  void badHeaderIsRefused();
  void storedBadHeaderLeftAloneIsNoFault();
  void numbersAndSwitchesKeepTheirTypes();
  void formatDecidesTheForm_data();
  void formatDecidesTheForm();
  void newSourceAsksTheFormat();
  void testButtonUsesTheFormsValues();

 private:
  struct TServers;
  TServers* FServers = nullptr;
};

class TComfortTest : public TWindowFixture {
  Q_OBJECT
 private slots:
  void initTestCase();
  void cleanupTestCase();
  // The log is emptied right after the window opens, so the tests see only the lines their own
  // actions write.
  void init() {
    OpenWindow();
    W->ClearLog();
  }
  void cleanup() { CloseWindow(); }
  void tableSortsTheViewByEachColumn_data();
  void tableSortsTheViewByEachColumn();
  void bothViewsShareRowsAndSelection();
  void everyOperationSaysWhatHappened_data();
  void everyOperationSaysWhatHappened();
  void runSaysItsCountsAndTheTableShowsVerdicts();
  void stoppedRunSaysHowFarItCame();
  void testRunsOnThePoolAndASecondPressCancels();
  void networkFailureNamesItsCause();
  void groupsWithCountsAndExactPicks();
  void filterChangeScrollsToTopAndTheFirstClickWorks();
  void menusShowTheirKeys_data();
  void menusShowTheirKeys();
  void keysMoveAndAct();
  void commandKeysWorkInTheFilterBox_data();
  void commandKeysWorkInTheFilterBox();
  void filterBoxKeepsItsEditingKeys();
  void workerCountIsOneToAThousand_data();
  void workerCountIsOneToAThousand();
  void fileDialogsOfferTextFilesAndStartInTheLastFolder();
  void qtSpeaksChinese();
  void settingsOutliveTheWindowButNotTheCollection();
  void fileThatIsNotJsonIsNamed();

 private:
  struct TServers;
  TServers* FServers = nullptr;
};

class TRemoteHistoryTest : public TWindowFixture {
  Q_OBJECT
 private slots:
  void initTestCase();
  void cleanupTestCase();
  // The servers are on this machine, which imports must be allowed to reach.
  void init() { OpenWindow(); AllowLocalImports(); }
  void cleanup() { CloseWindow(); }
  void controlsAreThereAndOffByDefault();
  void importThroughTheAddressBox();
  void changesOfTheLastCheckAreFilterViews();
  void respondTimeOnlyWhenAsked();
  void importRunsInTheBackground();
  void importCancelledFromTheWaitDialog();

 private:
  void RunCheck();
  void OpenGate();
  void AllowLocalImports();
  struct TServers;
  TServers* FServers = nullptr;
};
