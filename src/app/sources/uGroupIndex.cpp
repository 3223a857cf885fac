/*
 * Counts group names in an open-addressing table and lists them in bucket order. Count keeps the
 * slot array at most half full through Grow, then claims the free slot that Find stops at for a
 * new name. Entry numbers stay fixed because Grow moves only slots. ListOrder counting-sorts the
 * non-empty names by HashOf bucket, and Names turns that order into strings.
 */
#include "app/sources/uGroupIndex.h"

#include <cstring>

#include "support/KivHash.h"

uint32_t TGroupIndex::HashName(StringView AName) {
  // Four UTF-16 units per multiply; the high half of the product mixes best.
  uint64_t h = 0x9E3779B97F4A7C15ULL ^ AName.size();
  size_t i = 0;
  for (; i + 4 <= AName.size(); i += 4) {
    uint64_t w;
    // Four char16_t units are exactly the eight bytes copied.
    std::memcpy(&w, AName.data() + i, 8);
    h = (h ^ w) * 0xFF51AFD7ED558CCDULL;
    h ^= h >> 32;
  }
  uint64_t tail = 0;
  // The zero to three leftover units, packed 16 bits apart.
  for (size_t j = 0; i < AName.size(); ++i, ++j) tail |= uint64_t(AName[i]) << (16 * j);
  h = (h ^ tail) * 0xC4CEB9FE1A85EC53ULL;
  return uint32_t(h >> 32);
}

size_t TGroupIndex::Find(StringView AName, uint32_t AHash) const {
  const size_t mask = FSlots.size() - 1;
  for (size_t s = AHash & mask;; s = (s + 1) & mask) {
    const TSlot& slot = FSlots[s];
    // The loop ends because the table is never more than half full, so a free slot always exists.
    if (slot.Entry == 0) return s;
    if (slot.Hash == AHash && FEntries[slot.Entry - 1].Name == AName) return s;
  }
}

void TGroupIndex::Grow() {
  std::vector<TSlot> old = std::move(FSlots);
  // Sizes stay powers of two (64, 128, ...), so the mask below picks a slot; entries keep their
  // numbers since only slots move.
  FSlots.assign(old.empty() ? 64 : old.size() * 2, TSlot{});
  const size_t mask = FSlots.size() - 1;
  for (const TSlot& slot : old) {
    if (slot.Entry == 0) continue;
    size_t s = slot.Hash & mask;
    while (FSlots[s].Entry != 0) s = (s + 1) & mask;
    FSlots[s] = slot;
  }
}

size_t TGroupIndex::Count(StringView AName) {
  // Grows before the insert: from empty to 64 slots, and with 32 names in 64 slots the 33rd
  // doubles it to 128.
  if ((FEntries.size() + 1) * 2 > FSlots.size()) Grow();
  const uint32_t hash = HashName(AName);
  TSlot& slot = FSlots[Find(AName, hash)];
  if (slot.Entry == 0) {
    FEntries.push_back({String(AName), 0});
    slot = {hash, uint32_t(FEntries.size())};
  }
  ++FEntries[slot.Entry - 1].Count;
  return slot.Entry - 1;
}

intptr_t TGroupIndex::CountOf(StringView AName) const {
  if (FSlots.empty()) return 0;
  const TSlot& slot = FSlots[Find(AName, HashName(AName))];
  return slot.Entry == 0 ? 0 : FEntries[slot.Entry - 1].Count;
}

std::vector<size_t> TGroupIndex::ListOrder() const {
  // A counting sort by list bucket; newest first within a bucket.
  std::vector<uint32_t> bucketOf(FEntries.size());
  std::vector<size_t> start(kListBuckets + 1, 0);
  for (size_t i = 0; i < FEntries.size(); ++i) {
    if (FEntries[i].Name.empty()) continue;
    bucketOf[i] = HashOf(FEntries[i].Name) % kListBuckets;
    ++start[bucketOf[i] + 1];
  }
  for (uint32_t b = 0; b < kListBuckets; ++b) start[b + 1] += start[b];
  std::vector<size_t> order(start[kListBuckets]);
  // Walking the entries backwards puts the newest name first in its bucket: A(0) and C(2) in
  // bucket 5 and B(1) in bucket 2 give the order 1, 2, 0.
  for (size_t i = FEntries.size(); i-- > 0;)
    if (!FEntries[i].Name.empty()) order[start[bucketOf[i]]++] = i;
  return order;
}

std::vector<String> TGroupIndex::Names() const {
  std::vector<String> names;
  const std::vector<size_t> order = ListOrder();
  names.reserve(order.size());
  for (size_t i : order) names.push_back(FEntries[i].Name);
  return names;
}
