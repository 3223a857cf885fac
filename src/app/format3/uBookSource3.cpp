/*
 * Works out which source format a JSON book-source object uses from the members it carries, and
 * reads and writes format-3 members through TBookSource3, a view that holds only the object
 * pointer and edits the object in place. A format-3 rule object may be stored as a nested object
 * or as a string that holds one. RuleObjectIn hides that difference by parsing the string into an
 * object owned by the caller, so a parsed copy lives only as long as the caller's unique_ptr.
 * Every rule read goes through it, and SetRuleMember writes back in whichever form it found,
 * serialising a string rule again after each change.
 */
#include "app/format3/uBookSource3.h"

#include <memory>

#include "json/KivJson.h"
#include "support/KivStr.h"

namespace {

// Members that only format 3 has; a source with any of them speaks it.
const char16_t* const kFormat3Keys[] = {u"searchUrl", u"exploreUrl",  u"ruleSearch", u"ruleExplore",
                                        u"ruleBookInfo", u"ruleToc",   u"ruleContent", u"header",
                                        u"enabled",   u"customOrder", u"bookUrlPattern"};
// Members that only format 2 has (besides the rule… family below).
const char16_t* const kFormat2Keys[] = {u"httpUserAgent", u"enable", u"serialNumber"};
// The flat rule members of format 2 start with "rule" and go on in upper
// case ("ruleSearchUrl"); format 3's rule objects are named apart.
bool IsFormat2RuleKey(StringView AKey) {
  // A match needs more than four characters, the lower-case prefix 'rule' and an upper-case fifth
  // character, so 'ruleSearchUrl' passes while 'rule' and 'rules' fail. The rule-object names are
  // then excluded by exact comparison, which keeps 'ruleSearch' and 'ruleReview' out.
  if (AKey.size() <= 4 || AKey.substr(0, 4) != u"rule" || AKey[4] < u'A' || AKey[4] > u'Z') return false;
  for (const TRuleObject& r : RuleObjects())
    if (AKey == r.Name) return false;
  return true;
}

bool IsScriptText(const String& AText) {
  // Leading blanks are trimmed and case is ignored, so '  <JS>…' counts as a script. compare with
  // a length of 4 clamps on shorter text, so a two-character string simply fails.
  const String lower = LowerCaseAscii(Trim(AText));
  return lower.compare(0, 4, u"@js:") == 0 || lower.compare(0, 4, u"<js>") == 0;
}

// The rule object as an object: the stored one, or one parsed from the
// string it is stored as (kept in AParsed).
const JSONObject* RuleObjectOf(const JSONObject* ASource, StringView ARule, std::unique_ptr<JSONObject>& AParsed) {
  // Null when the source lacks the member; otherwise RuleObjectIn decides by the value's type.
  PJSONValue v = ASource->GetItem(ARule);
  return v ? RuleObjectIn(v, AParsed) : nullptr;
}

String MemberText(const JSONObject* AObject, StringView AKey) {
  PJSONValue v = AObject ? AObject->GetItem(AKey) : nullptr;
  // Null and unknown values read as empty, so callers test only for emptiness. Every other type
  // goes through AsString.
  if (!v || v->Type() == jdtNull || v->Type() == jdtUnknown) return String();
  return v->AsString();
}

}  // namespace

// Returns a pointer into the source for a stored object, or into AParsed for a string. The caller
// must keep AParsed alive for as long as it uses the result.
const JSONObject* RuleObjectIn(PJSONValue AValue, std::unique_ptr<JSONObject>& AParsed) {
  if (AValue->Type() == jdtObject) {
    JSONBase* o = AValue->GetObject();
    return o && o->IsJSONObject() ? static_cast<const JSONObject*>(o) : nullptr;
  }
  if (AValue->Type() != jdtString) return nullptr;
  // Read in place: the duplicate scan asks this of every rule of every source.
  const StringView text(reinterpret_cast<const char16_t*>(AValue->ValueData()), AValue->ValueSize() / 2);
  size_t at = 0;
  while (at < text.size() && text[at] <= u' ') ++at;
  if (at == text.size() || text[at] != u'{') return nullptr;
  AParsed = std::make_unique<JSONObject>();
  try {
    AParsed->Parse(text, false);
  } catch (const Exception&) {
    // On a parse failure AParsed is reset, so the caller never holds a half-filled object.
    AParsed.reset();
    return nullptr;
  }
  return AParsed.get();
}

const std::vector<TRuleObject>& RuleObjects() {
  // A function-local static built on the first call. ConvertToFormat3 walks rules and members in
  // this order when it plans its moves, so the order of the converted members follows this table.
  static const std::vector<TRuleObject> kRules = {
      {u"ruleSearch",
       {u"checkKeyWord", u"bookList", u"name", u"author", u"intro", u"kind", u"lastChapter", u"updateTime",
        u"bookUrl", u"coverUrl", u"wordCount"}},
      {u"ruleExplore",
       {u"bookList", u"name", u"author", u"intro", u"kind", u"lastChapter", u"updateTime", u"bookUrl", u"coverUrl",
        u"wordCount"}},
      {u"ruleBookInfo",
       {u"init", u"name", u"author", u"intro", u"kind", u"lastChapter", u"updateTime", u"coverUrl", u"tocUrl",
        u"wordCount", u"canReName", u"downloadUrls"}},
      {u"ruleToc",
       {u"preUpdateJs", u"chapterList", u"chapterName", u"chapterUrl", u"formatJs", u"isVolume", u"isVip", u"isPay",
        u"updateTime", u"nextTocUrl"}},
      {u"ruleContent",
       {u"content", u"title", u"nextContentUrl", u"webJs", u"sourceRegex", u"replaceRegex", u"imageStyle",
        u"imageDecode", u"payAction"}},
      {u"ruleReview",
       {u"reviewUrl", u"avatarRule", u"contentRule", u"postTimeRule", u"reviewQuoteUrl", u"voteUpUrl",
        u"voteDownUrl", u"postReviewUrl", u"postQuoteUrl", u"deleteUrl"}},
  };
  return kRules;
}

TSourceFormat SourceFormatOf(const JSONObject* ASource) {
  if (!ASource) return sfBare;
  bool three = false, two = false;
  // Both fixed lists are scanned in full; the scan of flat rule keys below stops at the first
  // format-2 key it finds.
  for (const char16_t* key : kFormat3Keys) three = three || ASource->Contains(key);
  for (const char16_t* key : kFormat2Keys) two = two || ASource->Contains(key);
  // Flat rule keys are open-ended (any 'ruleX…'), so they are found by walking the members rather
  // than by looking up names.
  for (int i = 0; !two && i < ASource->Count(); ++i) {
    PJSONValue item = ASource->GetItems(i);
    two = item && IsFormat2RuleKey(item->Name());
  }
  // Example: a source with 'searchUrl' and 'ruleSearchName' is mixed, and one with only
  // bookSourceName, bookSourceUrl and bookSourceGroup is bare.
  if (three && two) return sfMixed;
  return three ? sfFormat3 : two ? sfFormat2 : sfBare;
}

const char16_t* SourceFormatName(TSourceFormat AFormat) {
  switch (AFormat) {
    case sfFormat2:
      return u"2";
    case sfFormat3:
      return u"3";
    case sfMixed:
      return u"2+3";
    case sfBare:
      break;
  }
  return u"-";
}

String TBookSource3::Text(StringView AKey) const { return MemberText(FObject, AKey); }

bool TBookSource3::Has(StringView AKey) const { return FObject->Contains(AKey); }

String TBookSource3::RuleMember(StringView ARule, StringView AMember) const {
  // The parsed copy is destroyed at return, after MemberText has already copied the member's text
  // out.
  std::unique_ptr<JSONObject> parsed;
  return MemberText(RuleObjectOf(FObject, ARule, parsed), AMember);
}

bool TBookSource3::RuleStoredAsText(StringView ARule) const {
  PJSONValue v = FObject->GetItem(ARule);
  return v && v->Type() == jdtString;
}

void TBookSource3::SetRuleMember(StringView ARule, StringView AMember, StringView AValue) {
  // A string rule is parsed, edited and written back as one string. If the string cannot be read
  // as an object, a fresh object holding only this member replaces its old text.
  if (RuleStoredAsText(ARule)) {
    std::unique_ptr<JSONObject> parsed;
    RuleObjectOf(FObject, ARule, parsed);
    if (!parsed) parsed = std::make_unique<JSONObject>();
    if (AValue.empty()) {
      if (parsed->Contains(AMember)) parsed->Delete(AMember);
    } else {
      parsed->SetString(AMember, AValue);
    }
    // ToString(0, false) serialises the edited object into the same member, so the rule stays
    // stored as text.
    FObject->SetString(ARule, parsed->ToString(0, false));
    return;
  }
  JSONObject* rule = FObject->GetJsonObject(ARule);
  // An absent rule is created as an object only when there is a value to write, so clearing a
  // member never adds an empty rule.
  if (!rule) {
    if (AValue.empty()) return;
    rule = FObject->AddChildObject(ARule);
  }
  if (AValue.empty()) {
    if (rule->Contains(AMember)) rule->Delete(AMember);
  } else {
    rule->SetString(AMember, AValue);
  }
}

THeaderList TBookSource3::Headers(bool* AScript) const {
  // AScript is cleared first, so it holds a defined value on every return path.
  if (AScript) *AScript = false;
  THeaderList headers;
  PJSONValue v = FObject->GetItem(u"header");
  if (!v) return headers;
  std::unique_ptr<JSONObject> parsed;
  const JSONObject* map = nullptr;
  if (v->Type() == jdtObject) {
    JSONBase* o = v->GetObject();
    map = o && o->IsJSONObject() ? static_cast<const JSONObject*>(o) : nullptr;
  } else if (v->Type() == jdtString) {
    const String text = v->AsString();
    // A script header gives no pairs but sets AScript, which lets a caller tell a script apart
    // from an empty header.
    if (IsScriptText(text)) {
      if (AScript) *AScript = true;
      return headers;
    }
    const String trimmed = Trim(text);
    // After trimming, text that does not start with '{' (a plain word, an array) gives no headers.
    if (trimmed.empty() || trimmed[0] != u'{') return headers;
    parsed = std::make_unique<JSONObject>();
    try {
      parsed->Parse(trimmed, false);
      map = parsed.get();
    } catch (const Exception&) {
      return headers;  // text that is no JSON is ignored, as the reader app does
    }
  }
  if (!map) return headers;
  for (int i = 0; i < map->Count(); ++i) {
    PJSONValue item = map->GetItems(i);
    // 'proxy' is skipped in any case ('Proxy', 'PROXY'). A null value becomes an empty header
    // value, and the pairs keep the stored order.
    if (!item || LowerCaseAscii(item->Name()) == u"proxy") continue;
    headers.emplace_back(String(item->Name()), item->Type() == jdtNull ? String() : item->AsString());
  }
  return headers;
}

String TBookSource3::ExploreUrlText() const {
  PJSONValue v = FObject->GetItem(u"exploreUrl");
  if (!v || v->Type() == jdtNull || v->Type() == jdtUnknown) return String();
  return v->AsString();
}

String TBookSource3::CheckKeyWord() const {
  // The result is trimmed, so a blank checkKeyWord also falls back to the default word.
  const String word = Trim(RuleMember(u"ruleSearch", u"checkKeyWord"));
  return word.empty() ? String(u"我的") : word;
}
