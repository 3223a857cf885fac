#include <gtest/gtest.h>

#include <map>
#include <random>

#include "app/sources/uGroupIndex.h"
#include "app/sources/uSourceCollection.h"
#include "json/KivJson.h"
#include "support/KivHash.h"

namespace {

// The names come in the order a 997-bucket string table lists its keys,
// whatever their number: that table is the reference.
TEST(GroupIndex, ListsNamesInTheOrderOfTheFixedTable) {
  std::mt19937 random(7);
  // 50 000 names grow the table many times over.
  for (const int distinct : {0, 1, 40, 3000, 50000}) {
    TGroupIndex index;
    TStringHash reference(997);
    std::vector<String> pool;
    for (int i = 0; i < distinct; ++i) pool.push_back(u"组" + FromUtf8(std::to_string(random() % 100000)));
    pool.push_back(String());  // the empty name is counted, never listed
    for (int round = 0; round < distinct * 3 + 5; ++round) {
      const String& name = pool[random() % pool.size()];
      index.Count(name);
      intptr_t count = 0;
      reference.TryGetValue(name, count);
      reference.AddOrUpdate(name, count + 1);
    }
    std::vector<String> expected;
    reference.GetKeyList(&expected);
    EXPECT_EQ(index.Names(), expected) << distinct;
    for (const String& name : pool) {
      intptr_t count = 0;
      reference.TryGetValue(name, count);
      EXPECT_EQ(index.CountOf(name), count);
    }
  }
}

// The groups in use: each with the sources naming it now (twice in one
// source counts once, blanks trimmed), in the index's list order; names that
// no source carries any more are left out.
TEST(GroupIndex, CollectionCountsTheGroupsInUse) {
  std::mt19937 random(11);
  TSourceCollection collection;
  JSONArray incoming;
  std::map<String, int> expected;
  for (int i = 0; i < 20000; ++i) {
    JSONObject* source = incoming.AddChildObject();
    source->SetString(u"bookSourceUrl", u"http://h" + IntToStr(i) + u"/");
    String groups;
    std::vector<String> named;
    for (int k = int(random() % 4); k > 0; --k) {
      const String name = u"组" + IntToStr(int(random() % 30000));
      groups += (groups.empty() ? u"" : (k % 2 ? u", " : u"；")) + name;
      if (std::find(named.begin(), named.end(), name) == named.end()) named.push_back(name);
    }
    if (i % 7 == 0 && !named.empty()) groups += u";" + named.front();  // named twice
    source->SetString(u"bookSourceGroup", u" " + groups + u" ");
    if (i % 5 == 0) {
      source->SetString(u"bookSourceName", u"drop");  // removed below: its names stay in the index only
      continue;
    }
    for (const String& name : named) ++expected[name];
  }
  collection.Merge(incoming);
  collection.RemoveWhere([](const JSONObject* A) { return A->GetString(u"bookSourceName") == u"drop"; });

  const std::vector<std::pair<String, int>> counts = collection.CountGroups();
  std::vector<String> order;
  for (const String& name : collection.GroupNames())
    if (expected.count(name)) order.push_back(name);
  ASSERT_EQ(counts.size(), expected.size());
  ASSERT_EQ(counts.size(), order.size());
  for (size_t i = 0; i < counts.size(); ++i) {
    EXPECT_EQ(counts[i].first, order[i]) << i;
    EXPECT_EQ(counts[i].second, expected[counts[i].first]) << ToUtf8(counts[i].first);
  }
  EXPECT_EQ(collection.CountGroups(), counts);  // counting again changes nothing
}

}  // namespace
