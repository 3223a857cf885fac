// The logic's whole-collection verbs, used without a window: what the batch
// program and any other front end build on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "AppTestUtil.h"
#include "FakeMainWindow.h"
#include "OkErrSite.h"
#include "app/sources/uBookSourceBean.h"
#include "json/KivJson.h"
#include "support/KivStream.h"

namespace {

std::vector<String> Names(const std::vector<JSONObject*>& ASources) {
  std::vector<String> names;
  for (const JSONObject* s : ASources) names.push_back(s->GetString(u"bookSourceName"));
  return names;
}

std::vector<String> NamesOf(TMainLogic& ALogic) {
  std::lock_guard<std::mutex> lock(ALogic.Sources().Lock());
  std::vector<String> names;
  JSONArray& data = ALogic.Sources().Data();
  for (int i = 0; i < data.Count(); ++i) names.push_back(data.GetJsonObject(i)->GetString(u"bookSourceName"));
  return names;
}

void Merge(TMainLogic& ALogic, const std::string& AJson, const String& AName = u"-") {
  TMemoryStream in;
  in.Data() = AJson;
  ALogic.AddSrcStream(in, AName);
}

TEST(LogicApi, StreamsMergeAndErrorsNameTheStreamAsGiven) {
  TMainLogic logic;
  Merge(logic, "[" + Src("a", "http://a/", "G") + ",1," + Src("b", "http://b/") + "]");
  // A GBK stream is detected as a file would be.
  Merge(logic, "[" + Src("\xb9\xfa", "http://c/") + "]");
  EXPECT_EQ(NamesOf(logic), (std::vector<String>{u"a", u"b", u"国"}));
  EXPECT_EQ(logic.GroupNames(), std::vector<String>{u"G"});

  struct TCase {
    std::string Json;
    String Name, Message;
  };
  const TCase cases[] = {
      {"{\"bookSourceName\":\"x\"}", u"-", u"文件中没有书源：-"},
      {"{\"bookSourceName\":\"x\"}", u"剪贴板", u"文件中没有书源：剪贴板"},
      {"[{\"bookSourceUrl\":\"http://a/\"} {", u"-", u"第1行"},
  };
  for (const TCase& c : cases) {
    try {
      Merge(logic, c.Json, c.Name);
      ADD_FAILURE() << ToUtf8(c.Message);
    } catch (const Exception& E) {
      EXPECT_NE(E.Message().find(c.Message), String::npos) << ToUtf8(E.Message());
    }
  }
  EXPECT_EQ(logic.Sources().Count(), 3);  // a failed stream merges nothing
}

// Text after the first value is read, not dropped: concatenated files and
// one source a line load whole, and the log says how many values came.
TEST(LogicApi, EveryTopLevelValueIsRead) {
  const std::string a = Src("a", "http://a/"), b = Src("b", "http://b/"), c = Src("c", "http://c/");
  struct TCase {
    std::string Text;
    std::vector<String> Names;
    String Logged;  // empty: no line
  };
  const TCase cases[] = {
      {"[" + a + "]", {u"a"}, u""},
      {"[" + a + "]\n[" + b + "," + c + "]", {u"a", u"b", u"c"}, u"-: 读取了 2 个JSON值"},
      {a + "\n" + b + "\n" + c + "\n", {u"a", u"b", u"c"}, u"-: 读取了 3 个JSON值"},
      {"[" + a + "]" + b, {u"a", u"b"}, u"-: 读取了 2 个JSON值"},
  };
  for (const TCase& t : cases) {
    FakeMainWindow win;
    TMainLogic logic(win);
    win.Logic = &logic;
    Merge(logic, t.Text);
    EXPECT_EQ(NamesOf(logic), t.Names) << t.Text;
    const std::vector<String> logged = win.LogMessages();
    EXPECT_EQ(logged.empty() ? String() : logged.back(), t.Logged) << t.Text;
  }
  // Junk after whole values (an overwritten file's tail, a comment, a value
  // cut off) leaves them loaded, and the user is told where it begins.
  const std::pair<std::string, String> junk[] = {
      {"[" + a + "]\n  x", u"第2行第3列"},
      {"[" + a + "]\n# comment", u"第2行第1列"},
      {"[" + a + "]\n{\"bookSourceUrl\": ", u"第2行"},
  };
  for (const auto& [text, place] : junk) {
    FakeMainWindow win;
    TMainLogic logic(win);
    win.Logic = &logic;
    Merge(logic, text);
    EXPECT_EQ(NamesOf(logic), std::vector<String>{u"a"}) << text;
    ASSERT_EQ(win.Warnings.size(), 1u) << text;
    EXPECT_EQ(win.Warnings[0].substr(0, 19), u"-: 其后的内容不是JSON，已忽略。") << ToUtf8(win.Warnings[0]);
    EXPECT_NE(win.Warnings[0].find(place), String::npos) << ToUtf8(win.Warnings[0]);
  }
  // A first value that is not whole is the usual syntax error: nothing loads.
  TMainLogic logic;
  try {
    Merge(logic, "[" + a + ", {");
    ADD_FAILURE() << "a broken file accepted";
  } catch (const Exception& E) {
    EXPECT_EQ(E.Message().substr(0, 3), u"第1行") << ToUtf8(E.Message());
  }
  EXPECT_EQ(logic.Sources().Count(), 0);
}

TEST(LogicApi, FilterRemoveAndSortWithoutAWindow) {
  TMainLogic logic;
  Merge(logic, "[" + Src("c", "http://c/", "Vip") + "," + Src("a", "http://a/") + "," + Src("vb", "http://b/", "x") +
                   "," + Src("d", "http://d/", "VIP; y") + "]");
  EXPECT_EQ(Names(logic.FilteredSources(u"vip")), (std::vector<String>{u"c", u"d"}));
  EXPECT_EQ(Names(logic.FilteredSources(u"V")), (std::vector<String>{u"c", u"vb", u"d"}));
  EXPECT_EQ(logic.FilteredSources(u"").size(), 4u);
  logic.SortSources(sskName);
  EXPECT_EQ(NamesOf(logic), (std::vector<String>{u"a", u"c", u"d", u"vb"}));
  EXPECT_EQ(logic.RemoveSources([](const JSONObject* s) { return s->GetString(u"bookSourceGroup").empty(); }), 1);
  EXPECT_EQ(NamesOf(logic), (std::vector<String>{u"c", u"d", u"vb"}));
  logic.SortSources(sskGroup);
  EXPECT_EQ(NamesOf(logic), (std::vector<String>{u"d", u"c", u"vb"}));  // "VIP; y" < "Vip" < "x"
}

// The filtered view of a text is a question, not a change of the window's list.
TEST(LogicApi, FilteredSourcesLeaveTheWindowsViewAlone) {
  FakeMainWindow win;
  TMainLogic logic(win);
  win.Logic = &logic;
  Merge(logic, "[" + Src("a", "http://a/", "X") + "," + Src("b", "http://b/", "Y") + "]");
  win.FilterText = u"X";
  logic.FilterChanged();
  ASSERT_EQ(logic.RowCount(), 1);
  EXPECT_EQ(logic.FilteredSources(u"Y").size(), 1u);
  EXPECT_EQ(logic.FilteredSources(u"").size(), 2u);
  EXPECT_EQ(logic.RowCount(), 1);
  EXPECT_EQ(logic.RowText(0), u"【X】a");
}

// Removal through the verb lets the window's editor go, as a delete of the row does.
TEST(LogicApi, RemovedSourcesLeaveTheEditor) {
  FakeMainWindow win;
  TMainLogic logic(win);
  win.Logic = &logic;
  Merge(logic, "[" + Src("a", "http://a/") + "," + Src("b", "http://b/") + "]");
  win.CurrentRow = 1;
  logic.LoadIntoEditor();
  ASSERT_FALSE(win.Editor.empty());
  JSONObject* b = logic.SourceOfRow(1);
  logic.RemoveSources([b](const JSONObject* s) { return s == b; });
  EXPECT_EQ(win.Editor, u"");
  EXPECT_EQ(logic.CurIndex(), -1);
  EXPECT_EQ(win.Leaving, std::vector<JSONObject*>{b});
  EXPECT_EQ(logic.RowCount(), 1);
}

class LogicRunTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server = StartOkErrSite();
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  static TLocalHttpServer* server;
};
TLocalHttpServer* LogicRunTest::server = nullptr;

// Start, wait and outcomes through the verbs: every listener hears every
// source, a removed one hears nothing more, and the outcomes come back in
// collection order with the names they had when checked.
TEST_F(LogicRunTest, RunWithoutAWindowPublishesToEveryListener) {
  TMainLogic logic;
  logic.SetCheckTimeout(2000);
  std::string list = "[";
  for (int i = 0; i < 12; ++i)
    list += (i ? "," : "") + Src("s" + std::to_string(i), server->Url(i % 3 == 0 ? "/err" : "/ok"), i % 4 ? "" : "失效");
  Merge(logic, list + "]");

  std::mutex lock;
  std::vector<int> first, second;
  const int a = logic.CheckListeners().Add([&](const TCheckOutcome& o) {
    std::lock_guard<std::mutex> g(lock);
    first.push_back(o.Position);
  });
  logic.CheckListeners().Add([&](const TCheckOutcome& o) {
    std::lock_guard<std::mutex> g(lock);
    second.push_back(o.Position);
  });
  TRunOptions options;
  options.RemoveRepeat = false;
  options.CheckSources = true;
  options.WorkerCount = u"5";
  int ticks = 0;
  logic.ExecuteRun(options, [&] { ++ticks; });
  EXPECT_EQ(logic.RunState(), rsIdle);
  EXPECT_GT(ticks, 0);
  std::sort(first.begin(), first.end());
  std::sort(second.begin(), second.end());
  std::vector<int> all(12);
  for (int i = 0; i < 12; ++i) all[size_t(i)] = i;
  EXPECT_EQ(first, all);
  EXPECT_EQ(second, all);

  const std::vector<TCheckOutcome> outcomes = logic.CheckOutcomes();
  ASSERT_EQ(outcomes.size(), 12u);
  for (int i = 0; i < 12; ++i) {
    const TCheckOutcome& o = outcomes[size_t(i)];
    EXPECT_EQ(o.Position, i);
    EXPECT_EQ(o.BookSourceName, FromUtf8("s" + std::to_string(i)));
    EXPECT_EQ(o.Alive(), i % 3 != 0) << i;
    EXPECT_EQ(o.Status, i % 3 == 0 ? 500 : 200) << i;
    EXPECT_EQ(TBookSourceItem(logic.Sources().Data().GetJsonObject(i)).bookSourceGroup(),
              i % 3 == 0 ? u"失效" : u"")
        << i;
  }
  EXPECT_TRUE(logic.HasCheckReport());

  logic.CheckListeners().Remove(a);
  first.clear();
  second.clear();
  logic.ExecuteRun(options);
  EXPECT_TRUE(first.empty());
  EXPECT_EQ(second.size(), 12u);
}

// The table's verdicts belong to the run: undone, they go with it; redone,
// they come back. Verdicts a new run has not reached are marked as earlier.
TEST_F(LogicRunTest, UndoingARunTakesItsVerdictsOutOfTheTable) {
  TMainLogic logic;
  logic.SetCheckTimeout(2000);
  Merge(logic, "[" + Src("up", server->Url("/ok")) + "," + Src("down", server->Url("/err")) + "]");
  TRunOptions options;
  options.RemoveRepeat = false;
  options.CheckSources = true;
  options.ConfirmDead = false;
  logic.ExecuteRun(options);
  logic.RunEnded();
  const auto verdicts = [&] { return ToUtf8(logic.CellText(0, vcVerdict) + u"|" + logic.CellText(1, vcVerdict)); };
  EXPECT_EQ(verdicts(), "有效|失效");
  ASSERT_TRUE(logic.Undo());
  EXPECT_EQ(verdicts(), "|");
  EXPECT_EQ(logic.CellText(1, vcGroup), u"");
  ASSERT_TRUE(logic.Redo());
  EXPECT_EQ(verdicts(), "有效|失效");

  TLastChecks checks;
  TCheckOutcome outcome;
  outcome.Verdict = cvAlive;
  checks.Record(&logic, outcome);
  checks.MarkAllEarlier();
  EXPECT_TRUE(checks.Of(&logic)->Earlier);
  checks.Record(&logic, outcome);
  EXPECT_FALSE(checks.Of(&logic)->Earlier);
}

TEST(LogicApi, RunWithoutStagesStartsNothing) {
  TMainLogic logic;
  TRunOptions options;
  options.RemoveRepeat = false;
  options.CheckSources = false;
  logic.ExecuteRun(options);
  EXPECT_EQ(logic.RunState(), rsIdle);
  EXPECT_FALSE(logic.HasCheckReport());
}

}  // namespace
