// The session core both programs drive: its listeners, and the after-run
// work done once in it (respondTime, compare, record) in one wording.
#include <gtest/gtest.h>

#include "AppTestUtil.h"
#include "OkErrSite.h"
#include "app/session/uSourceSession.h"
#include "json/KivJson.h"
#include "support/KivStream.h"

namespace {

void Merge(TSourceSession& ASession, const std::string& AJson, const String& AName = u"-") {
  TMemoryStream in;
  in.Data() = AJson;
  ASession.AddSrcStream(in, AName);
}

// Counts what it hears.
class TCountingListener : public ISessionListener {
 public:
  void SourcesChanged() override { ++Changed; }
  void SourcesLeaving(const std::vector<JSONBase*>& ASources) override { Leaving += int(ASources.size()); }
  void FileStateChanged(const String& AFileName, bool AModified) override {
    File = AFileName;
    Modified = AModified;
    ++FileStates;
  }
  int Changed = 0, Leaving = 0, FileStates = 0;
  String File;
  bool Modified = false;
};

TEST(SourceSession, EveryListenerHearsEveryChangeUntilRemoved) {
  TSourceSession session;
  TCountingListener a, b;
  session.AddListener(&a);
  session.AddListener(&b);
  session.AddListener(&a);  // once is enough
  Merge(session, "[" + Src("x", "http://x.com") + "," + Src("y", "http://y.com") + "]");
  EXPECT_EQ(a.Changed, 1);
  EXPECT_EQ(b.Changed, 1);
  EXPECT_TRUE(a.Modified);

  session.RemoveSources([](const JSONObject* S) { return S->GetString(u"bookSourceName") == u"x"; });
  EXPECT_EQ(a.Leaving, 1);
  EXPECT_EQ(b.Leaving, 1);
  EXPECT_EQ(a.Changed, 2);

  session.RemoveListener(&b);
  ASSERT_TRUE(session.Undo());
  EXPECT_EQ(a.Changed, 3);
  EXPECT_EQ(b.Changed, 2);

  TempDir dir;
  session.ExportTo(dir.Name("out.json"));
  EXPECT_EQ(a.File, dir.Name("out.json"));
  EXPECT_FALSE(a.Modified);
  EXPECT_EQ(b.FileStates, 1);  // removed before the export
}

// A load that fails half-way still tells the listeners: the view must
// not keep rows of a state that was never announced.
TEST(SourceSession, AFailedLoadStillAnnounces) {
  TSourceSession session;
  TCountingListener a;
  session.AddListener(&a);
  TempDir dir;
  EXPECT_THROW(session.AddSrcFile(dir.Name("missing.json")), Exception);
  EXPECT_EQ(a.Changed, 1);
}

TEST(SourceSession, PlainDuplicateRemovalNeedsNoRunAndIsOneStep) {
  TSourceSession session;
  Merge(session, "[" + Src("a", "http://a.com", "g") + "," + Src("a", "http://a.com", "g") + "," +
                     Src("b", "http://b.com") + "," + Src("a2", "http://a.com", "g") + "]");
  TCountingListener a;
  session.AddListener(&a);
  EXPECT_EQ(session.RemoveRepeats(true), 2);  // names are not compared
  EXPECT_EQ(session.Sources().Count(), 2);
  EXPECT_EQ(a.Leaving, 2);
  EXPECT_EQ(session.RunState(), rsIdle);
  ASSERT_TRUE(session.Undo());
  EXPECT_EQ(session.Sources().Count(), 4);
  EXPECT_EQ(session.RemoveRepeats(false), 1);  // strict: the names count
}

TEST(SourceSession, HistoryOptionsHaveOneWording) {
  struct TCase {
    THistoryOptions Options;
    const char* Text;
  };
  THistoryOptions all;
  all.Workers = 8;
  all.TimeoutMs = 5000;
  all.Retries = 2;
  all.PerHost = 4;
  all.Probes = 3;
  all.Dedupe = true;
  all.RealDedupe = false;
  all.NoConfirm = all.Insecure = all.AllowPrivate = all.WriteRespondTime = true;
  THistoryOptions real;
  real.Workers = 60;
  real.TimeoutMs = 30000;
  real.Dedupe = true;
  const TCase cases[] = {
      {THistoryOptions(), "check workers=0 timeout=0 retries=0 per-host=0 probe=0"},
      {real, "check workers=60 timeout=30000 retries=0 per-host=0 probe=0 dedupe"},
      {all,
       "check workers=8 timeout=5000 retries=2 per-host=4 probe=3 dedupe-strict no-confirm insecure allow-private "
       "write-respond-time"},
  };
  for (const TCase& c : cases) EXPECT_EQ(ToUtf8(HistoryOptionsText(c.Options)), c.Text);
}

class SessionRunTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server = StartOkErrSite();
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  static TRunOptions CheckOptions() {
    TRunOptions options;
    options.RemoveRepeat = true;
    options.RealDedupe = false;
    options.CheckSources = true;
    options.WorkerCount = u"4";
    options.ProbeCount = 4;
    options.ConfirmDead = false;
    return options;
  }
  // One checked run into a history, recorded at the check's end or later
  // by the front end; returns the history's rows.
  static std::vector<TRunRow> RecordedRuns(const String& AHistory, bool AAtCheckEnd) {
    TSourceSession session;
    session.SetHistoryFile(AHistory);
    session.SetRecordAtCheckEnd(AAtCheckEnd);
    session.SetCheckTimeout(2000);
    session.SetWriteRespondTime(true);
    Merge(session, "[" + Src("a", server->Url("/ok")) + "," + Src("b", server->Url("/err")) + "]", u"in.json");
    session.ExecuteRun(CheckOptions());
    EXPECT_TRUE(session.HasChanges());
    EXPECT_EQ(session.LastChanges().New.size(), 2u);
    session.RecordRun();
    session.RecordRun();  // a run is recorded once
    return TRunHistory(AHistory).Runs();
  }
  static TLocalHttpServer* server;
};
TLocalHttpServer* SessionRunTest::server = nullptr;

// The desktop records at the check's end, the batch program once its
// outputs are ready: the same session work writes the same row.
TEST_F(SessionRunTest, BothWaysOfRecordingWriteTheSameRow) {
  TempDir dir;
  const std::vector<TRunRow> atEnd = RecordedRuns(dir.Name("a.db"), true);
  const std::vector<TRunRow> later = RecordedRuns(dir.Name("b.db"), false);
  ASSERT_EQ(atEnd.size(), 1u);
  ASSERT_EQ(later.size(), 1u);
  for (const TRunRow* row : {&atEnd[0], &later[0]}) {
    EXPECT_EQ(ToUtf8(row->Options),
              "check workers=4 timeout=2000 retries=0 per-host=0 probe=0 dedupe-strict no-confirm write-respond-time");
    EXPECT_EQ(ToUtf8(row->Inputs).find("in.json") != std::string::npos, true) << ToUtf8(row->Inputs);
    EXPECT_EQ(row->Loaded, 2);
    EXPECT_EQ(row->Checked, 2);
    EXPECT_EQ(row->Alive, 1);
    EXPECT_EQ(row->Dead, 1);
  }
}

// Keeps the log lines.
class TLogView : public IRunView {
 public:
  void AppendLog(const String& ALine) override { Lines += ToUtf8(ALine) + "\n"; }
  std::string Lines;
};

// A listed address that fails is named in the error and in the log.
TEST_F(SessionRunTest, AFailedListedAddressIsLogged) {
  TLogView view;
  IUserPrompts prompts;
  TSourceSession session(view, prompts);
  session.SetOperationLog(true);
  TRemoteOptions remote;
  remote.AllowPrivate = true;  // the test's server is this machine
  session.SetRemoteOptions(remote);
  TempDir dir;
  const String list = dir.Write("list.json", "{\"sourceUrls\": [\"" + server->Url("/err") + "\"]}");
  EXPECT_THROW(session.AddSrcFile(list), Exception);
  EXPECT_NE(view.Lines.find("未能载入"), std::string::npos) << view.Lines;
  EXPECT_NE(view.Lines.find("/err"), std::string::npos) << view.Lines;
}

// A stopped check is not recorded and changes nothing in the history.
TEST_F(SessionRunTest, ARunWithoutACompletedCheckRecordsNothing) {
  TempDir dir;
  TSourceSession session;
  session.SetHistoryFile(dir.Name("h.db"));
  Merge(session, "[" + Src("a", server->Url("/ok")) + "]");
  session.RecordRun();
  TRunOptions dedupeOnly = CheckOptions();
  dedupeOnly.CheckSources = false;
  session.ExecuteRun(dedupeOnly);
  session.RecordRun();
  EXPECT_FALSE(session.HasChanges());
  EXPECT_TRUE(TRunHistory(dir.Name("h.db")).Runs().empty());
}

}  // namespace
