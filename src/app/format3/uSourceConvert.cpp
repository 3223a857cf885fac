/*
 * Converts a format-2 book source, whose rules are flat 'rule…' members, into format 3 in place,
 * and plans every change before writing any, so a refusal leaves the object untouched.
 * ConvertToFormat3 first refuses unknown non-blank flat rules, then converts the search and
 * explore addresses through ConvertAddress and ConvertExploreAddress. It then maps each known flat
 * rule through kRuleMoves and ConvertRule into per-rule-object plans and checks that existing rule
 * objects can be read. Only after these checks does it write the top-level members, merge the
 * plans through TBookSource3 and strip the format-2 keys. Address conversion turns the old words
 * into '{{…}}' templates and moves '@Header:', '|char=' and '@body' into a trailing JSON options
 * object.
 */
#include "app/format3/uSourceConvert.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "app/format3/uBookSource3.h"
#include "json/KivJson.h"
#include "support/KivStr.h"

namespace {

// A flat member and the rule object member it becomes.
struct TRuleMove {
  const char16_t* From;
  const char16_t* Rule;
  const char16_t* Member;
};
// Only these flat members can be moved. Any other non-blank flat rule, apart from those in
// kFlatTopLevel, makes ConvertToFormat3 refuse.
const TRuleMove kRuleMoves[] = {
    {u"ruleSearchList", u"ruleSearch", u"bookList"},
    {u"ruleSearchName", u"ruleSearch", u"name"},
    {u"ruleSearchAuthor", u"ruleSearch", u"author"},
    {u"ruleSearchKind", u"ruleSearch", u"kind"},
    {u"ruleSearchLastChapter", u"ruleSearch", u"lastChapter"},
    {u"ruleSearchCoverUrl", u"ruleSearch", u"coverUrl"},
    {u"ruleSearchNoteUrl", u"ruleSearch", u"bookUrl"},
    {u"ruleSearchIntroduce", u"ruleSearch", u"intro"},
    {u"ruleFindList", u"ruleExplore", u"bookList"},
    {u"ruleFindName", u"ruleExplore", u"name"},
    {u"ruleFindAuthor", u"ruleExplore", u"author"},
    {u"ruleFindIntroduce", u"ruleExplore", u"intro"},
    {u"ruleFindKind", u"ruleExplore", u"kind"},
    {u"ruleFindNoteUrl", u"ruleExplore", u"bookUrl"},
    {u"ruleFindCoverUrl", u"ruleExplore", u"coverUrl"},
    {u"ruleFindLastChapter", u"ruleExplore", u"lastChapter"},
    {u"ruleBookInfoInit", u"ruleBookInfo", u"init"},
    {u"ruleBookName", u"ruleBookInfo", u"name"},
    {u"ruleBookAuthor", u"ruleBookInfo", u"author"},
    {u"ruleIntroduce", u"ruleBookInfo", u"intro"},
    {u"ruleBookKind", u"ruleBookInfo", u"kind"},
    {u"ruleCoverUrl", u"ruleBookInfo", u"coverUrl"},
    {u"ruleBookLastChapter", u"ruleBookInfo", u"lastChapter"},
    {u"ruleChapterUrl", u"ruleBookInfo", u"tocUrl"},
    {u"ruleChapterList", u"ruleToc", u"chapterList"},
    {u"ruleChapterName", u"ruleToc", u"chapterName"},
    {u"ruleContentUrl", u"ruleToc", u"chapterUrl"},
    {u"ruleChapterUrlNext", u"ruleToc", u"nextTocUrl"},
    {u"ruleBookContent", u"ruleContent", u"content"},
    {u"ruleBookContentReplace", u"ruleContent", u"replaceRegex"},
    {u"ruleContentUrlNext", u"ruleContent", u"nextContentUrl"},
};
// Flat members with a top-level counterpart.
const char16_t* const kFlatTopLevel[] = {u"ruleSearchUrl", u"ruleFindUrl", u"ruleBookUrlPattern"};
// Format-2 members with no rule-object counterpart. Their values are carried over to customOrder,
// enabled and header, and the members themselves are dropped at the end of a successful
// conversion.
const char16_t* const kFormat2Plain[] = {u"httpUserAgent", u"enable", u"serialNumber"};

bool ContainsNoCase(StringView AText, StringView APart) {
  // A brute-force, case-insensitive substring test; an empty APart matches at index 0.
  for (size_t i = 0; i + APart.size() <= AText.size(); ++i)
    if (SameTextAscii(AText.substr(i, APart.size()), APart)) return true;
  return false;
}

bool StartsWith(StringView AText, StringView APrefix) { return AText.substr(0, APrefix.size()) == APrefix; }

// Replaces non-overlapping matches from left to right, for example 'a#b#c' with '#' → '##' gives
// 'a##b##c'.
String ReplaceAll(StringView AText, StringView AFrom, StringView ATo) {
  String out;
  size_t pos = 0;
  for (;;) {
    size_t at = AText.find(AFrom, pos);
    if (at == StringView::npos) break;
    out.append(AText.substr(pos, at - pos));
    out.append(ATo);
    pos = at + AFrom.size();
  }
  out.append(AText.substr(pos));
  return out;
}

// A flat rule member of format 2: 'rule' and an upper-case letter, not a rule object.
bool IsFlatRuleKey(StringView AKey) {
  // Unlike IsFormat2RuleKey in uBookSource3.cpp, the rule-object names are matched ignoring case
  // here, so 'ruleTOC' counts as a rule object and not as a flat rule.
  if (AKey.size() <= 4 || AKey.substr(0, 4) != u"rule" || AKey[4] < u'A' || AKey[4] > u'Z') return false;
  for (const TRuleObject& r : RuleObjects())
    if (SameTextAscii(AKey, r.Name)) return false;
  return true;
}

// A key is known when it has a rule move or a top-level counterpart, matched ignoring case.
bool IsKnownFlatKey(StringView AKey) {
  for (const TRuleMove& m : kRuleMoves)
    if (SameTextAscii(AKey, m.From)) return true;
  for (const char16_t* k : kFlatTopLevel)
    if (SameTextAscii(AKey, k)) return true;
  return false;
}

// Used for the final removal: the plain format-2 members plus every flat rule, known or not. Any
// unknown flat rule that reaches this point was blank, because non-blank ones cause a refusal
// earlier.
bool IsFormat2Key(StringView AKey) {
  for (const char16_t* k : kFormat2Plain)
    if (SameTextAscii(AKey, k)) return true;
  return IsFlatRuleKey(AKey);
}

String ValueText(const JSONValue* AValue) {
  if (!AValue || AValue->Type() == jdtNull || AValue->Type() == jdtUnknown) return String();
  return AValue->AsString();
}

bool Present(const JSONObject* AObject, StringView AKey) {
  PJSONValue v = AObject->GetItem(AKey);
  // A stored null counts as absent, so the value carried over from format 2 overwrites it.
  return v && v->Type() != jdtNull && v->Type() != jdtUnknown;
}

// A text member that says something: a blank one leaves the word to format 2.
bool HasText(const JSONObject* AObject, StringView AKey) { return !Trim(ValueText(AObject->GetItem(AKey))).empty(); }

// Splits at ASep outside '{{…}}' (script blocks keep their own characters).
std::vector<String> SplitOutsideTemplates(StringView AText, char16_t ASep) {
  // Starts with one empty part, so the result is never empty and parts[0] always exists, which
  // ConvertAddress relies on. An unclosed '{{' pulls the rest of the text into the current part.
  // Example: 'a|{{x|y}}|b' split at '|' gives 'a', '{{x|y}}' and 'b'.
  std::vector<String> parts(1);
  for (size_t i = 0; i < AText.size(); ++i) {
    if (AText[i] == u'{' && i + 1 < AText.size() && AText[i + 1] == u'{') {
      size_t close = AText.find(u"}}", i + 2);
      size_t end = close == StringView::npos ? AText.size() : close + 2;
      parts.back().append(AText.substr(i, end - i));
      i = end - 1;
      continue;
    }
    if (AText[i] == ASep)
      parts.emplace_back();
    else
      parts.back() += AText[i];
  }
  return parts;
}

// 'searchPage' followed by '+N' or '-N' at APos: the length of '±N', else 0.
size_t PageOffsetAt(StringView AText, size_t APos) {
  // Needs a sign followed by at least one digit: at '+2x' the result is 2, while '+x' or a lone
  // '+' gives 0.
  if (APos >= AText.size() || (AText[APos] != u'+' && AText[APos] != u'-')) return 0;
  size_t end = APos + 1;
  while (end < AText.size() && AText[end] >= u'0' && AText[end] <= u'9') ++end;
  return end > APos + 1 ? end - APos : 0;
}

// The old words outside templates: 'searchKey' → '{{key}}', '<searchPage±N>'
// and 'searchPage±N' → '{{page±N}}', 'searchPage' → '{{page}}'.
String ReplaceWords(StringView AText) {
  static constexpr StringView kKey = u"searchKey";
  static constexpr StringView kPage = u"searchPage";
  String out;
  size_t i = 0;
  while (i < AText.size()) {
    // Matches are case-sensitive, and 'searchKey' is tried before the page forms.
    if (StartsWith(AText.substr(i), kKey)) {
      out += u"{{key}}";
      i += kKey.size();
      continue;
    }
    // '<searchPage+1>' becomes '{{page+1}}'. '<searchPage>' has no signed offset, so it falls
    // through: the '<' is copied, the bare word becomes '{{page}}' and the result is '<{{page}}>'.
    if (AText[i] == u'<' && StartsWith(AText.substr(i + 1), kPage)) {
      size_t n = PageOffsetAt(AText, i + 1 + kPage.size());
      size_t close = i + 1 + kPage.size() + n;
      if (n && close < AText.size() && AText[close] == u'>') {
        out += u"{{page";
        out += AText.substr(i + 1 + kPage.size(), n);
        out += u"}}";
        i = close + 1;
        continue;
      }
    }
    if (StartsWith(AText.substr(i), kPage)) {
      // Without an offset n is 0 and the word becomes '{{page}}'; with one, 'searchPage-1' becomes
      // '{{page-1}}'.
      size_t n = PageOffsetAt(AText, i + kPage.size());
      out += u"{{page";
      out += AText.substr(i + kPage.size(), n);
      out += u"}}";
      i += kPage.size() + n;
      continue;
    }
    out += AText[i++];
  }
  return out;
}

// Inside a '{{…}}' script the old words become the script's own variables.
String ReplaceWordsInScript(StringView AText) {
  // Quoted forms are replaced first, so that "encodeURI('searchKey')" becomes 'encodeURI(key)',
  // the variable, and not the string literal 'key'.
  String s = ReplaceAll(AText, u"'searchKey'", u"key");
  s = ReplaceAll(s, u"\"searchKey\"", u"key");
  s = ReplaceAll(s, u"searchKey", u"key");
  return ReplaceAll(s, u"searchPage", u"page");
}

// Outside '{{…}}': old brace page lists become '<…>' lists, then the old words.
String ConvertAddressText(StringView AText) {
  String out;
  size_t i = 0;
  while (i < AText.size()) {
    size_t open = AText.find(u"{{", i);
    // Without a closing '}}' the remaining text is all treated as plain text.
    size_t close = open == StringView::npos ? StringView::npos : AText.find(u"}}", open + 2);
    if (close == StringView::npos) open = AText.size();
    String plain(AText.substr(i, open - i));
    // Single braces outside templates are old page lists: '{1,2,3}' becomes '<1,2,3>', the form
    // that ApplyPageLists in uSourceRequest.cpp reads.
    for (char16_t& c : plain) {
      if (c == u'{') c = u'<';
      else if (c == u'}') c = u'>';
    }
    out += ReplaceWords(plain);
    if (open >= AText.size()) break;
    out += u"{{";
    // Template bodies keep their braces and only have the old words renamed.
    out += ReplaceWordsInScript(AText.substr(open + 2, close - open - 2));
    out += u"}}";
    i = close + 2;
  }
  return out;
}

// Blanks of any kind around a value typed by hand (no-break and ideographic spaces too).
String TrimBlanks(StringView AText) {
  auto blank = [](char16_t c) { return c <= 32 || c == 0xA0 || c == 0x3000; };
  while (!AText.empty() && blank(AText.front())) AText.remove_prefix(1);
  while (!AText.empty() && blank(AText.back())) AText.remove_suffix(1);
  return String(AText);
}

bool IsCharsetName(StringView AName) {
  // At most 40 characters from a plain set, so 'gbk', 'utf-8' and 'ISO-8859-1' pass while a name
  // holding a blank or quote fails, which ConvertAddress turns into a refusal.
  if (AName.empty() || AName.size() > 40) return false;
  for (char16_t c : AName)
    if (!((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c == u'-' ||
          c == u'_' || c == u'.' || c == u':' || c == u'+'))
      return false;
  return true;
}

bool LooksLikeJson(StringView ABody) {
  const String t = Trim(ABody);
  // Only the outer characters are checked, so '{a}' counts as JSON.
  return t.size() >= 2 && ((t.front() == u'{' && t.back() == u'}') || (t.front() == u'[' && t.back() == u']'));
}

// The '}' that closes the object opened at AOpen, or npos: nested braces and
// braces in quoted strings (either quote, with backslash escapes) count; a
// quote opens a string only where a key or value begins, so a bare word like
// it's stays a word.
size_t ObjectEnd(StringView AText, size_t AOpen) {
  int depth = 0;
  char16_t quote = 0;
  char16_t last = 0;  // the last character outside strings that is no blank
  for (size_t i = AOpen; i < AText.size(); ++i) {
    const char16_t c = AText[i];
    if (quote) {
      // A backslash skips the next character, so an escaped quote does not close the string.
      if (c == u'\\')
        ++i;
      else if (c == quote)
        last = std::exchange(quote, char16_t(0));
      continue;
    }
    // Example: in {"x":"}"} the '}' inside the quotes is skipped and the final brace is returned.
    if ((c == u'"' || c == u'\'') && (last == u'{' || last == u'[' || last == u',' || last == u':')) {
      quote = c;
    } else if (c == u'{') {
      ++depth;
    } else if (c == u'}' && --depth == 0) {
      return i;
    }
    // Blanks do not update last, so in '{ "a"' the quote still counts as following '{'.
    if (c > u' ') last = c;
  }
  return StringView::npos;
}

bool IsScriptStart(StringView AText) {
  // Both prefixes are matched ignoring case, with no trimming.
  return StartsTextAscii(AText, u"<js>") || StartsTextAscii(AText, u"@js:");
}

// Pieces between runs of '&&' and line feeds, trimmed, empty ones skipped.
std::vector<String> ExplorePieces(StringView AText) {
  std::vector<String> pieces;
  size_t pos = 0;
  // A separator is a line feed or '&&'; a single '&' stays part of the piece.
  auto atSep = [&](size_t i) {
    return AText[i] == u'\n' || (AText[i] == u'&' && i + 1 < AText.size() && AText[i + 1] == u'&');
  };
  while (pos < AText.size()) {
    size_t end = pos;
    while (end < AText.size() && !atSep(end)) ++end;
    String piece = Trim(AText.substr(pos, end - pos));
    if (!piece.empty()) pieces.push_back(std::move(piece));
    pos = end;
    while (pos < AText.size() && atSep(pos)) pos += AText[pos] == u'\n' ? 1 : 2;
  }
  return pieces;
}

// The planned conversion of one rule object.
struct TRulePlan {
  // The rule-object name and its (member, converted text) pairs, in the member order of
  // RuleObjects.
  const char16_t* Rule;
  std::vector<std::pair<const char16_t*, String>> Members;
};

}  // namespace

String ConvertRule(StringView ARule) {
  // A blank rule converts to "" rather than to its blanks.
  if (Trim(ARule).empty()) return String();
  String prefix;
  StringView r = ARule;
  // A leading '-' and then a leading '+' are set aside and put back unchanged in front of the
  // converted text.
  if (StartsWith(r, u"-")) {
    prefix += u'-';
    r.remove_prefix(1);
  }
  if (StartsWith(r, u"+")) {
    prefix += u'+';
    r.remove_prefix(1);
  }
  // Rules starting with '@CSS:', '@XPath:', '//', '##' or ':', or holding a script anywhere, are
  // returned unchanged apart from the prefix.
  if (StartsTextAscii(r, u"@CSS:") || StartsTextAscii(r, u"@XPath:") || StartsWith(r, u"//") ||
      StartsWith(r, u"##") || StartsWith(r, u":") || ContainsNoCase(r, u"@js:") || ContainsNoCase(r, u"<js>"))
    return prefix + String(r);
  String s(r);
  // A single '#' is doubled only when no '##' is present, so 'a#b' becomes 'a##b' while a rule
  // already holding '##' keeps its single '#'s.
  if (s.find(u'#') != String::npos && s.find(u"##") == String::npos) s = ReplaceAll(s, u"#", u"##");
  if (s.find(u'|') != String::npos && s.find(u"||") == String::npos) {
    // '|' is doubled only before the first '##', so a '|' in the part after it stays single:
    // 'a|b##x|y' becomes 'a||b##x|y'.
    const size_t cut = std::min(s.find(u"##"), s.size());
    s = ReplaceAll(StringView(s).substr(0, cut), u"|", u"||") + s.substr(cut);
  }
  // '&' is doubled unless it is already doubled, the rule mentions 'http' or the rule starts with
  // '/'; 'a&b' becomes 'a&&b'.
  if (s.find(u'&') != String::npos && s.find(u"&&") == String::npos && s.find(u"http") == String::npos &&
      !StartsWith(s, u"/"))
    s = ReplaceAll(s, u"&", u"&&");
  return prefix + s;
}

TAddressConversion ConvertAddress(StringView AAddress) {
  TAddressConversion r;
  // A script keeps its own '@', '|' and braces.
  if (StartsTextAscii(AAddress, u"<js>") || ContainsNoCase(AAddress, u"@js:")) {
    r.Text = ReplaceAll(ReplaceAll(AAddress, u"=searchKey", u"={{key}}"), u"=searchPage", u"={{page}}");
    return r;
  }
  String text(AAddress);
  String headers;
  // The first '@header:{' (any case) is cut out whole, from the '@' to the brace that ObjectEnd
  // finds for the '{' at i + 8.
  for (size_t i = 0; i + 9 <= text.size(); ++i) {
    if (!SameTextAscii(StringView(text).substr(i, 9), u"@header:{")) continue;
    const size_t close = ObjectEnd(text, i + 8);
    if (close == String::npos) {
      // When the closing brace is missing, the header stays in the text and the refusal is
      // recorded, but conversion goes on to build a best-effort Text.
      r.Refusal = u"的'@Header:{'没有结尾的'}'";
      break;
    }
    // The header text keeps both braces, a length of close - (i + 8) + 1.
    headers = text.substr(i + 8, close - i - 7);
    text.erase(i, close - i + 1);
    break;
  }
  // Once the header is gone, '|' separates the charset part, but only outside templates.
  std::vector<String> parts = SplitOutsideTemplates(text, u'|');
  String charset;
  // Only the first refusal is kept; each later check runs only while Refusal is still empty.
  if (parts.size() > 2 && r.Refusal.empty()) r.Refusal = u"有第二个'|'部分";
  if (parts.size() >= 2) {
    const String& part = parts[1];
    const size_t eq = part.find(u'=');
    if (eq != String::npos) {
      // Example: 'url|char=gbk' gives charset 'gbk', and 'url|char= ' gives an empty charset and
      // no charset option.
      charset = TrimBlanks(StringView(part).substr(eq + 1));
      if (!charset.empty() && !IsCharsetName(charset) && r.Refusal.empty())
        r.Refusal = Format(u"的编码'%s'不是编码名称", charset);
    } else if (!Trim(part).empty() && r.Refusal.empty()) {
      r.Refusal = Format(u"'|'后的'%s'不是编码设置(char=…)", part);
    }
  }
  // '@' splits the address from a POST body, outside templates only.
  std::vector<String> pieces = SplitOutsideTemplates(parts[0], u'@');
  if (pieces.size() > 2 && r.Refusal.empty()) r.Refusal = u"有第二个'@'部分";

  // The address itself gets page lists and old words converted.
  String out = ConvertAddressText(pieces[0]);
  JSONObject options;
  if (!headers.empty()) options.Put(u"headers", headers);
  if (!charset.empty()) options.Put(u"charset", charset);
  if (pieces.size() >= 2) {
    const String& body = pieces[1];
    options.Put(u"method", u"POST");
    // A JSON-looking body keeps its braces and only has the words replaced. Any other body is
    // converted as address text, where single braces become page lists.
    options.Put(u"body", LooksLikeJson(body) ? ReplaceWords(body) : ConvertAddressText(body));
  }
  if (options.Count()) {
    out += u',';
    out += options.EncodeCompact();
  }
  r.Text = std::move(out);
  return r;
}

TAddressConversion ConvertExploreAddress(StringView ARuleFindUrl) {
  TAddressConversion r;
  // A script is returned unchanged and untrimmed.
  if (IsScriptStart(Trim(ARuleFindUrl))) {
    r.Text = ARuleFindUrl;
    return r;
  }
  for (const String& piece : ExplorePieces(ARuleFindUrl)) {
    if (!r.Text.empty()) r.Text += u'\n';
    // Entries without '::' are copied as headings. The title before '::' is kept verbatim, and
    // only the address after it is converted.
    const size_t sep = piece.find(u"::");
    if (sep == String::npos) {
      r.Text += piece;
      continue;
    }
    TAddressConversion a = ConvertAddress(Trim(StringView(piece).substr(sep + 2)));
    // The first refusal is prefixed with its entry's title, so the log names the entry.
    if (!a.Refusal.empty() && r.Refusal.empty())
      r.Refusal = Format(u"(%s)%s", StringView(piece).substr(0, sep), a.Refusal);
    r.Text += StringView(piece).substr(0, sep + 2);
    r.Text += a.Text;
  }
  return r;
}

TConvertResult ConvertToFormat3(JSONObject* ASource) {
  TConvertResult result;
  const TSourceFormat format = SourceFormatOf(ASource);
  // Mixed sources go on: their format-2 values are merged wherever format 3 has nothing, and the
  // format-2 members are then removed.
  if (format == sfFormat3) {
    result.Outcome = coAlreadyFormat3;
    result.Reason = u"已是新格式";
    return result;
  }
  if (format == sfBare) {
    result.Outcome = coBare;
    result.Reason = u"没有规则，新旧格式相同";
    return result;
  }
  // refuse sets the outcome and returns a copy of result. It is only used as 'return refuse(…)'
  // before anything has been written.
  auto refuse = [&](const String& AReason) {
    result.Outcome = coRefused;
    result.Reason = AReason + u"，无法无损转换";
    return result;
  };

  // Everything is planned first: a refusal leaves the source as it was.
  for (PJSONValue item : *ASource)
    if (IsFlatRuleKey(item->Name()) && !IsKnownFlatKey(item->Name()) && !Trim(ValueText(item)).empty())
      return refuse(Format(u"旧格式成员%s没有对应的新格式成员", item->Name()));

  String searchUrl, exploreUrl;
  bool writeSearch = false, writeExplore = false;
  // The search address is converted only when searchUrl is blank. A refused address stops the
  // conversion, while an empty old address simply writes nothing.
  if (!HasText(ASource, u"searchUrl")) {
    const String old = ValueText(ASource->GetItem(u"ruleSearchUrl"));
    if (!Trim(old).empty()) {
      TAddressConversion a = ConvertAddress(old);
      if (!a.Refusal.empty()) return refuse(u"搜索地址" + a.Refusal);
      searchUrl = std::move(a.Text);
      writeSearch = true;
    }
  }
  if (!HasText(ASource, u"exploreUrl")) {
    const String old = ValueText(ASource->GetItem(u"ruleFindUrl"));
    // An empty ruleFindUrl gives empty text here, so writeExplore stays false.
    TAddressConversion a = ConvertExploreAddress(old);
    if (!a.Refusal.empty()) return refuse(u"发现地址" + a.Refusal);
    exploreUrl = std::move(a.Text);
    writeExplore = !exploreUrl.empty();
  }

  TBookSource3 view(ASource);
  std::vector<TRulePlan> plans;
  // Plans follow RuleObjects order and, within a rule, its member order; the inner loop finds the
  // move, if any, for each member.
  for (const TRuleObject& rule : RuleObjects()) {
    TRulePlan plan{rule.Name, {}};
    for (const char16_t* member : rule.Members)
      for (const TRuleMove& m : kRuleMoves) {
        if (StringView(m.Rule) != rule.Name || StringView(m.Member) != member) continue;
        // Missing or null flat members give empty text, which ConvertRule keeps empty, so they
        // plan nothing.
        String text = ValueText(ASource->GetItem(m.From));
        // The old content rule marked text nodes with a leading '$'.
        if (StringView(m.From) == u"ruleBookContent" && StartsWith(text, u"$") && !StartsWith(text, u"$."))
          text.erase(0, 1);
        // After a leading '$' is dropped ('$p' → 'p', while '$.x' is kept), the text goes through
        // ConvertRule.
        text = ConvertRule(text);
        // A non-blank format-3 member already present wins, and the old value is dropped without a
        // refusal.
        if (!text.empty() && Trim(view.RuleMember(rule.Name, member)).empty())
          plan.Members.emplace_back(member, std::move(text));
      }
    if (plan.Members.empty()) continue;
    PJSONValue existing = ASource->GetItem(rule.Name);
    // An existing non-null rule must read as an object, whether stored as one or as text holding
    // one, or the planned members would have nowhere to go. Text is trimmed before parsing, so
    // leading blanks are accepted.
    if (existing && existing->Type() != jdtNull && existing->Type() != jdtUnknown) {
      bool readable = false;
      if (existing->Type() == jdtObject) {
        readable = existing->GetObject() && existing->GetObject()->IsJSONObject();
      } else if (existing->Type() == jdtString) {
        std::unique_ptr<JSONBase> parsed(JSONBase::Parser(Trim(existing->AsString()), false));
        readable = parsed && parsed->IsJSONObject();
      }
      if (!readable) return refuse(Format(u"规则对象%s无法读取，旧格式规则无法并入", rule.Name));
    }
    plans.push_back(std::move(plan));
  }

  // Carried over.
  if (!HasText(ASource, u"bookUrlPattern")) {
    const String pattern = ValueText(ASource->GetItem(u"ruleBookUrlPattern"));
    // The pattern is copied as text, untrimmed, only when it is not blank.
    if (!Trim(pattern).empty()) ASource->SetString(u"bookUrlPattern", pattern);
  }
  // serialNumber is read with AsInt64. A missing or null one leaves customOrder unset.
  if (!Present(ASource, u"customOrder"))
    if (PJSONValue v = ASource->GetItem(u"serialNumber"); v && v->Type() != jdtNull)
      ASource->SetInt64(u"customOrder", v->AsInt64());
  if (!Present(ASource, u"enabled")) {
    PJSONValue v = ASource->GetItem(u"enable");
    // A missing or null enable counts as enabled; otherwise AsBoolean decides.
    ASource->SetBoolean(u"enabled", !v || v->Type() == jdtNull || v->AsBoolean());
  }
  if (!Present(ASource, u"enabledExplore")) {
    // enabledExplore is true when an explore address is written now or one was already present.
    const bool any = writeExplore || !Trim(ValueText(ASource->GetItem(u"exploreUrl"))).empty();
    ASource->SetBoolean(u"enabledExplore", any);
  }
  if (!HasText(ASource, u"header")) {
    // httpUserAgent becomes a header stored as JSON text, a string form that TBookSource3::Headers
    // also reads.
    const String ua = ValueText(ASource->GetItem(u"httpUserAgent"));
    if (!Trim(ua).empty()) {
      JSONObject header;
      header.Put(u"User-Agent", ua);
      ASource->SetString(u"header", header.EncodeCompact());
    }
  }
  // searchUrl and exploreUrl are written only at this point, after every refusal check has passed.
  if (writeSearch) ASource->SetString(u"searchUrl", searchUrl);
  if (writeExplore) ASource->SetString(u"exploreUrl", exploreUrl);
  // A bookSourceType given as text becomes an integer: 'AUDIO' in any case gives 1, anything else
  // 0.
  if (PJSONValue t = ASource->GetItem(u"bookSourceType"); t && t->Type() == jdtString)
    t->SetAsInt64(SameTextAscii(Trim(t->AsString()), u"AUDIO") ? 1 : 0);
  for (const TRulePlan& plan : plans) {
    PJSONValue existing = ASource->GetItem(plan.Rule);
    // A null rule is deleted and recreated as a fresh object. A readable one is merged member by
    // member through SetRuleMember, which keeps it stored as an object or as text.
    if (existing && (existing->Type() == jdtNull || existing->Type() == jdtUnknown)) {
      ASource->Delete(plan.Rule);
      existing = nullptr;
    }
    if (!existing) {
      JSONObject* rule = ASource->AddChildObject(plan.Rule);
      for (const auto& [member, text] : plan.Members) rule->SetString(member, text);
    } else {
      for (const auto& [member, text] : plan.Members) view.SetRuleMember(plan.Rule, member, text);
    }
  }

  // The loop runs backwards so that a removal does not shift indexes still to be visited. It also
  // removes the old address members and any blank unknown flat rules.
  for (int i = ASource->Count() - 1; i >= 0; --i)
    if (IsFormat2Key(ASource->GetItems(i)->Name())) ASource->Remove(i);
  result.Outcome = coConverted;
  result.Reason = u"已转换为新格式";
  return result;
}
