// The desktop presenter over a session: rows, filter, editor and commands
// as a window sees them (through a fake window).
#include <gtest/gtest.h>

#include "AppTestUtil.h"
#include "FakeMainWindow.h"
#include "app/sources/uBookSourceBean.h"
#include "json/KivJson.h"

namespace {

// SetUp links the presenter and the fake window both ways. It then reports a change to the source
// list, so the window starts with the placeholder and the counts of an empty list. TearDown
// destroys the presenter while the window and the temporary folder still exist.
class MainLogicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logic = std::make_unique<TMainLogic>(win);
    win.Logic = logic.get();
    logic->NotifyListChange(lcSourcesChanged);
  }
  void TearDown() override {
    logic.reset();
  }
  std::vector<String> Rows() {
    std::vector<String> r;
    for (int i = 0; i < logic->RowCount(); ++i) r.push_back(logic->RowText(i));
    return r;
  }
  // Each call writes a new numbered file (f1.json, f2.json and so on), so a second call never
  // overwrites the first before it is merged.
  String Add(const std::string& AJson) {
    String name = dir.Write("f" + std::to_string(++files) + ".json", AJson);
    logic->AddSrcFile(name);
    return name;
  }
  FakeMainWindow win;
  std::unique_ptr<TMainLogic> logic;
  TempDir dir;
  int files = 0;
};

// Merging an empty array leaves both counts at zero.
TEST_F(MainLogicTest, EmptyListShowsPlaceholderAndCounts) {
  EXPECT_TRUE(win.Placeholder);
  EXPECT_EQ(win.Rows, 0);
  EXPECT_EQ(win.Status[0], u"书源总数：0个, 当前: 0个");
  Add("[]");
  EXPECT_EQ(win.Status[0], u"书源总数：0个, 当前: 0个");
}

// The placeholder tells an empty collection (drop files here) from a filter
// that hides every source.
TEST_F(MainLogicTest, PlaceholderSaysWhyTheListIsEmpty) {
  const String dropHint = u"鼠标拖入书源文件到此处", noMatch = u"没有符合筛选条件的书源";
  EXPECT_EQ(win.PlaceholderText, dropHint);
  Add("[" + Src("A", "http://a", "G") + "]");
  win.FilterText = u"zzz";
  logic->FilterChanged();
  EXPECT_TRUE(win.Placeholder);
  EXPECT_EQ(win.PlaceholderText, noMatch);
  win.FilterText = u"";
  logic->FilterChanged();
  EXPECT_FALSE(win.Placeholder);
  // Emptied while a filter is typed: nothing is there to match.
  win.FilterText = u"G";
  logic->FilterChanged();
  // Clearing with filter "G" still typed shows the drop hint, not the no-match text, because the
  // collection is empty.
  logic->ClearSources();
  EXPECT_TRUE(win.Placeholder);
  EXPECT_EQ(win.PlaceholderText, dropHint);
}

TEST_F(MainLogicTest, MergesOnlyObjectsWithAnAddress) {
  // Only A and B become rows. The string, C with its empty address, D with no address, the nested
  // array and the number are all left out. Each row reads as 【group】name.
  Add("[" + Src("A", "http://a") + ",\"text\"," + Src("B", "http://b", "G1") + "," + Src("C", "") +
      ",{\"bookSourceName\":\"D\"},[1],42]");
  EXPECT_EQ(Rows(), (std::vector<String>{u"【】A", u"【G1】B"}));
  EXPECT_FALSE(win.Placeholder);
  EXPECT_EQ(win.Status[0], u"书源总数：2个, 当前: 2个");
}

TEST_F(MainLogicTest, LoadingTwiceDoublesSourcesButNotGroups) {
  // Two loads of the same file give four sources. The groups "X;Y" and "Y" are split at ';' and
  // each name is listed once.
  std::string file = "[" + Src("A", "http://a", "X;Y") + "," + Src("B", "http://b", "Y") + "]";
  Add(file);
  Add(file);
  EXPECT_EQ(win.Status[0], u"书源总数：4个, 当前: 4个");
  std::set<String> groups(win.GroupItems.begin(), win.GroupItems.end());
  EXPECT_EQ(groups, (std::set<String>{u"X", u"Y"}));
  EXPECT_EQ(win.GroupItems.size(), 2u);
}

TEST_F(MainLogicTest, GroupListFollowsTheHashOrder) {
  Add("[" + Src("A", "http://a", "abc") + "," + Src("B", "http://b", "a") + "]");
  // "a" falls in bucket 97, "abc" in 461 of the 997-bucket index.
  EXPECT_EQ(win.GroupItems, (std::vector<String>{u"a", u"abc"}));
}

TEST_F(MainLogicTest, FilterMatchesGroupOrNameIgnoringAsciiCase) {
  Add("[" + Src("S1", "http://1", "VIP书源") + "," + Src("vip精选", "http://2", "G") + "," +
      Src("S3", "http://3", "失效") + "," + Src("S4", "http://4", "ＶＩＰ") + "]");
  // Only ASCII letters match regardless of case, so "vip" finds "VIP书源" and "vip精选" but not the
  // full-width "ＶＩＰ". The placeholder shows exactly when no row is left.
  struct Case {
    const char16_t* filter;
    std::vector<String> rows;
  } cases[] = {
      {u"vip", {u"【VIP书源】S1", u"【G】vip精选"}},
      {u"VIP", {u"【VIP书源】S1", u"【G】vip精选"}},
      {u"失效", {u"【失效】S3"}},
      {u"ｖｉｐ", {}},  // full-width letters keep their case
      {u"", {u"【VIP书源】S1", u"【G】vip精选", u"【失效】S3", u"【ＶＩＰ】S4"}},
  };
  for (auto& c : cases) {
    win.FilterText = c.filter;
    logic->FilterChanged();
    EXPECT_EQ(Rows(), c.rows) << ToUtf8(c.filter);
    EXPECT_EQ(win.Placeholder, c.rows.empty());
  }
}

// A filter change unbinds the editor: it is emptied, no source is current and nothing is marked
// unsaved.
TEST_F(MainLogicTest, FilterChangeResetsTheEditor) {
  Add("[" + Src("A", "http://a") + "]");
  win.CurrentRow = 0;
  logic->LoadIntoEditor();
  EXPECT_NE(win.Editor, u"");
  win.FilterText = u"zzz";
  logic->FilterChanged();
  EXPECT_EQ(win.Editor, u"");
  EXPECT_EQ(logic->CurIndex(), -1);
  EXPECT_FALSE(logic->IsChange());
}

// The comparison is ordinal, so 'A' (65) < 'a' (97) < 'b' and names sort as "Abc", "abc", "b".
// Groups sort as "A" < "A; B" < "B".
TEST_F(MainLogicTest, SortsAreOrdinalAndTiesKeepTheSortOrder) {
  Add("[" + Src("abc", "http://1", "B") + "," + Src("Abc", "http://2", "A; B") + "," + Src("b", "http://3", "A") +
      "]");
  logic->SortByName();
  EXPECT_EQ(Rows(), (std::vector<String>{u"【A; B】Abc", u"【B】abc", u"【A】b"}));
  logic->SortByGroup();
  EXPECT_EQ(Rows(), (std::vector<String>{u"【A】b", u"【A; B】Abc", u"【B】abc"}));
}

// The filter "k" shows both identical "Same" objects as rows 0 and 1. Removing row 1 removes the
// third object in the collection, chosen by identity rather than by content, so the first copy
// stays and one object is handed to the window as leaving.
TEST_F(MainLogicTest, RemoveSelectedRemovesVisibleSourcesByIdentity) {
  std::string same = Src("Same", "http://s", "K");
  Add("[" + same + "," + Src("Other", "http://o", "Z") + "," + same + "]");
  win.FilterText = u"k";
  logic->FilterChanged();
  ASSERT_EQ(Rows().size(), 2u);
  win.Selected = {1};  // the second copy only
  logic->RemoveSelected();
  win.FilterText = u"";
  logic->FilterChanged();
  EXPECT_EQ(Rows(), (std::vector<String>{u"【K】Same", u"【Z】Other"}));
  EXPECT_EQ(win.Leaving.size(), 1u);
  // The filter offers the groups the collection has now: Z leaves with its last source.
  EXPECT_NE(std::find(win.GroupItems.begin(), win.GroupItems.end(), u"Z"), win.GroupItems.end());
  // With the filter cleared, row 1 is now "Other", the only source in group Z.
  win.Selected = {1};
  logic->RemoveSelected();
  EXPECT_EQ(std::find(win.GroupItems.begin(), win.GroupItems.end(), u"Z"), win.GroupItems.end());
  EXPECT_NE(std::find(win.GroupItems.begin(), win.GroupItems.end(), u"K"), win.GroupItems.end());
}

// Opening a file replaces the collection, while adding a file merges into it, so only C remains.
TEST_F(MainLogicTest, ClearAndOpen) {
  Add("[" + Src("A", "http://a") + "]");
  logic->ClearSources();
  EXPECT_EQ(win.Status[0], u"书源总数：0个, 当前: 0个");
  Add("[" + Src("A", "http://a") + "," + Src("B", "http://b") + "]");
  String second = dir.Write("second.json", "[" + Src("C", "http://c") + "]");
  logic->OpenSrcFile(second);
  EXPECT_EQ(Rows(), (std::vector<String>{u"【】C"}));
}

TEST_F(MainLogicTest, FailedOpenKeepsTheCollection) {
  Add("[" + Src("A", "http://a") + "]");
  String bad = dir.Write("bad.json", "[{\"a\" 1}]");
  win.OpenFiles = {bad};
  logic->OpenFileCommand();
  ASSERT_EQ(win.Errors.size(), 1u);
  EXPECT_NE(win.Errors[0].find(u"第1行"), String::npos) << ToUtf8(win.Errors[0]);
  EXPECT_EQ(Rows(), (std::vector<String>{u"【】A"}));
  win.OpenFiles = {dir.Name("missing.json")};
  logic->OpenFileCommand();
  EXPECT_EQ(win.Errors.size(), 2u);
  EXPECT_EQ(Rows(), (std::vector<String>{u"【】A"}));
}

// A single object with an address is merged as one source. An object without one raises an error;
// the second call is there to read its message.
TEST_F(MainLogicTest, SingleSourceFileIsMergedAndAnObjectWithoutAddressIsReported) {
  Add(Src("Single", "http://one"));
  EXPECT_EQ(Rows(), (std::vector<String>{u"【】Single"}));
  String none = dir.Write("none.json", "{\"bookSourceName\":\"x\"}");
  EXPECT_THROW(logic->AddSrcFile(none), Exception);
  try {
    logic->AddSrcFile(none);
  } catch (const Exception& E) {
    EXPECT_NE(E.Message().find(u"文件中没有书源"), String::npos);
  }
  EXPECT_EQ(Rows().size(), 1u);
}

// "a" is merged and "b" fails, so "c" is never read and only one error is shown.
TEST_F(MainLogicTest, DroppedFilesStopAtTheFirstFailure) {
  String a = dir.Write("a.json", "[" + Src("A", "http://a") + "]");
  String b = dir.Write("b.json", "[{\"x\" 1}]");
  String c = dir.Write("c.json", "[" + Src("C", "http://c") + "]");
  logic->AddFiles({a, b, c});
  EXPECT_EQ(Rows(), (std::vector<String>{u"【】A"}));
  EXPECT_EQ(win.Errors.size(), 1u);
}

// The editor is bound to source B itself, not to row 0. After the sort the save still reaches B,
// now at row 1, and the current index moves with it.
TEST_F(MainLogicTest, SaveEditWritesIntoTheBoundSourceOnly) {
  Add("[" + Src("B", "http://b") + "," + Src("A", "http://a") + "]");
  win.CurrentRow = 0;
  logic->LoadIntoEditor();  // editor shows B
  EXPECT_FALSE(logic->IsChange());
  logic->SortByName();      // A moves to row 0, B to row 1
  win.Editor = u"{\"bookSourceName\":\"B2\",\"bookSourceUrl\":\"http://b\"}";
  logic->EditorChanged();
  logic->SaveEdit();
  EXPECT_EQ(Rows(), (std::vector<String>{u"【】A", u"【】B2"}));
  EXPECT_EQ(logic->CurIndex(), 1);
}

// After the edited source is removed, saving writes nothing. Clearing a modified list asks whether
// to export first, and the answer No lets the clear go ahead.
TEST_F(MainLogicTest, RemovingTheEditedSourceUnbindsTheEditor) {
  Add("[" + Src("A", "http://a") + "," + Src("B", "http://b") + "]");
  win.CurrentRow = 0;
  logic->LoadIntoEditor();
  win.Selected = {0};
  logic->RemoveSelected();
  win.Editor = u"{\"bookSourceName\":\"X\",\"bookSourceUrl\":\"http://x\"}";
  logic->EditorChanged();
  logic->SaveEdit();  // nothing is bound: B must stay B
  EXPECT_EQ(Rows(), (std::vector<String>{u"【】B"}));
  win.SaveAnswers = {TSaveAnswer::No};  // do not export the changed list first
  logic->ClearSources();
  EXPECT_EQ(win.Questions, std::vector<String>{u"书源列表已修改，是否先导出？"});
  Add("[" + Src("C", "http://c") + "]");
  logic->SaveEdit();
  EXPECT_EQ(Rows(), (std::vector<String>{u"【】C"}));
}

// A text without an address raises an error. The row is restored, the text stays in the editor and
// the edit remains unsaved.
TEST_F(MainLogicTest, SaveEditWithoutAddressKeepsTheEditAndSaysWhy) {
  Add("[" + Src("A", "http://a") + "]");
  win.CurrentRow = 0;
  logic->LoadIntoEditor();
  win.Editor = u"{\"bookSourceName\":\"NoUrl\"}";
  logic->EditorChanged();
  EXPECT_THROW(logic->SaveEdit(), Exception);
  EXPECT_EQ(Rows(), (std::vector<String>{u"【】A"}));  // restored
  EXPECT_TRUE(logic->IsChange());                      // and still unsaved
  EXPECT_EQ(win.Editor, u"{\"bookSourceName\":\"NoUrl\"}");
}

// A yes answer is ready, but a text that cannot be parsed at all is never offered for saving.
TEST_F(MainLogicTest, SaveEditWithBrokenJsonRestoresTheSource) {
  Add("[" + Src("A", "http://a", "G") + "]");
  win.CurrentRow = 0;
  logic->LoadIntoEditor();
  win.Editor = u"{\"bookSourceName\":\"X\",";
  logic->EditorChanged();
  win.YesNoAnswers = {true};  // save the text that is no standard JSON anyway
  EXPECT_THROW(logic->SaveEdit(), Exception);
  EXPECT_EQ(Rows(), (std::vector<String>{u"【G】A"}));
  EXPECT_TRUE(logic->IsChange());
  // A text that cannot be saved is not offered for saving: no question, the
  // error names where the text breaks.
  EXPECT_TRUE(win.Questions.empty());
}

// The question "save anyway?" is asked only where yes does save.
TEST_F(MainLogicTest, SaveAnywayIsAskedOnlyWhenTheTextCanBeSaved) {
  // Each case loads row 0 into the editor again. A missing closing brace is refused without a
  // question. A missing comma or a trailing comma is accepted by the lenient reader, so the
  // question is asked and yes saves it. The saved row loses its group "G" because the new text has
  // none.
  Add("[" + Src("A", "http://a", "G") + "]");
  win.CurrentRow = 0;
  struct TCase {
    const char16_t* Text;
    bool Asked, Saved;
  } cases[] = {
      {u"{\"bookSourceName\":\"X\",\"bookSourceUrl\":\"http://a\"", false, false},  // the brace deleted
      {u"{\"bookSourceName\":\"X\" \"bookSourceUrl\":\"http://a\"}", true, true},  // the lenient reader's guess
      {u"{\"bookSourceName\":\"X\",\"bookSourceUrl\":\"http://a\",}", true, true},  // a trailing comma
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(ToUtf8(c.Text));
    logic->LoadIntoEditor();
    win.Questions.clear();
    win.Editor = c.Text;
    logic->EditorChanged();
    win.YesNoAnswers = {true};
    bool threw = false;
    try {
      logic->SaveEdit();
    } catch (const Exception& E) {
      threw = true;
      if (!c.Asked) {
        EXPECT_NE(E.Message().find(u"第1行"), String::npos) << ToUtf8(E.Message());
      }
    }
    EXPECT_EQ(!win.Questions.empty(), c.Asked);
    EXPECT_EQ(threw, !c.Saved);
    EXPECT_EQ(Rows(), (std::vector<String>{c.Saved ? u"【】X" : u"【G】A"}));
  }
}

// The one-character text leaves the source unchanged, and no error is raised.
TEST_F(MainLogicTest, ShortEditorTextLeavesTheSourceAlone) {
  Add("[" + Src("A", "http://a") + "]");
  win.CurrentRow = 0;
  logic->LoadIntoEditor();
  win.Editor = u"x";
  logic->EditorChanged();
  logic->SaveEdit();
  EXPECT_EQ(Rows(), (std::vector<String>{u"【】A"}));
}

// Cancel keeps the editor on row 0 and moves the highlight back there. Yes saves "A2" first and
// then loads B, leaving nothing unsaved.
TEST_F(MainLogicTest, CheckSaveStateAnswers) {
  Add("[" + Src("A", "http://a") + "," + Src("B", "http://b") + "]");
  win.CurrentRow = 0;
  logic->LoadIntoEditor();
  win.Editor = u"{\"bookSourceName\":\"A2\",\"bookSourceUrl\":\"http://a\"}";
  logic->EditorChanged();

  win.CurrentRow = 1;
  win.SaveAnswers = {TSaveAnswer::Cancel};
  logic->LoadIntoEditor();  // abandoned
  EXPECT_EQ(logic->CurIndex(), 0);
  EXPECT_EQ(win.CurrentRow, 0);  // the highlight is back on the editor's row

  win.CurrentRow = 1;
  win.SaveAnswers = {TSaveAnswer::Yes};
  logic->LoadIntoEditor();
  EXPECT_EQ(Rows()[0], u"【】A2");
  EXPECT_EQ(logic->CurIndex(), 1);
  EXPECT_NE(win.Editor.find(u"\"B\""), String::npos);
  EXPECT_FALSE(logic->IsChange());
}

// The editor uses CRLF line ends and four-space indents, and it shows CJK text as it is rather
// than escaped.
TEST_F(MainLogicTest, EditorTextIsIndentedAndNotEscaped) {
  Add("[{\"bookSourceName\":\"书\",\"bookSourceUrl\":\"http://a\"}]");
  win.CurrentRow = 0;
  logic->LoadIntoEditor();
  EXPECT_EQ(win.Editor, u"{\r\n    \"bookSourceName\": \"书\",\r\n    \"bookSourceUrl\": \"http://a\"\r\n}");
}

// The first copy takes the prompted name "Copy". The second call finds no name left, which counts
// as a cancelled prompt, and adds an exact copy as a separate object whose text, nested array
// included, is the same.
TEST_F(MainLogicTest, CopyAndAdd) {
  Add("[" + Src("A", "http://a", "G", "\"x\":[1,{\"y\":2}]") + "]");
  win.CurrentRow = 0;
  win.Names = {u"Copy"};
  logic->CopyAndAdd();
  EXPECT_EQ(Rows(), (std::vector<String>{u"【G】A", u"【G】Copy"}));
  EXPECT_EQ(win.CurrentRow, 1);  // the new last row is current
  win.CurrentRow = 0;
  logic->CopyAndAdd();  // cancelled prompt: an exact copy
  EXPECT_EQ(Rows().back(), u"【G】A");
  JSONObject* last = logic->SourceOfRow(2);
  EXPECT_EQ(last->ToString(), logic->SourceOfRow(0)->ToString());
  EXPECT_NE(last, logic->SourceOfRow(0));
}

// An object the collection does not hold is appended, even though it has no address. An object it
// already holds only reloads the editor, and the row count stays at 2.
TEST_F(MainLogicTest, EditorDialogResultAddsNewSourcesAndReloadsTheEditor) {
  Add("[" + Src("A", "http://a") + "]");
  auto* fresh = new JSONObject();
  fresh->SetString(u"bookSourceName", u"New");
  logic->EditorDialogResult(fresh);  // taken over, even without an address
  EXPECT_EQ(Rows(), (std::vector<String>{u"【】A", u"【】New"}));
  win.CurrentRow = 0;
  logic->LoadIntoEditor();
  JSONObject* a = logic->SourceOfRow(0);
  a->SetString(u"bookSourceName", u"A2");
  logic->EditorDialogResult(a);
  EXPECT_NE(win.Editor.find(u"A2"), String::npos);
  EXPECT_EQ(Rows().size(), 2u);
}

// The name "out" has ".json" added, while "plain.txt" keeps its extension. Both files get the same
// text.
TEST_F(MainLogicTest, ExportAppendsJsonAndWritesTheFileFormat) {
  Add("[{\"bookSourceName\":\"书\",\"bookSourceUrl\":\"http://a\",\"weight\":5}]");
  logic->ExportTo(dir.Name("out"));
  EXPECT_EQ(dir.Read("out.json"),
            "[\r\n    {\r\n        \"bookSourceName\": \"书\",\r\n        \"bookSourceUrl\": \"http://a\",\r\n"
            "        \"weight\": 5\r\n    }\r\n]");
  logic->ExportTo(dir.Name("plain.txt"));
  EXPECT_EQ(dir.Read("plain.txt"), dir.Read("out.json"));
}

// Found by fuzzing the loader: a group whose text cannot be written (an array
// holding a member without a name) made the list refresh at the end of loading
// raise from a destructor, which ended the program.
TEST_F(MainLogicTest, GroupWhoseTextCannotBeWrittenCountsInNoGroup) {
  // The group of "a" is an array holding a member without a name. Both sources still load, only
  // "G" is offered as a group, and every row can be shown.
  Add("[{\"bookSourceName\":\"a\",\"bookSourceUrl\":\"http://a/\",\"bookSourceGroup\":[{\"k\":1,:{\"z\":1}}]}," +
      Src("b", "http://b/", "G") + "]");
  EXPECT_EQ(logic->Sources().Data().Count(), 2);
  EXPECT_EQ(logic->RowCount(), 2);
  EXPECT_EQ(logic->GroupNames(), std::vector<String>{u"G"});
  logic->NotifyListChange(lcSourcesChanged);
  EXPECT_EQ(logic->RowCount(), 2);
  for (int row = 0; row < 2; ++row) EXPECT_NO_THROW(logic->RowText(row));
}

// Found by fuzzing the loader: the lenient reader takes a member without a
// name whose value is an object, and the writer refuses it. The export must
// report that and leave the earlier export and the folder as they were.
TEST_F(MainLogicTest, ExportTheWriterRefusesLeavesTheOldFileAndNoTemporary) {
  // The first export succeeds; the second is refused and must leave out.json as it was.
  Add("[" + Src("a", "http://a/") + "]");
  logic->ExportTo(dir.Name("out.json"));
  const std::string before = dir.Read("out.json");
  ASSERT_FALSE(before.empty());
  Add("[{\"bookSourceName\":\"b\",\"bookSourceUrl\":\"http://b/\",\"ruleToc\":{\"k\":1,:{\"z\":1}}}]");
  ASSERT_EQ(logic->Sources().Data().Count(), 2);
  EXPECT_THROW(logic->ExportTo(dir.Name("out.json")), Exception);
  EXPECT_EQ(dir.Read("out.json"), before);
  int entries = 0;
  // Any leftover file starting with ".kivjson-" counts 100, so one leftover would make the total
  // far larger than 3.
  for (const auto& e : std::filesystem::directory_iterator(dir.Path()))
    entries += e.path().filename().string().rfind(".kivjson-", 0) == 0 ? 100 : 1;
  EXPECT_EQ(entries, 3) << "the two loaded files and the export, no temporary";
  // RunCommand returns false and shows the writer's error in the window, and new.json is never
  // created.
  EXPECT_FALSE(logic->RunCommand([&] { logic->ExportTo(dir.Name("new.json")); }));
  ASSERT_FALSE(win.Errors.empty());
  EXPECT_NE(win.Errors.back().find(u"名称未赋值"), String::npos) << ToUtf8(win.Errors.back());
  EXPECT_FALSE(std::filesystem::exists(dir.Path() / "new.json"));
}

// The arguments are the text to find, its replacement and whether whole words only are matched.
// "A, A; C" becomes "B; B; C", and the ',' separator is rewritten as "; ". Source 3 has no group
// field and gets none.
TEST_F(MainLogicTest, GroupRenameModes) {
  Add("[" + Src("1", "http://1", "A, A; C") + "," + Src("2", "http://2", "Vip书源") + "," +
      "{\"bookSourceName\":\"3\",\"bookSourceUrl\":\"http://3\"}]");
  TBookSourceItem one(logic->SourceOfRow(0)), two(logic->SourceOfRow(1)), three(logic->SourceOfRow(2));
  logic->ReplaceGroups({u"A", u"B", true});
  EXPECT_EQ(one.bookSourceGroup(), u"B; B; C");
  EXPECT_EQ(two.bookSourceGroup(), u"Vip书源");
  EXPECT_FALSE(logic->SourceOfRow(2)->Contains(u"bookSourceGroup"));
  // The raw replacement matches regardless of case ("Vip" becomes "VIP"), and it gives source 3 an
  // empty group field.
  logic->ReplaceGroups({u"vip", u"VIP", false});
  EXPECT_EQ(two.bookSourceGroup(), u"VIP书源");
  EXPECT_EQ(three.bookSourceGroup(), u"");  // created by the raw replacement
  EXPECT_TRUE(logic->SourceOfRow(2)->Contains(u"bookSourceGroup"));
  // Replacing "B" with nothing drops the empty entries, leaving only "C".
  logic->ReplaceGroups({u"B", u"", true});
  EXPECT_EQ(one.bookSourceGroup(), u"C");
  // A renamed-away name is no longer offered; the names in use are.
  EXPECT_EQ(std::find(win.GroupItems.begin(), win.GroupItems.end(), u"A"), win.GroupItems.end());
  EXPECT_NE(std::find(win.GroupItems.begin(), win.GroupItems.end(), u"C"), win.GroupItems.end());
  EXPECT_NE(std::find(win.GroupItems.begin(), win.GroupItems.end(), u"VIP书源"), win.GroupItems.end());
}

// With no dialog input queued, the dialog counts as cancelled. A blank search text changes
// nothing. The dialog runner trims " a " and " B ", and the raw match then replaces every 'A'
// regardless of case, turning "AA; CA" into "BB; CB".
TEST_F(MainLogicTest, GroupRenameThroughTheDialog) {
  Add("[" + Src("1", "http://1", "AA; CA") + "]");
  TBookSourceItem one(logic->SourceOfRow(0));
  logic->H2Click();  // cancelled
  EXPECT_EQ(one.bookSourceGroup(), u"AA; CA");
  win.ReplaceInputs = {{u"  ", u"x", false}};  // empty find, whole word off: nothing
  logic->H2Click();
  EXPECT_EQ(one.bookSourceGroup(), u"AA; CA");
  win.ReplaceInputs = {{u" a ", u" B ", false}};  // trimmed by the dialog runner
  logic->H2Click();
  EXPECT_EQ(one.bookSourceGroup(), u"BB; CB");
}

}  // namespace
