// The collection's own verbs, without any window: what every front end and
// the session build on.
#include <gtest/gtest.h>

#include <set>

#include "AppTestUtil.h"
#include "app/sources/uBookSourceBean.h"
#include "app/sources/uSourceCollection.h"
#include "json/KivJson.h"
#include "support/KivStream.h"

namespace {

// Loads AJson into the collection as a file would; returns how many came.
int Load(TSourceCollection& ASources, const std::string& AJson) {
  TMemoryStream in;
  in.Data() = AJson;
  std::unique_ptr<JSONArray> loaded = TSourceCollection::LoadStream(in, u"-");
  return ASources.Merge(*loaded);
}

std::vector<String> Names(const std::vector<JSONObject*>& ASources) {
  std::vector<String> names;
  for (const JSONObject* s : ASources) names.push_back(s->GetString(u"bookSourceName"));
  return names;
}

std::vector<String> NamesOf(TSourceCollection& ASources) { return Names(ASources.Filter(u"")); }

TEST(Collection, MergesOnlyObjectsWithAnAddressAndLeavesTheRest) {
  TSourceCollection sources;
  TMemoryStream in;
  in.Data() = "[" + Src("A", "http://a") + ",\"text\"," + Src("B", "http://b", "G1") + "," + Src("C", "") +
              ",{\"bookSourceName\":\"D\"},[1],42]";
  std::unique_ptr<JSONArray> loaded = TSourceCollection::LoadStream(in, u"-");
  EXPECT_EQ(sources.Merge(*loaded), 2);
  EXPECT_EQ(NamesOf(sources), (std::vector<String>{u"A", u"B"}));
  EXPECT_EQ(loaded->Count(), 5) << "what is no source stays with the caller";
}

TEST(Collection, GroupsAreCountedOnceAndFollowTheHashOrder) {
  TSourceCollection sources;
  const std::string file = "[" + Src("A", "http://a", "abc;Y") + "," + Src("B", "http://b", "a") + "]";
  Load(sources, file);
  Load(sources, file);
  EXPECT_EQ(sources.Count(), 4);
  // "a" falls in bucket 97, "abc" in 461 of the 997-bucket index.
  const std::vector<String> names = sources.GroupNames();
  EXPECT_EQ(std::set<String>(names.begin(), names.end()), (std::set<String>{u"a", u"abc", u"Y"}));
  EXPECT_LT(std::find(names.begin(), names.end(), u"a"), std::find(names.begin(), names.end(), u"abc"));
}

TEST(Collection, FilterMatchesGroupOrNameIgnoringAsciiCase) {
  TSourceCollection sources;
  Load(sources, "[" + Src("S1", "http://1", "VIP书源") + "," + Src("vip精选", "http://2", "G") + "," +
                    Src("S3", "http://3", "失效") + "," + Src("S4", "http://4", "ＶＩＰ") + "]");
  const struct {
    const char16_t* Filter;
    std::vector<String> Names;
  } cases[] = {
      {u"vip", {u"S1", u"vip精选"}},
      {u"VIP", {u"S1", u"vip精选"}},
      {u"失效", {u"S3"}},
      {u"ｖｉｐ", {}},  // full-width letters keep their case
      {u"", {u"S1", u"vip精选", u"S3", u"S4"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Names(sources.Filter(c.Filter)), c.Names) << ToUtf8(c.Filter);
}

TEST(Collection, SortRemoveAndRenameChangeOnlyWhatTheyName) {
  TSourceCollection sources;
  Load(sources, "[" + Src("abc", "http://1", "B") + "," + Src("Abc", "http://2", "A; B") + "," + Src("b", "http://3", "A") +
                    "]");
  sources.Sort(sskName);
  EXPECT_EQ(NamesOf(sources), (std::vector<String>{u"Abc", u"abc", u"b"}));
  sources.Sort(sskGroup);
  EXPECT_EQ(NamesOf(sources), (std::vector<String>{u"b", u"Abc", u"abc"}));
  sources.ReplaceGroups({u"A", u"C", true});
  EXPECT_EQ(TBookSourceItem(sources.Filter(u"abc")[0]).bookSourceGroup(), u"C; B");
  EXPECT_EQ(sources.RemoveWhere([](const JSONObject* S) { return S->GetString(u"bookSourceName") == u"b"; }), 1);
  EXPECT_EQ(NamesOf(sources), (std::vector<String>{u"Abc", u"abc"}));
}

TEST(Collection, ExportWritesTheFileFormatAndAppendsJson) {
  // The writer's settings as every session sets them.
  JsonNameAfterSpace = true;
  TSourceCollection sources;
  TempDir dir;
  Load(sources, "[{\"bookSourceName\":\"书\",\"bookSourceUrl\":\"http://a\",\"weight\":5}]");
  sources.Export(dir.Name("out"));
  EXPECT_EQ(dir.Read("out.json"),
            "[\r\n    {\r\n        \"bookSourceName\": \"书\",\r\n        \"bookSourceUrl\": \"http://a\",\r\n"
            "        \"weight\": 5\r\n    }\r\n]");
  EXPECT_EQ(TSourceCollection::ExportFileName(u"x.txt"), u"x.txt");
}

}  // namespace
