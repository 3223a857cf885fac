#include "app/sources/uRemoveRepeat.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <memory>
#include <unordered_map>
#include <vector>

#include "app/format3/uBookSource3.h"
#include "json/KivJson.h"
#include "support/KivStr.h"

namespace {

// Members that say how a source is kept, not what it is (lower case).
const char16_t* const kBookkeeping[] = {u"enable",          u"enabled",      u"enabledexplore", u"enabledcookiejar",
                                        u"serialnumber",    u"customorder",  u"weight",         u"lastupdatetime",
                                        u"respondtime",     u"booksourcecomment", u"explorescreen"};
// Format 3's rule objects: compared member by member, in either stored form.
const char16_t* const kRuleObjects[] = {u"rulesearch", u"ruleexplore", u"rulebookinfo",
                                        u"ruletoc",    u"rulecontent", u"rulereview"};

String LowerName(StringView AName) {
  String lower(AName);
  for (char16_t& c : lower) c = LowerAscii(c);
  return lower;
}

// AName read with A-Z lower-cased equals ALower; no text is made.
bool NameIs(StringView AName, const char16_t* ALower) {
  size_t i = 0;
  for (; i < AName.size(); ++i)
    if (ALower[i] == 0 || LowerAscii(AName[i]) != ALower[i]) return false;
  return ALower[i] == 0;
}

// What a member name is to the rule.
enum class TMemberKind { Compared, Ignored, IgnoredWhenReal, RuleObject };

// The special names by length: a name is read against the few of its length
// only, which mostly differ at the first unit (every member of every source
// passes here).
struct TSpecialName {
  const char16_t* Lower;
  TMemberKind Kind;
};
constexpr size_t kLongestSpecial = 17;
const std::vector<TSpecialName>* SpecialNamesByLength() {
  static const auto* table = [] {
    auto* t = new std::vector<TSpecialName>[kLongestSpecial + 1];
    const auto add = [&](const char16_t* AName, TMemberKind AKind) {
      t[std::char_traits<char16_t>::length(AName)].push_back({AName, AKind});
    };
    for (const char16_t* key : kBookkeeping) add(key, TMemberKind::Ignored);
    for (const char16_t* key : kRuleObjects) add(key, TMemberKind::RuleObject);
    add(u"booksourcename", TMemberKind::IgnoredWhenReal);
    add(u"booksourcegroup", TMemberKind::IgnoredWhenReal);
    return t;
  }();
  return table;
}

TMemberKind KindOf(StringView AName, bool ARealDedupe) {
  if (AName.size() > kLongestSpecial) return TMemberKind::Compared;
  for (const TSpecialName& special : SpecialNamesByLength()[AName.size()]) {
    if (!NameIs(AName, special.Lower)) continue;
    if (special.Kind == TMemberKind::IgnoredWhenReal)
      return ARealDedupe ? TMemberKind::Ignored : TMemberKind::Compared;
    return special.Kind;
  }
  return TMemberKind::Compared;
}

// Lower-cases A-Z in each of four UTF-16 units at once; nothing else changes.
inline uint64_t LowerAscii4(uint64_t w) {
  const uint64_t lanes = 0x0001000100010001ULL;
  const uint64_t high = 0x8000 * lanes;
  // Lanes at or above 0x8000 are never letters; the rest cannot carry over.
  const uint64_t low = w & ~high;
  const uint64_t geA = (low + (0x8000 - 0x41) * lanes) & high;
  const uint64_t leZ = ~(low + (0x8000 - 0x5B) * lanes) & high;
  const uint64_t upper = geA & leZ & ~w;
  return w | (upper >> 10);
}

inline uint64_t Mix(uint64_t h, uint64_t v) {
  h ^= v;
  h *= 0x9E3779B97F4A7C15ULL;
  return h ^ (h >> 29);
}

// A hash of a text with A-Z lower-cased.
uint64_t TextHash(StringView AText, uint64_t ASeed) {
  uint64_t h = Mix(ASeed, AText.size());
  size_t i = 0;
  for (; i + 4 <= AText.size(); i += 4) {
    uint64_t w;
    std::memcpy(&w, AText.data() + i, 8);
    h = Mix(h, LowerAscii4(w));
  }
  uint64_t tail = 0;
  for (size_t j = 0; i < AText.size(); ++i, ++j) tail |= uint64_t(LowerAscii(AText[i])) << (16 * j);
  return Mix(h, tail);
}

// A member's value as the rule compares it: a string as it is, numbers and
// booleans as their text, null as nothing, other objects and arrays as their
// written text. AOwned keeps a made text alive.
StringView ValueText(PJSONValue AValue, String& AOwned) {
  switch (AValue->Type()) {
    case jdtString:
      return StringView(reinterpret_cast<const char16_t*>(AValue->ValueData()), AValue->ValueSize() / 2);
    case jdtNull:
    case jdtUnknown:
      return StringView();
    default:
      AOwned = AValue->AsString();
      return AOwned;
  }
}

// Made texts and parsed rule objects a visit leaves alive for its views.
struct TKeptAlive {
  std::deque<String> Texts;
  std::vector<std::unique_ptr<JSONObject>> Parsed;
};

// Visits what the rule compares of a source: each non-empty member as
// (rule, name, text), names as stored; rule is empty for a top-level member
// and the rule object's name for one of its members. An absent member and an
// empty text are alike, so empty ones are left out. The visit ends when
// AVisit returns false. With AKeep, the views stay valid as long as it does.
template <class Visit>
void VisitCompared(const JSONObject* ASource, bool ARealDedupe, Visit&& AVisit, TKeptAlive* AKeep = nullptr) {
  const auto text = [&](PJSONValue AValue, String& AOwned) {
    StringView view = ValueText(AValue, AOwned);
    if (AKeep && !AOwned.empty()) view = AKeep->Texts.emplace_back(std::move(AOwned));
    return view;
  };
  for (int i = 0; i < ASource->Count(); ++i) {
    PJSONValue item = ASource->GetItems(i);
    if (!item) continue;
    const StringView name = item->Name();
    const TMemberKind kind = KindOf(name, ARealDedupe);
    if (kind == TMemberKind::Ignored) continue;
    if (kind == TMemberKind::RuleObject) {
      std::unique_ptr<JSONObject> parsed;
      if (const JSONObject* rule = RuleObjectIn(item, parsed)) {
        for (int k = 0; k < rule->Count(); ++k) {
          PJSONValue member = rule->GetItems(k);
          if (!member) continue;
          String owned;
          const StringView value = text(member, owned);
          if (!value.empty() && !AVisit(name, member->Name(), value)) return;
        }
        if (AKeep && parsed) AKeep->Parsed.push_back(std::move(parsed));
        continue;
      }
    }
    String owned;
    const StringView value = text(item, owned);
    if (!value.empty() && !AVisit(StringView(), name, value)) return;
  }
}

// A text equals another after lower-casing A-Z in both.
bool SameLowered(StringView A, StringView B) {
  if (A.size() != B.size()) return false;
  for (size_t i = 0; i < A.size(); ++i)
    if (A[i] != B[i] && LowerAscii(A[i]) != LowerAscii(B[i])) return false;
  return true;
}

// What a source compares, as views in member order: a chain's head, read
// once and held against each later source of its chain.
struct TComparedItem {
  StringView Rule, Name, Text;
};
struct THeadItems {
  std::vector<TComparedItem> Items;
  TKeptAlive Keep;
};

void ReadHead(const JSONObject* ASource, bool ARealDedupe, THeadItems& AHead) {
  VisitCompared(
      ASource, ARealDedupe,
      [&](StringView ARule, StringView AName, StringView AText) {
        AHead.Items.push_back({ARule, AName, AText});
        return true;
      },
      &AHead.Keep);
}

// B compares as the head in the same order, pair by pair: then the sorted
// pairs IsRepeat builds are equal too. False says nothing either way (the
// same members in another order, a name met twice).
bool SameInOrder(const THeadItems& AHead, const JSONObject* B, bool ARealDedupe) {
  size_t k = 0;
  bool same = true;
  VisitCompared(B, ARealDedupe, [&](StringView ARule, StringView AName, StringView AText) {
    same = k < AHead.Items.size() && SameLowered(AHead.Items[k].Rule, ARule) &&
           SameLowered(AHead.Items[k].Name, AName) && SameLowered(AHead.Items[k].Text, AText);
    ++k;
    return same;
  });
  return same && k == AHead.Items.size();
}

using TComparedPairs = std::vector<std::pair<String, String>>;

// What IsRepeat compares, in one order: (lower-case name, lower-cased text)
// pairs; a rule object's members are named "rule.member".
TComparedPairs ComparedPairs(const JSONObject* ASource, bool ARealDedupe) {
  TComparedPairs pairs;
  VisitCompared(ASource, ARealDedupe, [&](StringView ARule, StringView AName, StringView AText) {
    String name = ARule.empty() ? LowerName(AName) : LowerName(ARule) + u"." + LowerName(AName);
    pairs.emplace_back(std::move(name), LowerName(AText));
    return true;
  });
  std::sort(pairs.begin(), pairs.end());
  // A name met twice (members differing only in case) counts once.
  pairs.erase(std::unique(pairs.begin(), pairs.end(),
                          [](const auto& A, const auto& B) { return A.first == B.first; }),
              pairs.end());
  return pairs;
}

}  // namespace

bool IsRepeat(const JSONObject* A, const JSONObject* B, bool ARealDedupe) {
  return ComparedPairs(A, ARealDedupe) == ComparedPairs(B, ARealDedupe);
}

uint64_t RepeatHash(const JSONObject* A, bool ARealDedupe) {
  // Each pair's hash is summed, so the members' order does not count.
  uint64_t sum = 0;
  VisitCompared(A, ARealDedupe, [&](StringView ARule, StringView AName, StringView AText) {
    uint64_t name = TextHash(AName, 0x243F6A8885A308D3ULL);
    if (!ARule.empty()) name = Mix(TextHash(ARule, 0x452821E638D01377ULL), name);
    sum += Mix(name, TextHash(AText, 0x13198A2E03707344ULL));
    return true;
  });
  return Mix(sum, 0xA4093822299F31D0ULL);
}

TRepeatScanResult ScanRepeats(const std::vector<const JSONObject*>& ASources, bool ARealDedupe,
                              const std::function<bool(int, int)>& AAfterStep) {
  const int n = int(ASources.size());
  // Chains of equal hashes, in list order: only those can repeat each other.
  std::vector<int> next(size_t(n), -1);
  {
    std::unordered_map<uint64_t, int> tail;
    tail.reserve(size_t(n));
    for (int i = 0; i < n; ++i) {
      auto [it, fresh] = tail.try_emplace(RepeatHash(ASources[size_t(i)], ARealDedupe), i);
      if (!fresh) {
        next[size_t(it->second)] = i;
        it->second = i;
      }
    }
  }
  TRepeatScanResult result;
  std::vector<char> removed(size_t(n), 0);
  int removedCount = 0, settled = 0;
  for (int i = 0; i < n; ++i) {
    if (removed[size_t(i)]) continue;
    // The head is read once for its whole chain; a later source that does
    // not match it in order is compared as IsRepeat does.
    THeadItems head;
    TComparedPairs headPairs;
    bool headRead = false, headPairsMade = false;
    for (int j = next[size_t(i)]; j >= 0; j = next[size_t(j)]) {
      if (removed[size_t(j)]) continue;
      if (!headRead) {
        ReadHead(ASources[size_t(i)], ARealDedupe, head);
        headRead = true;
      }
      bool repeat = SameInOrder(head, ASources[size_t(j)], ARealDedupe);
      if (!repeat) {
        if (!headPairsMade) {
          headPairs = ComparedPairs(ASources[size_t(i)], ARealDedupe);
          headPairsMade = true;
        }
        repeat = ComparedPairs(ASources[size_t(j)], ARealDedupe) == headPairs;
      }
      if (repeat) {
        removed[size_t(j)] = 1;
        ++removedCount;
      }
    }
    ++settled;
    if (AAfterStep && !AAfterStep(settled, n - removedCount)) {
      result.Stopped = true;
      break;
    }
  }
  for (int i = 0; i < n; ++i)
    if (removed[size_t(i)]) result.Removed.push_back(i);
  return result;
}
