#pragma once
// The natural ("human") order of folder and file names: "img2" before
// "img10", Chinese names in pinyin order. Thread-safe; the collator behind it
// is made once, on first use.

#include <string_view>

namespace common {

// True when `left` sorts before `right`. Both names are split into maximal
// runs of ASCII digits and of other bytes; runs are compared in turn, digit
// runs by value ("01" equals "1", so neither is less) and every other pair by
// the Chinese collation of their UTF-8 texts; runs that collate equal (they
// differ only in ignorable characters, say) count as equal. Digit runs too big
// for 64 bits are collated as texts, which is the one place where the order
// is not transitive ("2" < "10" by value, "10" < "2" + 19 zeros < "2" as texts). When all shared runs are equal, the name with fewer
// runs is less ("a" before "a1"); an empty name is never less nor greater.
bool Compare(std::string_view left, std::string_view right);

}  // namespace common
