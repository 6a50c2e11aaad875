#pragma once
// The table behind text::ToPinyin, generated at build time from the Unihan
// readings (tools/pinyin_table_gen.cpp). Internal to core/util/text.

#include <cstddef>
#include <cstdint>

namespace text::pinyin_table {

// Readings: reading i is the NUL-terminated text at kBlob + kReadingOffsets[i].
extern const char kBlob[];
extern const uint32_t kReadingOffsets[];
extern const size_t kReadingCount;

// Code points in ascending order; kReadingOf[i] is the reading index of
// kCodepoints[i].
extern const char32_t kCodepoints[];
extern const uint16_t kReadingOf[];
extern const size_t kCodepointCount;

}  // namespace text::pinyin_table
