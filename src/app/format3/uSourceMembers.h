// The member names of a source object that several parts of the program
// read, once, so that a misspelling cannot hide in one copy.
#pragma once

inline constexpr char16_t kBookSourceUrl[] = u"bookSourceUrl";
inline constexpr char16_t kBookSourceName[] = u"bookSourceName";
inline constexpr char16_t kBookSourceGroup[] = u"bookSourceGroup";
inline constexpr char16_t kLastUpdateTime[] = u"lastUpdateTime";
inline constexpr char16_t kRespondTime[] = u"respondTime";
