// The check report in CSV and JSON.
#include <gtest/gtest.h>

#include "FakeMainWindow.h"
#include "app/check/uCheckReport.h"
#include "json/KivJson.h"
#include "support/KivStr.h"

namespace {

// A spreadsheet would run a field starting with = + - @ tab or CR as a
// formula: such fields get an apostrophe and quotes; the JSON report keeps them.
TEST(CheckReport, CsvFieldsThatLookLikeFormulas) {
  // Built only for those settings; the reports do not use it in any other way.
  TMainLogic logic;  // the programs' JSON settings
  struct TCase {
    String Name;
    std::string Field;
  };
  // A leading =, +, -, @, tab or CR gets an apostrophe and the field is quoted, with any quote
  // inside doubled; "a=b" is left as it is since the = is not first, and an empty name stays
  // empty.
  const TCase cases[] = {
      {u"=HYPERLINK(\"http://x\")", "\"'=HYPERLINK(\"\"http://x\"\")\""},
      {u"+1", "\"'+1\""},
      {u"-", "\"'-\""},
      {u"@SUM(A1)", "\"'@SUM(A1)\""},
      {u"\tx", "\"'\tx\""},
      {u"\rx", "\"'\rx\""},
      {u"a=b", "a=b"},
      {u"", ""},
  };
  for (const TCase& c : cases) {
    TCheckOutcome o;
    o.Position = 0;
    o.BookSourceName = c.Name;
    o.BookSourceUrl = u"http://a/";
    const std::string csv = CheckReportCsv({o});
    // Drops the header row by cutting after its first CRLF.
    const std::string line = csv.substr(csv.find("\r\n") + 2);
    // Position 0 is written as 1; a default outcome reads as dead with zero status, time and
    // attempts, false for confirmed, and empty texts.
    EXPECT_EQ(line, "1," + c.Field + ",http://a/,dead,0,,0,,false,,0,,\r\n") << ToUtf8(c.Name);
    // The JSON report keeps the name exactly as given, with no apostrophe.
    std::unique_ptr<JSONBase> json(JSONBase::Parser(FromUtf8(CheckReportJson({o})), true));
    EXPECT_EQ(static_cast<JSONArray*>(json.get())->GetJsonObject(0)->GetString(u"bookSourceName"), c.Name);
  }
}

TEST(CheckReport, CsvAndJsonColumns) {
  TMainLogic logic;  // the programs' JSON settings
  TCheckOutcome alive;
  alive.Position = 0;
  alive.BookSourceName = u"笔趣阁, \"新\"";
  alive.BookSourceUrl = u"http://a/";
  alive.Verdict = cvAlive;
  alive.Status = 200;
  alive.ElapsedMs = 12;
  alive.Reason = crOk;
  alive.Note = u"tls-untrusted";
  alive.Attempts = 1;
  alive.Search = prPass;
  alive.Explore = TProbeResult(prFail, TCheckReason(crHttpStatus, 404));
  TCheckOutcome dead;
  // Written as 5 in both the CSV and the JSON report, as with the other rows.
  dead.Position = 4;
  dead.BookSourceName = u"b";
  dead.BookSourceUrl = u"http://b/";
  // The CRLF inside the text makes the CSV field quoted; JSON escapes it as \r\n.
  dead.FailText = u"书源URL测试出错(x).\r\nx";
  dead.Reason = crTimeout;
  dead.Confirmed = true;
  dead.Attempts = 2;
  dead.ElapsedMs = 3001;
  TCheckOutcome odd;
  odd.Position = 5;
  odd.BookSourceName = u"c";
  // The apostrophe rule applies to the address column as well, as the third row shows.
  odd.BookSourceUrl = u"-";
  odd.Verdict = cvUnverifiable;
  odd.Reason = crNotHttp;
  odd.FailText = u"无效的书源URL.";
  TCheckOutcome wall;
  wall.Position = 6;
  wall.BookSourceName = u"d";
  wall.BookSourceUrl = u"https://d/";
  wall.Verdict = cvBlocked;
  wall.Reason = crBotWall;
  wall.Status = 403;
  wall.Attempts = 1;
  // Earlier columns keep their places; the new ones follow.
  EXPECT_EQ(CheckReportCsv({alive, dead, odd, wall}),
            "position,bookSourceName,bookSourceUrl,verdict,status,failText,elapsedMs,reason,confirmed,note,attempts,"
            "search,explore\r\n"
            "1,\"笔趣阁, \"\"新\"\"\",http://a/,alive,200,,12,ok,false,tls-untrusted,1,pass,fail:http-404\r\n"
            "5,b,http://b/,dead,0,\"书源URL测试出错(x).\r\nx\",3001,timeout,true,,2,,\r\n"
            "6,c,\"'-\",unverifiable,0,无效的书源URL.,0,not-http,false,,0,,\r\n"
            "7,d,https://d/,blocked,403,,0,bot-wall,false,,1,,\r\n");
  // This outcome has no probe results, and its JSON ends at attempts with no search or explore
  // keys.
  EXPECT_EQ(CheckReportJson({dead}),
            "[\r\n    {\r\n        \"position\": 5,\r\n        \"bookSourceName\": \"b\",\r\n"
            "        \"bookSourceUrl\": \"http://b/\",\r\n        \"verdict\": \"dead\",\r\n        \"status\": 0,\r\n"
            "        \"failText\": \"书源URL测试出错(x).\\r\\nx\",\r\n        \"elapsedMs\": 3001,\r\n"
            "        \"reason\": \"timeout\",\r\n        \"confirmed\": true,\r\n        \"note\": \"\",\r\n"
            "        \"attempts\": 2\r\n    }\r\n]");
  // An extension of CSV in any case gives the CSV report; any other name, even one without an
  // extension, gives JSON.
  EXPECT_EQ(CheckReport({dead}, u"r.CSV"), CheckReportCsv({dead}));
  EXPECT_EQ(CheckReport({dead}, u"r.json"), CheckReportJson({dead}));
  EXPECT_EQ(CheckReport({dead}, u"-"), CheckReportJson({dead}));
}

}  // namespace
