// The form dialog on sources of the current format: its pages, what OK writes
// (only what changed, in the form each member had), the header check, the
// format question of a new source and the test button.
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTabWidget>
#include <QTest>

#include <memory>

#include "HttpTestServers.h"
#include "UiTestSuites.h"
#include "app/format3/uBookSource3.h"
#include "json/KivJson.h"
#include "ui/uFrmEditSource.h"

// Holds the local HTTP server for the whole test case: created in initTestCase and deleted in
// cleanupTestCase.
struct TEditSource3Test::TServers {
  TLocalHttpServer Http;
};

void TEditSource3Test::initTestCase() {
  ClearProxyEnvironment();
  FServers = new TServers;
  auto& s = FServers->Http.Server();
  // /ok answers with plain text; the test button is pointed at it to get a passing probe.
  s.Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  // Routes are registered before Start, so the server answers from its first request.
  FServers->Http.Start();
}

void TEditSource3Test::cleanupTestCase() { delete FServers; }

namespace {

// Writes the whole list through its own export and returns the bytes, so comparing two calls
// catches any change to any source, down to member order and number text.
QByteArray Exported(TForm1& W, const QTemporaryDir& ADir) {
  const QString path = ADir.filePath("probe.json");
  W.Logic().Sources().Export(path.toStdU16String());
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// InputOf maps a member key such as "searchUrl" or "ruleSearch.bookList" to its widget;
// qobject_cast gives null when the widget is another kind, which the QVERIFYs on these pointers
// catch.
QPlainTextEdit* MemoOf(TfrmEditSource* D, const QString& AKey) {
  return qobject_cast<QPlainTextEdit*>(D->InputOf(AKey));
}

QLineEdit* LineOf(TfrmEditSource* D, const QString& AKey) { return qobject_cast<QLineEdit*>(D->InputOf(AKey)); }

// A member's value as JSON text ("" when absent).
String MemberJson(const JSONObject* AObject, StringView AKey) {
  // The value is not serialized alone: the whole object is reparsed and every other member
  // removed, giving text such as {"weight":0} that compares member and value together.
  PJSONValue v = AObject->GetItem(AKey);
  if (!v) return String();
  JSONObject one;
  one.Parse(AObject->ToString(), false);
  // Removing from the end keeps the lower indexes valid while members are deleted.
  for (int i = one.Count() - 1; i >= 0; --i)
    if (one.GetItems(i)->Name() != AKey) one.Remove(i);
  return one.ToString();
}

// Names come out in stored order, so comparing these vectors checks order as well as presence.
std::vector<String> MemberNames(const JSONObject* AObject) {
  std::vector<String> names;
  for (int i = 0; i < AObject->Count(); ++i) names.emplace_back(AObject->GetItems(i)->Name());
  return names;
}

// A rule as an object, whether stored as one or as text holding one.
String RuleObjectJson(const JSONObject* ASource, StringView ARule) {
  // Returns an empty String when the rule is absent.
  PJSONValue v = ASource->GetItem(ARule);
  if (!v) return String();
  JSONObject rule;
  // A rule stored as text is parsed from that text and an object rule is serialized and parsed
  // again, so both forms come out as the same canonical text.
  rule.Parse(v->Type() == jdtString ? v->AsString() : v->GetObject()->ToString(), false);
  return rule.ToString();
}

// Parses and reserializes an expected literal, so spacing in the test's JSON does not matter when
// it is compared with the library's output.
String Canonical(const char* AJson) {
  JSONObject o;
  o.Parse(QString::fromUtf8(AJson).toStdU16String(), false);
  return o.ToString();
}

// One source with a rule in each stored form: an object (ruleSearch), text holding an object
// (ruleToc), null (ruleBookInfo), text that is not an object (ruleExplore), and an object whose
// replaceRegex holds a no-break space and CR LF, plus an array member and a zero weight.
const char kRules[] = R"([{
  "bookSourceName": "规则",
  "bookSourceUrl": "http://r/",
  "ruleSearch": {"bookList": "class.list", "name": "tag.a@text", "author": "tag.b@text"},
  "ruleToc": "{\"chapterList\": \"id.list@li\", \"chapterName\": \"text\"}",
  "ruleBookInfo": null,
  "ruleExplore": "not an object",
  "ruleContent": {"content": "id.c@html", "replaceRegex": "##\u00a0\r\n##x"},
  "custom": [1, {"k": "v"}],
  "weight": 0
}])";

}  // namespace

// ---------------------------------------------------------------- pages and an untouched OK

void TEditSource3Test::untouchedFormWritesNoByte() {
  // A real file of the current format with more than 80 sources is used.
  AddFile(QStringLiteral(TANVORK_TEST_DATA "/real/choue_bookSource_3.0.json"));
  QVERIFY(Rows() > 80);
  // The export taken before any form opens is the reference for the final byte comparison.
  const QByteArray before = Exported(*W, FDir);
  JSONObject* first = W->Logic().SourceOfRow(0);
  TfrmEditSource* D = W->EditSource(first, false);
  QVERIFY(D->Format3());
  // The current format gets tab pages and no flat scroll box.
  QVERIFY(D->PageControl1 && !D->ScrollBox1);
  QVERIFY(D->isVisible());
  // The mixed-format warning stays hidden for a source that holds only current-format members.
  QVERIFY(!D->lblMixed->isVisibleTo(D));
  // The basic page, the addresses and one page per rule object.
  QCOMPARE(D->PageControl1->count(), 2 + int(RuleObjects().size()));
  size_t ruleInputs = 0;
  for (const TRuleObject& rule : RuleObjects()) {
    ruleInputs += rule.Members.size();
    for (const char16_t* member : rule.Members)
      QVERIFY2(MemoOf(D, QString::fromStdU16String(rule.Name) + '.' + QString::fromStdU16String(member)),
               "a memo for every rule member");
  }
  // The count covers the plain inputs and every rule memo, so it changes whenever an input is
  // added to or removed from the pages.
  QCOMPARE(D->Inputs().size(), size_t(13 + 2) + ruleInputs);
  // The values as the source has them.
  const TBookSource3 source(first);
  QCOMPARE(D->findChild<QLineEdit*>("Edit1")->text(), QString::fromStdU16String(source.Text(u"bookSourceName")));
  QCOMPARE(D->findChild<QComboBox*>("ComboBox1")->currentText(),
           QString::fromStdU16String(source.Text(u"bookSourceGroup")));
  QCOMPARE(MemoOf(D, "searchUrl")->toPlainText(), QString::fromStdU16String(source.Text(u"searchUrl")));
  QCOMPARE(MemoOf(D, "header")->toPlainText(), QString::fromStdU16String(source.Text(u"header")));
  QCOMPARE(MemoOf(D, "ruleSearch.bookList")->toPlainText(),
           QString::fromStdU16String(source.RuleMember(u"ruleSearch", u"bookList")));
  QCOMPARE(MemoOf(D, "ruleContent.content")->toPlainText(),
           QString::fromStdU16String(source.RuleMember(u"ruleContent", u"content")));
  QCOMPARE(LineOf(D, "customOrder")->text(), QString::number(first->GetInt64(u"customOrder")));
  QCOMPARE(D->CheckBox1->isChecked(), first->GetBoolean(u"enabled"));
  // The on switch writes `enabled` here; the older format's data below uses `enable`.
  QCOMPARE(D->EnableKey(), QStringLiteral("enabled"));
  // The flat form's serial number has no place here.
  QVERIFY(!D->Edit28->isVisibleTo(D));
  // Button1 is OK; QTRY waits until the dialog has closed and left the editor list.
  QTest::mouseClick(D->Button1, Qt::LeftButton);
  QTRY_VERIFY(W->EditorDialogs().empty());
  QVERIFY(Prompts.Errors().isEmpty());

  // Every other source of the file too.
  for (int row = 1; row < Rows(); ++row) {
    D = W->EditSource(W->Logic().SourceOfRow(row), false);
    QVERIFY(D->Format3());
    QTest::mouseClick(D->Button1, Qt::LeftButton);
  }
  QTRY_VERIFY(W->EditorDialogs().empty());
  QVERIFY(Prompts.Errors().isEmpty());
  // Opening and confirming every form must leave the export byte for byte the same.
  QCOMPARE(Exported(*W, FDir), before);
}

// ---------------------------------------------------------------- rule members

void TEditSource3Test::ruleMemberKeepsTheRulesForm_data() {
  // The rows clear, change and add members, in both rule forms and for absent or null rules.
  QTest::addColumn<QString>("key");
  QTest::addColumn<QString>("typed");  // replaces the text; "+x" types x at the end
  QTest::addColumn<QString>("rule");
  QTest::addColumn<QString>("expected");
  QTest::addColumn<bool>("asText");
  QTest::newRow("object, member changed")
      << "ruleSearch.name" << "tag.h@text" << "ruleSearch"
      << R"({"bookList": "class.list", "name": "tag.h@text", "author": "tag.b@text"})" << false;
  // Clearing a member removes it from the rule instead of writing an empty string.
  QTest::newRow("object, member cleared") << "ruleSearch.author" << "" << "ruleSearch"
                                          << R"({"bookList": "class.list", "name": "tag.a@text"})" << false;
  QTest::newRow("object, member added")
      << "ruleSearch.kind" << "tag.k@text" << "ruleSearch"
      << R"({"bookList": "class.list", "name": "tag.a@text", "author": "tag.b@text", "kind": "tag.k@text"})" << false;
  // The rule stored as text stays text, now holding the changed object.
  QTest::newRow("text, member changed") << "ruleToc.chapterName" << "a@text" << "ruleToc"
                                        << R"({"chapterList": "id.list@li", "chapterName": "a@text"})" << true;
  QTest::newRow("text, member added")
      << "ruleToc.chapterUrl" << "a@href" << "ruleToc"
      << R"({"chapterList": "id.list@li", "chapterName": "text", "chapterUrl": "a@href"})" << true;
  QTest::newRow("absent rule becomes an object") << "ruleReview.reviewUrl" << "/r" << "ruleReview"
                                                 << R"({"reviewUrl": "/r"})" << false;
  // A null rule is replaced by an object in the same position.
  QTest::newRow("null rule becomes an object in its place") << "ruleBookInfo.name" << "h1@text" << "ruleBookInfo"
                                                            << R"({"name": "h1@text"})" << false;
  // Typing at the end must keep the stored no-break space and CR LF; the C++ escape puts a real
  // no-break space in the expected text, while \\r\\n are JSON escapes.
  QTest::newRow("line ends and no-break spaces kept")
      << "ruleContent.replaceRegex" << "+y" << "ruleContent"
      << "{\"content\": \"id.c@html\", \"replaceRegex\": \"##\u00a0\\r\\n##xy\"}" << false;
}

void TEditSource3Test::ruleMemberKeepsTheRulesForm() {
  QFETCH(QString, key);
  QFETCH(QString, typed);
  QFETCH(QString, rule);
  QFETCH(QString, expected);
  QFETCH(bool, asText);
  AddFile(Fixture("rules.json", kRules));
  JSONObject* source = W->Logic().SourceOfRow(0);
  // A deep copy of the source before editing, for comparing every member afterwards.
  const std::unique_ptr<JSONObject> before(JSONObject::ParseObject(source->ToString(), true));
  TfrmEditSource* D = W->EditSource(source, false);
  QVERIFY(D->Format3());
  // The rule stored as text is read as the object it holds.
  QCOMPARE(MemoOf(D, "ruleToc.chapterList")->toPlainText(), QStringLiteral("id.list@li"));
  // A rule the form cannot read is shown as such and cannot be typed into.
  QVERIFY(!D->findChild<QLabel*>("Note_ruleExplore")->isHidden());
  QVERIFY(!MemoOf(D, "ruleExplore.name")->isEnabled());
  // A readable rule object shows no note.
  QVERIFY(D->findChild<QLabel*>("Note_ruleSearch")->isHidden());

  QPlainTextEdit* memo = MemoOf(D, key);
  QVERIFY(memo && memo->isEnabled());
  // A leading "+" types the rest at the end with key clicks, so the stored text has to survive the
  // memo unchanged; otherwise the memo's text is replaced outright.
  if (typed.startsWith('+')) {
    memo->setFocus();
    memo->moveCursor(QTextCursor::End);
    QTest::keyClicks(memo, typed.mid(1));
  } else {
    memo->setPlainText(typed);
  }
  QTest::mouseClick(D->Button1, Qt::LeftButton);
  QVERIFY(Prompts.Errors().isEmpty());
  const String ruleKey = rule.toStdU16String();
  // The rule keeps its storage kind: text stays text and an object stays an object.
  QCOMPARE(source->GetItem(ruleKey)->Type(), asText ? jdtString : jdtObject);
  // Both sides are canonicalized, so the comparison ignores spacing and looks only at members and
  // values.
  QVERIFY(RuleObjectJson(source, ruleKey) == Canonical(expected.toUtf8().constData()));
  // Every other member as it was, in its place; an absent rule comes last.
  std::vector<String> names = MemberNames(before.get());
  if (!before->Contains(ruleKey)) names.push_back(ruleKey);
  QVERIFY(MemberNames(source) == names);
  for (int i = 0; i < before->Count(); ++i) {
    const String name(before->GetItems(i)->Name());
    // The failing member's name is printed if a member that was not edited changed.
    if (name != ruleKey) QVERIFY2(MemberJson(source, name) == MemberJson(before.get(), name), qPrintable(QString::fromStdU16String(name)));
  }
}

// ---------------------------------------------------------------- header and exploreUrl keep their form

void TEditSource3Test::headerAndExploreKeepTheirForm_data() {
  QTest::addColumn<QString>("key");
  // Stored and expected are JSON value texts, so a string value appears with its own quotes and
  // escapes.
  QTest::addColumn<QString>("stored");  // the member as JSON, "" for absent
  QTest::addColumn<QString>("typed");
  QTest::addColumn<QString>("expected");  // the member afterwards as JSON
  // The typed members replace the stored object whole, so the proxy member, not retyped, is gone.
  QTest::newRow("header object, members written")
      << "header" << R"({"User-Agent": "a", "proxy": "socks5://p:1"})" << "{\"User-Agent\": \"b\",\n \"Referer\": \"r\"}"
      << R"({"User-Agent": "b", "Referer": "r"})";
  QTest::newRow("header text stays text") << "header" << R"("{\"User-Agent\": \"a\"}")"
                                          << "{\"User-Agent\": \"b\"}" << R"("{\"User-Agent\": \"b\"}")";
  // The stored text had CR LF; the memo's LF line ends are written back as CR LF.
  QTest::newRow("header text keeps its CR LF") << "header" << R"("{\r\n\"User-Agent\": \"a\"\r\n}")"
                                               << "{\n\"User-Agent\": \"b\"\n}"
                                               << R"("{\r\n\"User-Agent\": \"b\"\r\n}")";
  // Text that is not JSON turns the object into a string.
  QTest::newRow("header object to a script") << "header" << R"({"User-Agent": "a"})"
                                             << "@js:JSON.stringify({a: 1})" << R"x("@js:JSON.stringify({a: 1})")x";
  // Clearing an object header leaves an empty object, not an absent member.
  QTest::newRow("header object cleared") << "header" << R"({"User-Agent": "a"})" << "" << "{}";
  QTest::newRow("header absent, typed") << "header" << "" << "<js>x</js>" << R"("<js>x</js>")";
  QTest::newRow("explore array stays an array")
      << "exploreUrl" << R"([{"title": "a", "url": "/a"}])" << R"([{"title": "b", "url": "/b"}])"
      << R"([{"title": "b", "url": "/b"}])";
  QTest::newRow("explore array to the list text") << "exploreUrl" << R"([{"title": "a", "url": "/a"}])"
                                                  << "b::/b\nc::/c" << R"("b::/b\nc::/c")";
  // A member stored as text stays text even when the typed text is a JSON array.
  QTest::newRow("explore text stays text") << "exploreUrl" << R"("a::/a")" << R"([{"title": "b", "url": "/b"}])"
                                           << R"("[{\"title\": \"b\", \"url\": \"/b\"}]")";
}

void TEditSource3Test::headerAndExploreKeepTheirForm() {
  QFETCH(QString, key);
  QFETCH(QString, stored);
  QFETCH(QString, typed);
  QFETCH(QString, expected);
  // The member's text is inserted between `enabled` and `weight`; it stays empty when the member
  // is absent.
  const QString member = stored.isEmpty() ? QString() : QStringLiteral(", \"%1\": %2").arg(key, stored);
  AddFile(Fixture("one.json", QStringLiteral(R"([{"bookSourceUrl": "http://h/", "enabled": true%1, "weight": 1}])")
                                  .arg(member)
                                  .toUtf8()));
  JSONObject* source = W->Logic().SourceOfRow(0);
  const std::unique_ptr<JSONObject> before(JSONObject::ParseObject(source->ToString(), true));
  TfrmEditSource* D = W->EditSource(source, false);
  QPlainTextEdit* memo = MemoOf(D, key);
  // An object or array is shown as its JSON text.
  if (stored.startsWith('{') || stored.startsWith('[')) {
    // The memo text is parsed again, so the check does not depend on how the memo indents it.
    std::unique_ptr<JSONBase> shown(JSONBase::Parser(memo->toPlainText().toStdU16String(), true));
    QVERIFY(shown->ToString() == before->GetItem(key.toStdU16String())->GetObject()->ToString());
  }
  memo->setPlainText(typed);
  QTest::mouseClick(D->Button1, Qt::LeftButton);
  QVERIFY(Prompts.Errors().isEmpty());
  const String k = key.toStdU16String();
  QCOMPARE(QString::fromStdU16String(MemberJson(source, k)),
           QString::fromStdU16String(Canonical(QStringLiteral("{\"%1\": %2}").arg(key, expected).toUtf8().constData())));
  // The neighbouring members keep their values.
  for (const char16_t* other : {u"bookSourceUrl", u"enabled", u"weight"})
    QVERIFY(MemberJson(source, other) == MemberJson(before.get(), other));
  // The member count grows by one only when the member was absent before.
  QCOMPARE(source->Count(), before->Count() + (stored.isEmpty() ? 1 : 0));
}

void TEditSource3Test::badHeaderIsRefused_data() {
  QTest::addColumn<QString>("typed");
  QTest::addColumn<bool>("refused");
  QTest::addColumn<QString>("where");  // in the message when refused
  // The position in the message is the parse error's line and column: column 1 for plain header
  // lines, column 2 at the single quote, and column 16 at the "}" where a value is missing.
  QTest::newRow("header lines") << "User-Agent: Mozilla/5.0" << true << "第1行第1列";
  QTest::newRow("broken object") << "{\"User-Agent\": }" << true << "第1行第16列";
  QTest::newRow("single quotes") << "{'User-Agent': 'a'}" << true << "第1行第2列";
  // An array is valid JSON but not an object, so it is refused without any position.
  QTest::newRow("an array") << "[\"User-Agent\"]" << true << "";
  QTest::newRow("an object") << "{\"User-Agent\": \"a\"}" << false << "";
  // Scripts are accepted whatever their case, after leading spaces or in tags, and so is blank
  // text.
  QTest::newRow("a script") << "  @JS:java.getUserAgent()" << false << "";
  QTest::newRow("a tagged script") << "<JS>x</js>" << false << "";
  QTest::newRow("blank") << "  \n" << false << "";
}

void TEditSource3Test::badHeaderIsRefused() {
  QFETCH(QString, typed);
  QFETCH(bool, refused);
  QFETCH(QString, where);
  // The stored header is text holding an object.
  AddFile(Fixture("one.json", R"([{"bookSourceUrl": "http://h/", "enabled": true, "header": "{\"A\": \"1\"}"}])"));
  const String before = SourceJson(0);
  TfrmEditSource* D = W->EditSource(W->Logic().SourceOfRow(0), false);
  MemoOf(D, "header")->setPlainText(typed);
  if (refused) {
    // The test button refuses too: nothing is probed with a header the form cannot read.
    QTest::mouseClick(D->Button3, Qt::LeftButton);
    QCOMPARE(Prompts.Errors().size(), 1);
    QVERIFY(Prompts.Errors()[0].endsWith(QStringLiteral("请改正后再测试。")));
    // The recorded prompts are reset so that the OK click's error is counted on its own.
    Prompts.Clear();
    Prompts.Install();
  }
  QTest::mouseClick(D->Button1, Qt::LeftButton);
  if (refused) {
    QCOMPARE(Prompts.Errors().size(), 1);
    const QString text = Prompts.Errors()[0];
    QVERIFY2(text.startsWith(QStringLiteral("请求头(header)既不是JSON对象")), qPrintable(text));
    QVERIFY(text.endsWith(QStringLiteral("修改没有保存。")));
    QVERIFY2(where.isEmpty() || text.contains(where), qPrintable(text));
    // A refused OK keeps the dialog open and leaves the source's JSON unchanged.
    QVERIFY(D->isVisible());
    QVERIFY(SourceJson(0) == before);
  } else {
    QVERIFY(Prompts.Errors().isEmpty());
    QTRY_VERIFY(W->EditorDialogs().empty());
    // Accepted text is written as it was typed, leading spaces and blank text included, and stays
    // a string.
    QCOMPARE(QString::fromStdU16String(W->Logic().SourceOfRow(0)->GetString(u"header")), typed);
  }
}

void TEditSource3Test::storedBadHeaderLeftAloneIsNoFault() {
  // The stored header is not valid JSON, but only the name is edited.
  AddFile(Fixture("one.json", R"([{"bookSourceUrl": "http://h/", "enabled": true, "header": "UA: x"}])"));
  TfrmEditSource* D = W->EditSource(W->Logic().SourceOfRow(0), false);
  D->findChild<QLineEdit*>("Edit1")->setText(QStringLiteral("名"));
  QTest::mouseClick(D->Button1, Qt::LeftButton);
  QVERIFY(Prompts.Errors().isEmpty());
  // The untouched bad header is kept verbatim and raises no error, while the name change is saved.
  QVERIFY(W->Logic().SourceOfRow(0)->GetString(u"header") == u"UA: x");
  QVERIFY(W->Logic().SourceOfRow(0)->GetString(u"bookSourceName") == u"名");
}

// ---------------------------------------------------------------- numbers and switches

void TEditSource3Test::numbersAndSwitchesKeepTheirTypes() {
  // customOrder is a negative integer, weight is text, enabledExplore is off, and the type and
  // `enabled` are absent.
  AddFile(Fixture("typed.json", R"([{"bookSourceUrl": "http://n/", "customOrder": -5, "weight": "3",
                                     "enabledExplore": false, "searchUrl": "/s?q={{key}}"}])"));
  JSONObject* source = W->Logic().SourceOfRow(0);
  TfrmEditSource* D = W->EditSource(source, false);
  auto* explore = D->findChild<QCheckBox*>("chkExplore");
  auto* type = D->findChild<QComboBox*>("cbxType");
  // Absent switches are on, an absent type is text.
  QVERIFY(D->CheckBox1->isChecked());
  QVERIFY(!explore->isChecked());
  QCOMPARE(type->currentIndex(), 0);
  QCOMPARE(LineOf(D, "customOrder")->text(), QStringLiteral("-5"));
  QCOMPARE(D->Edit27->text(), QStringLiteral("3"));
  // Edit27 is the weight input.
  QCOMPARE(D->InputOf("weight"), static_cast<QWidget*>(D->Edit27));
  // Untouched: nothing written.
  QTest::mouseClick(D->Button1, Qt::LeftButton);
  // Confirming with no edit adds no default members and keeps the stored order.
  QVERIFY((MemberNames(source) ==
           std::vector<String>{u"bookSourceUrl", u"customOrder", u"weight", u"enabledExplore", u"searchUrl"}));

  D = W->EditSource(source, false);
  explore = D->findChild<QCheckBox*>("chkExplore");
  type = D->findChild<QComboBox*>("cbxType");
  LineOf(D, "customOrder")->clear();
  // The typed "x" does not reach the value; -12 is written as an integer.
  QTest::keyClicks(LineOf(D, "customOrder"), "-12x");
  D->Edit27->setText(QStringLiteral("-7"));
  explore->setChecked(true);
  // Index 2 writes bookSourceType 2 as an integer, a member that did not exist before.
  type->setCurrentIndex(2);
  QTest::mouseClick(D->Button1, Qt::LeftButton);
  QCOMPARE(source->GetItem(u"customOrder")->Type(), jdtInteger);
  QCOMPARE(source->GetInt64(u"customOrder"), int64_t(-12));
  // Stored as text, written as text.
  QCOMPARE(source->GetItem(u"weight")->Type(), jdtString);
  QVERIFY(source->GetString(u"weight") == u"-7");
  QCOMPARE(source->GetItem(u"enabledExplore")->Type(), jdtBoolean);
  QVERIFY(source->GetBoolean(u"enabledExplore"));
  QCOMPARE(source->GetItem(u"bookSourceType")->Type(), jdtInteger);
  QCOMPARE(source->GetInt64(u"bookSourceType"), int64_t(2));
  // The switch that stayed on stays absent.
  QVERIFY(!source->Contains(u"enabled"));

  // A type this form has no name for is shown and kept.
  source->SetInt64(u"bookSourceType", 7);
  D = W->EditSource(source, false);
  // The unknown value 7 is kept as the combo's current data, so OK does not change it.
  QCOMPARE(D->findChild<QComboBox*>("cbxType")->currentData().toInt(), 7);
  // Turning the switch off is what first writes `enabled`, as false.
  D->CheckBox1->setChecked(false);
  QTest::mouseClick(D->Button1, Qt::LeftButton);
  QCOMPARE(source->GetInt64(u"bookSourceType"), int64_t(7));
  QCOMPARE(source->GetItem(u"enabled")->Type(), jdtBoolean);
  QVERIFY(!source->GetBoolean(u"enabled"));
}

// ---------------------------------------------------------------- which form

void TEditSource3Test::formatDecidesTheForm_data() {
  QTest::addColumn<QByteArray>("json");
  QTest::addColumn<bool>("format3");
  QTest::addColumn<bool>("mixed");
  // Only older members (ruleSearchUrl, enable, serialNumber) give the flat form.
  QTest::newRow("format 2") << QByteArray(R"({"bookSourceUrl": "http://a/", "ruleSearchUrl": "/s?k=searchKey",
                                              "enable": true, "serialNumber": 3})")
                            << false << false;
  // A source with no members particular to either format also gets the flat form.
  QTest::newRow("bare") << QByteArray(R"({"bookSourceUrl": "http://a/", "bookSourceName": "甲"})") << false << false;
  QTest::newRow("format 3") << QByteArray(R"({"bookSourceUrl": "http://a/", "ruleToc": {"chapterList": "li"}})")
                            << true << false;
  // Holding both formats' members yields the pages with the mixed warning.
  QTest::newRow("mixed") << QByteArray(R"({"bookSourceUrl": "http://a/", "ruleSearchUrl": "/old?k=searchKey",
                                           "enable": false, "serialNumber": 3, "searchUrl": "/new?k={{key}}"})")
                         << true << true;
}

void TEditSource3Test::formatDecidesTheForm() {
  QFETCH(QByteArray, json);
  QFETCH(bool, format3);
  QFETCH(bool, mixed);
  AddFile(Fixture("one.json", "[" + json + "]"));
  JSONObject* source = W->Logic().SourceOfRow(0);
  const std::unique_ptr<JSONObject> before(JSONObject::ParseObject(source->ToString(), true));
  TfrmEditSource* D = W->EditSource(source, false);
  QCOMPARE(D->Format3(), format3);
  if (!format3) {
    // Today's flat form.
    QVERIFY(D->ScrollBox1 && !D->PageControl1);
    // The flat form has 28 inputs, including the serial number input Edit28, and its switch sits
    // in Panel1.
    QCOMPARE(D->Inputs().size(), size_t(28));
    QVERIFY(D->Edit28->isVisibleTo(D));
    QCOMPARE(D->CheckBox1->parentWidget(), D->Panel1);
    // The flat form edits ruleSearchUrl on a single line and has no searchUrl input.
    QVERIFY(qobject_cast<QLineEdit*>(D->InputOf("ruleSearchUrl")));
    QVERIFY(!D->InputOf("searchUrl"));
    D->findChild<QLineEdit*>("Edit1")->setText(QStringLiteral("乙"));
    QTest::mouseClick(D->Button1, Qt::LeftButton);
    QVERIFY(source->GetString(u"bookSourceName") == u"乙");
    return;
  }
  QVERIFY(D->PageControl1 && !D->ScrollBox1);
  // The pages have no input for the older search address.
  QVERIFY(!D->InputOf("ruleSearchUrl"));
  QCOMPARE(D->lblMixed->isVisibleTo(D), mixed);
  QCOMPARE(D->EnableKey(), QStringLiteral("enabled"));
  if (mixed) {
    // The current format decides: `enabled` is absent, so the source is on.
    QVERIFY(D->CheckBox1->isChecked());
    QCOMPARE(MemoOf(D, "searchUrl")->toPlainText(), QStringLiteral("/new?k={{key}}"));
  }
  MemoOf(D, "searchUrl")->setPlainText(QStringLiteral("/newer?k={{key}}"));
  QTest::mouseClick(D->Button1, Qt::LeftButton);
  QVERIFY(source->GetString(u"searchUrl") == u"/newer?k={{key}}");
  // The flat members stay as they were.
  for (int i = 0; i < before->Count(); ++i) {
    const String name(before->GetItems(i)->Name());
    if (name != u"searchUrl") QVERIFY(MemberJson(source, name) == MemberJson(before.get(), name));
  }
  // The count grows by one only where searchUrl was absent, as in the plain current-format row.
  QCOMPARE(source->Count(), before->Count() + (before->Contains(u"searchUrl") ? 0 : 1));
}

// ---------------------------------------------------------------- a new source

void TEditSource3Test::newSourceAsksTheFormat() {
  AddFile(Fixture("one.json", SourcesJson({{"g", "甲", "http://a/"}})));
  // Cancelled: no form.
  Prompts.Answers = {QMessageBox::Cancel};
  W->N7Click();
  QVERIFY(W->EditorDialogs().empty());
  QCOMPARE(Prompts.Messages.size(), size_t(1));
  const TMessageRequest ask = Prompts.Messages[0];
  QCOMPARE(ask.Title, QStringLiteral("新建书源"));
  // The question offers three buttons; Yes is relabelled as the current format and No as the older
  // one.
  QCOMPARE(ask.Buttons, QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
  // The current format is preselected.
  QCOMPARE(ask.Default, QMessageBox::Yes);
  QCOMPARE(ask.ButtonTexts.size(), size_t(3));
  QCOMPARE(ask.ButtonTexts[0].first, QMessageBox::Yes);
  QCOMPARE(ask.ButtonTexts[0].second, QStringLiteral("新格式(&3)"));
  QCOMPARE(ask.ButtonTexts[1].second, QStringLiteral("旧格式(&2)"));

  // The older format: the flat form, as before.
  Prompts.Answers = {QMessageBox::No};
  W->N7Click();
  QCOMPARE(W->EditorDialogs().size(), size_t(1));
  QVERIFY(!W->EditorDialogs().back()->Format3());
  QCOMPARE(W->EditorDialogs().back()->Inputs().size(), size_t(28));
  // Button2 closes the form without adding a source.
  QTest::mouseClick(W->EditorDialogs().back()->Button2, Qt::LeftButton);
  QTRY_VERIFY(W->EditorDialogs().empty());

  // The current format: its pages; an address is still required.
  Prompts.Answers = {QMessageBox::Yes};
  W->N7Click();
  TfrmEditSource* D = W->EditorDialogs().back();
  QVERIFY(D->Format3());
  QVERIFY(D->CheckBox1->isChecked());
  QVERIFY(D->findChild<QCheckBox*>("chkExplore")->isChecked());
  QTest::mouseClick(D->Button1, Qt::LeftButton);
  // OK without an address is refused with one error, and no row is added.
  QCOMPARE(Prompts.Errors(), QStringList{QStringLiteral("书源URL未设置，修改没有保存。")});
  QCOMPARE(Rows(), 1);
  D->findChild<QLineEdit*>("Edit1")->setText(QStringLiteral("乙"));
  D->findChild<QLineEdit*>("Edit2")->setText(QStringLiteral("http://b/"));
  MemoOf(D, "searchUrl")->setPlainText(QStringLiteral("/s?q={{key}}"));
  MemoOf(D, "ruleSearch.bookList")->setPlainText(QStringLiteral("class.item"));
  QTest::mouseClick(D->Button1, Qt::LeftButton);
  QCOMPARE(Rows(), 2);
  QCOMPARE(RowText(1), QStringLiteral("【】乙"));
  JSONObject* added = W->Logic().SourceOfRow(1);
  // The string comparison also checks order: the defaults come first, then the typed members, and
  // ruleSearch holds only the one member typed.
  QVERIFY(added->ToString() == Canonical(R"({"bookSourceType": 0, "customOrder": 0, "enabled": true,
      "enabledExplore": true, "weight": 0, "bookSourceName": "乙", "bookSourceUrl": "http://b/",
      "searchUrl": "/s?q={{key}}", "ruleSearch": {"bookList": "class.item"}})"));
  // The added source is then recognized as the current format.
  QCOMPARE(SourceFormatOf(added), sfFormat3);
  QTRY_VERIFY(W->EditorDialogs().empty());
  // Opened again it gets the same pages.
  QVERIFY(W->EditSource(added, false)->Format3());
}

// ---------------------------------------------------------------- the test button

void TEditSource3Test::testButtonUsesTheFormsValues() {
  // The address of the local /ok route.
  const std::string ok = FServers->Http.Url("/ok");
  // "-" is not a usable address, so the first probe fails.
  AddFile(Fixture("one.json", R"([{"bookSourceUrl": "-", "enabled": true, "ruleToc": "{\"chapterList\": \"li\"}"}])"));
  const String before = SourceJson(0);
  TfrmEditSource* D = W->EditSource(W->Logic().SourceOfRow(0), false);
  QVERIFY(D->Format3());
  QTest::mouseClick(D->Button3, Qt::LeftButton);
  QTRY_COMPARE(Prompts.Messages.size(), size_t(1));
  // The failure shows a message naming the invalid address.
  QCOMPARE(Prompts.Messages[0].Title, QStringLiteral("书源异常"));
  QVERIFY2(Prompts.Messages[0].Text.contains(QStringLiteral("] 无效的书源URL.")), qPrintable(Prompts.Messages[0].Text));
  // The typed address is probed; the listed source keeps its own.
  D->findChild<QLineEdit*>("Edit2")->setText(QString::fromStdString(ok));
  MemoOf(D, "ruleToc.chapterName")->setPlainText(QStringLiteral("a@text"));
  QTest::mouseClick(D->Button3, Qt::LeftButton);
  QTRY_COMPARE(Prompts.Messages.size(), size_t(2));
  // The probe uses the typed address, so it passes.
  QCOMPARE(Prompts.Messages[1].Title, QStringLiteral("恭喜, 检测通过!"));
  // Testing writes nothing to the listed source and leaves the form open.
  QVERIFY(SourceJson(0) == before);
  QVERIFY(D->isVisible());
}
