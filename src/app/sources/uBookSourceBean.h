// TBookSourceItem: the typed view of one book-source JSONObject. It holds
// only the object reference; every read and write goes to the members.
#pragma once

#include <cstdint>
#include <vector>

#include "json/KivJson.h"

// Indexes into TBookSourceItem::FieldKeys (alphabetical order of the keys).
enum TBookSourceField {
  bsfBookSourceGroup,
  bsfBookSourceName,
  bsfBookSourceUrl,
  bsfHttpUserAgent,
  bsfLoginUrl,
  bsfRuleBookAuthor,
  bsfRuleBookContent,
  bsfRuleBookKind,
  bsfRuleBookLastChapter,
  bsfRuleBookName,
  bsfRuleBookUrlPattern,
  bsfRuleChapterList,
  bsfRuleChapterName,
  bsfRuleChapterUrl,
  bsfRuleChapterUrlNext,
  bsfRuleContentUrl,
  bsfRuleContentUrlNext,
  bsfRuleCoverUrl,
  bsfRuleFindUrl,
  bsfRuleIntroduce,
  bsfRuleSearchAuthor,
  bsfRuleSearchCoverUrl,
  bsfRuleSearchKind,
  bsfRuleSearchLastChapter,
  bsfRuleSearchList,
  bsfRuleSearchName,
  bsfRuleSearchNoteUrl,
  bsfRuleSearchUrl,
  // Not a field: the count of the indexed fields and the length of both tables, so it must stay
  // the last enumerator.
  bsfFieldCount
};

class TBookSourceItem {
 public:
  // The JSON key of each indexed field sits at the position of its TBookSourceField. A new field
  // needs an enumerator and an entry in both tables at the same index.
  static const char16_t* const FieldKeys[bsfFieldCount];
  // Captions of the fields in the source editor dialog.
  static const char16_t* const FieldCaptions[bsfFieldCount];

  // The item only borrows the object: it never deletes it, copies share it, and the object must
  // outlive every item made on it.
  explicit TBookSourceItem(JSONObject* AObject) : FObject(AObject) {}
  JSONObject* Object() const { return FObject; }

  // Index is a TBookSourceField value; every named accessor made by the macro below comes through
  // this pair.
  String GetField(int Index) const;
  void SetField(int Index, StringView Value);

  // enable, serialNumber and weight use their keys directly, not FieldKeys, so they are not among
  // the indexed fields and are read as a boolean or a 64-bit number.
  bool enable() const { return FObject->GetBoolean(u"enable"); }
  void enable(bool V) { FObject->SetBoolean(u"enable", V); }
  // The stored number is 64-bit; the getter narrows it to int32_t and the setter widens it back.
  int32_t serialNumber() const { return static_cast<int32_t>(FObject->GetInt64(u"serialNumber")); }
  void serialNumber(int32_t V) { FObject->SetInt64(u"serialNumber", V); }
  int32_t weight() const { return static_cast<int32_t>(FObject->GetInt64(u"weight")); }
  void weight(int32_t V) { FObject->SetInt64(u"weight", V); }

  std::vector<String> GetGroupList() const;
  void AddGroup(StringView Name);
  void RemoveGroup(StringView Name);
  void ReplaceGroup(StringView Name, StringView NewName);

// Each use makes a getter and a setter of one name; for example, bookSourceName() calls
// GetField(bsfBookSourceName). The macro is undefined after the list.
#define TANVORK_BOOK_FIELD(name, index)                      \
  String name() const { return GetField(index); }           \
  void name(StringView V) { SetField(index, V); }
  TANVORK_BOOK_FIELD(bookSourceGroup, bsfBookSourceGroup)
  TANVORK_BOOK_FIELD(bookSourceName, bsfBookSourceName)
  TANVORK_BOOK_FIELD(bookSourceUrl, bsfBookSourceUrl)
  TANVORK_BOOK_FIELD(httpUserAgent, bsfHttpUserAgent)
  TANVORK_BOOK_FIELD(loginUrl, bsfLoginUrl)
  TANVORK_BOOK_FIELD(ruleBookAuthor, bsfRuleBookAuthor)
  TANVORK_BOOK_FIELD(ruleBookContent, bsfRuleBookContent)
  TANVORK_BOOK_FIELD(ruleBookKind, bsfRuleBookKind)
  TANVORK_BOOK_FIELD(ruleBookLastChapter, bsfRuleBookLastChapter)
  TANVORK_BOOK_FIELD(ruleBookName, bsfRuleBookName)
  TANVORK_BOOK_FIELD(ruleBookUrlPattern, bsfRuleBookUrlPattern)
  TANVORK_BOOK_FIELD(ruleChapterList, bsfRuleChapterList)
  TANVORK_BOOK_FIELD(ruleChapterName, bsfRuleChapterName)
  TANVORK_BOOK_FIELD(ruleChapterUrl, bsfRuleChapterUrl)
  TANVORK_BOOK_FIELD(ruleChapterUrlNext, bsfRuleChapterUrlNext)
  TANVORK_BOOK_FIELD(ruleContentUrl, bsfRuleContentUrl)
  TANVORK_BOOK_FIELD(ruleContentUrlNext, bsfRuleContentUrlNext)
  TANVORK_BOOK_FIELD(ruleCoverUrl, bsfRuleCoverUrl)
  TANVORK_BOOK_FIELD(ruleFindUrl, bsfRuleFindUrl)
  TANVORK_BOOK_FIELD(ruleIntroduce, bsfRuleIntroduce)
  TANVORK_BOOK_FIELD(ruleSearchAuthor, bsfRuleSearchAuthor)
  TANVORK_BOOK_FIELD(ruleSearchCoverUrl, bsfRuleSearchCoverUrl)
  TANVORK_BOOK_FIELD(ruleSearchKind, bsfRuleSearchKind)
  TANVORK_BOOK_FIELD(ruleSearchLastChapter, bsfRuleSearchLastChapter)
  TANVORK_BOOK_FIELD(ruleSearchList, bsfRuleSearchList)
  TANVORK_BOOK_FIELD(ruleSearchName, bsfRuleSearchName)
  TANVORK_BOOK_FIELD(ruleSearchNoteUrl, bsfRuleSearchNoteUrl)
  TANVORK_BOOK_FIELD(ruleSearchUrl, bsfRuleSearchUrl)
#undef TANVORK_BOOK_FIELD

 private:
  JSONObject* FObject;
};
