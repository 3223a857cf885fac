// The group index: every group name met so far with the number of times it
// was counted. The names are offered in the order of a 997-bucket string hash
// table (bucket by bucket in ascending HashOf(name) mod 997, the newest name
// of a bucket first), the order users of the list know.
#pragma once

#include <cstdint>
#include <vector>

#include "support/KivTypes.h"

class TGroupIndex {
 public:
  static constexpr uint32_t kListBuckets = 997;

  // Raises the name's count by one; a new name starts at 1. Returns the
  // name's number: 0, 1, 2 ... in the order names came first.
  size_t Count(StringView AName);
  intptr_t CountOf(StringView AName) const;
  size_t Size() const { return FEntries.size(); }
  const String& NameAt(size_t ANumber) const { return FEntries[ANumber].Name; }
  // The numbers of the non-empty names in the list order.
  std::vector<size_t> ListOrder() const;
  // The non-empty names in the list order.
  std::vector<String> Names() const;

 private:
  // A flat table probed linearly: a lookup reads one slot array and touches
  // a name only when its 32-bit hash matches (a node-based map missed the
  // cache on every step once the names outgrew it).
  struct TSlot {
    uint32_t Hash = 0;
    uint32_t Entry = 0;  // index into FEntries + 1; 0 for a free slot
  };
  struct TEntry {
    String Name;
    intptr_t Count = 0;
  };
  static uint32_t HashName(StringView AName);
  size_t Find(StringView AName, uint32_t AHash) const;  // the slot holding the name, or the free slot
  void Grow();

  std::vector<TEntry> FEntries;  // in the order names came first
  std::vector<TSlot> FSlots;     // a power of two, at most half full
};
