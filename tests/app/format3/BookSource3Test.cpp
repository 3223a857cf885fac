// The current source format beside the flat one: telling them apart, rule
// objects in either stored form, the header list, and files that come back
// from an export as they went in.
#include <gtest/gtest.h>

#include <fstream>

#include "AppTestUtil.h"
#include "app/format3/uBookSource3.h"
#include "app/session/uMainLogic.h"
#include "json/KivJson.h"

namespace {

std::unique_ptr<JSONObject> Parse(const std::string& AJson) {
  // The programs' settings: names without case, texts written back with a blank after each colon.
  JsonCaseSensitive = false;
  JsonNameAfterSpace = true;
  auto o = std::make_unique<JSONObject>();
  o->Parse(FromUtf8(AJson), false);
  return o;
}

// The trailing slash lets a bare file name be appended directly.
const std::string kRealData = std::string(TANVORK_TEST_DATA) + "/real/";

TEST(BookSource3, FormatsAreToldApart) {
  // Flat names such as ruleSearchUrl, ruleBookContent, httpUserAgent, enable or serialNumber mark
  // format 2. searchUrl, a ruleSearch or ruleToc value, enabled, header, customOrder or
  // bookUrlPattern mark format 3. Members of both kinds give mixed, and a record with neither is
  // bare.
  const std::pair<const char*, TSourceFormat> cases[] = {
      {R"({"bookSourceUrl":"a","bookSourceName":"n","bookSourceGroup":"g"})", sfBare},
      {R"({"bookSourceUrl":"a","ruleSearchUrl":"/s?k=searchKey"})", sfFormat2},
      {R"({"bookSourceUrl":"a","ruleBookContent":"id.c@text"})", sfFormat2},
      {R"({"bookSourceUrl":"a","httpUserAgent":"x"})", sfFormat2},
      {R"({"bookSourceUrl":"a","enable":true})", sfFormat2},
      {R"({"bookSourceUrl":"a","serialNumber":3})", sfFormat2},
      {R"({"bookSourceUrl":"a","searchUrl":"/s?k={{key}}"})", sfFormat3},
      {R"({"bookSourceUrl":"a","ruleSearch":{"bookList":"li"}})", sfFormat3},
      {R"({"bookSourceUrl":"a","ruleToc":"{\"chapterList\":\"li\"}"})", sfFormat3},
      {R"({"bookSourceUrl":"a","enabled":false})", sfFormat3},
      {R"({"bookSourceUrl":"a","header":"{}"})", sfFormat3},
      {R"({"bookSourceUrl":"a","customOrder":1,"bookUrlPattern":"x"})", sfFormat3},
      {R"({"bookSourceUrl":"a","searchUrl":"/s","ruleSearchUrl":"/s"})", sfMixed},
      {R"({"bookSourceUrl":"a","enabled":true,"enable":true})", sfMixed},
      // A member that only starts with "rule" is no flat rule.
      {R"({"bookSourceUrl":"a","rules":"x","ruler":"y"})", sfBare},
  };
  for (const auto& [json, format] : cases) EXPECT_EQ(SourceFormatOf(Parse(json).get()), format) << json;
  // The mixed format is shown by the two numbers joined with a plus.
  EXPECT_EQ(SourceFormatName(sfMixed), std::u16string(u"2+3"));
}

TEST(BookSource3, RealFilesAreTheFormatTheySay) {
  // Each real file is paired with the format every record must show and its record count. A failed
  // ASSERT on the count ends the whole test, so the second file then goes unchecked.
  for (const auto& [file, format, count] : {std::tuple{"choue_bookSource_3.0.json", sfFormat3, 87},
                                             std::tuple{"cwl666_freebook3_data.json", sfFormat2, 78}}) {
    TMainLogic logic;
    logic.AddSrcFile(FromUtf8(kRealData + file));
    JSONArray& data = logic.Sources().Data();
    ASSERT_EQ(data.Count(), count) << file;
    for (int i = 0; i < data.Count(); ++i) EXPECT_EQ(SourceFormatOf(data.GetJsonObject(i)), format) << file << " " << i;
  }
}

// A rule reads the same whether stored as an object or as a string holding
// one, and a write keeps the form it had.
TEST(BookSource3, RuleObjectsInEitherForm) {
  // The rules cover five cases: a real object, a string holding an object, a string that is no
  // object, null, and an absent rule (ruleExplore).
  auto o = Parse(R"({"bookSourceUrl":"a","ruleSearch":{"bookList":"li","name":"a@text"},)"
                 R"("ruleToc":"{\"chapterList\":\"ul li\"}","ruleContent":"not an object","ruleBookInfo":null})");
  TBookSource3 s(o.get());
  EXPECT_EQ(s.RuleMember(u"ruleSearch", u"name"), u"a@text");
  EXPECT_EQ(s.RuleMember(u"RULETOC", u"chapterList"), u"ul li");  // names match without case
  // A string that does not parse as an object, a null and an absent rule all read as empty rather
  // than failing.
  EXPECT_EQ(s.RuleMember(u"ruleContent", u"content"), u"");
  EXPECT_EQ(s.RuleMember(u"ruleBookInfo", u"name"), u"");
  EXPECT_EQ(s.RuleMember(u"ruleExplore", u"name"), u"");
  EXPECT_FALSE(s.RuleStoredAsText(u"ruleSearch"));
  EXPECT_TRUE(s.RuleStoredAsText(u"ruleToc"));

  // These calls add to an object and add inside the string form. They also create an absent rule,
  // and an empty value removes bookList.
  s.SetRuleMember(u"ruleSearch", u"author", u"b@text");
  s.SetRuleMember(u"ruleToc", u"chapterName", u"a@text");
  s.SetRuleMember(u"ruleExplore", u"bookList", u"div");
  s.SetRuleMember(u"ruleSearch", u"bookList", u"");
  // The expected text shows that members keep their order and new ones go last. ruleToc is still a
  // quoted string and ruleExplore is created as a real object. ruleContent and ruleBookInfo are
  // left untouched.
  EXPECT_EQ(o->ToString(0, false),
            u"{\"bookSourceUrl\": \"a\",\"ruleSearch\": {\"name\": \"a@text\",\"author\": \"b@text\"},"
            u"\"ruleToc\": \"{\\\"chapterList\\\": \\\"ul li\\\",\\\"chapterName\\\": \\\"a@text\\\"}\","
            u"\"ruleContent\": \"not an object\",\"ruleBookInfo\": null,\"ruleExplore\": {\"bookList\": \"div\"}}");
  // Removing from an absent rule makes none.
  s.SetRuleMember(u"ruleReview", u"reviewUrl", u"");
  EXPECT_FALSE(s.Has(u"ruleReview"));
}

TEST(BookSource3, HeaderListFromObjectOrText) {
  struct TCase {
    const char* Json;
    THeaderList Headers;
    bool Script;
  };
  // Headers come from an object, from JSON text, or from text using single quotes. A proxy entry
  // is dropped whatever its case. Text starting with @js: after a blank, or wrapped in <JS>, gives
  // no headers but sets the script flag. Broken, empty or absent headers give an empty list with
  // no flag.
  const TCase cases[] = {
      {R"({"header":{"User-Agent":"UA","Referer":"https://r/","proxy":"socks5://x"}})",
       {{u"User-Agent", u"UA"}, {u"Referer", u"https://r/"}}, false},
      {R"({"header":"{\"User-Agent\":\"UA\",\"PROXY\":\"http://p\"}"})", {{u"User-Agent", u"UA"}}, false},
      {R"({"header":"{'User-Agent':'UA'}"})", {{u"User-Agent", u"UA"}}, false},
      {R"j({"header":" @js:java.getHeaders()"})j", {}, true},
      {R"({"header":"<JS>x</JS>"})", {}, true},
      {R"({"header":"not json"})", {}, false},
      {R"({"header":"{broken"})", {}, false},
      {R"({"header":""})", {}, false},
      {R"({"bookSourceUrl":"a"})", {}, false},
  };
  for (const TCase& c : cases) {
    // The flag starts opposite to the expected value, so the check proves Headers writes it in
    // every case.
    bool script = !c.Script;
    auto o = Parse(c.Json);
    EXPECT_EQ(TBookSource3(o.get()).Headers(&script), c.Headers) << c.Json;
    EXPECT_EQ(script, c.Script) << c.Json;
  }
}

TEST(BookSource3, ExploreTextAndCheckKeyword) {
  auto text = Parse(R"({"exploreUrl":"a::/x&&b::/y","ruleSearch":{"checkKeyWord":" 斗罗 "}})");
  // Explore text is returned exactly as stored.
  EXPECT_EQ(TBookSource3(text.get()).ExploreUrlText(), u"a::/x&&b::/y");
  // The check keyword comes back trimmed.
  EXPECT_EQ(TBookSource3(text.get()).CheckKeyWord(), u"斗罗");
  auto array = Parse(R"({"exploreUrl":[{"title":"t","url":"/x"}],"ruleSearch":"{\"checkKeyWord\":\"  \"}"})");
  // An array is written back out as text with the writer's spacing.
  EXPECT_EQ(TBookSource3(array.get()).ExploreUrlText(), u"[{\"title\": \"t\",\"url\": \"/x\"}]");
  // A keyword that is blank after trimming falls back to the fixed default.
  EXPECT_EQ(TBookSource3(array.get()).CheckKeyWord(), u"我的");
}

// A format-3 file loads and exports as the writer writes it: nothing the
// record reads changes a byte.
TEST(BookSource3, RealFormat3FileRoundTripsUnchanged) {
  TempDir dir;
  JSONArray plain;
  plain.LoadFromFile(FromUtf8(kRealData + "choue_bookSource_3.0.json"));
  // This is set here rather than left to an earlier Parse call, because the reference file must
  // not depend on test order.
  JsonNameAfterSpace = true;
  // The reference is the same file loaded and saved plainly with four-space indent in UTF-8.
  plain.SaveToFile(dir.Name("plain.json"), 4, teUTF8, false);
  TMainLogic logic;
  logic.AddSrcFile(FromUtf8(kRealData + "choue_bookSource_3.0.json"));
  JSONArray& data = logic.Sources().Data();
  // Every rule member, the headers and the explore text are read on each record. Any read that
  // rewrote a stored form, such as turning a string rule into an object, would change the export.
  for (int i = 0; i < data.Count(); ++i) {
    TBookSource3 s(data.GetJsonObject(i));
    for (const TRuleObject& rule : RuleObjects())
      for (const char16_t* member : rule.Members) (void)s.RuleMember(rule.Name, member);
    (void)s.Headers();
    (void)s.ExploreUrlText();
  }
  logic.ExportTo(dir.Name("export.json"));
  EXPECT_EQ(dir.Read("export.json"), dir.Read("plain.json"));
}

}  // namespace
