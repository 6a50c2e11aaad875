/*
 * Writes a ZIP archive of uncompressed entries to a sink, front to back, never returning to bytes
 * already sent. The calls run BeginEntry, Write as often as needed, EndEntry, and after the last
 * entry Close. Because a header leaves before its data is known, CRC and sizes follow the data in
 * a descriptor and are repeated in the directory that Close writes. Emit keeps offset_ equal to
 * the bytes the sink accepted, the source of the positions stored in the archive. Once failed_ is
 * set, every later call returns false.
 */
#include "core/service/zip_stream.h"

#include <zlib.h>

#include <utility>

namespace service {
namespace {

constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint32_t kDescriptorSig = 0x08074b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kZip64EndSig = 0x06064b50;
constexpr uint32_t kZip64LocatorSig = 0x07064b50;
constexpr uint16_t kZip64Tag = 0x0001;
constexpr uint16_t kTimeTag = 0x5455;
// Both a limit and a mark: a 32-bit field holding this value sends the reader to the Zip64 data. A
// real value equal to it must therefore go there too, hence the >= tests.
constexpr uint64_t kMax32 = 0xFFFFFFFF;
constexpr uint64_t kMax16 = 0xFFFF;
constexpr uint16_t kFlagDescriptor = 1 << 3;
constexpr uint16_t kFlagUtf8 = 1 << 11;
// Made by Unix (3), spec version 4.5 (the Zip64 one).
constexpr uint16_t kMadeBy = (3 << 8) | 45;
constexpr uint16_t kNeeds = 20;
constexpr uint16_t kNeedsZip64 = 45;

// Low byte first, whatever the host's byte order: 0x04034b50 goes out as 50 4B 03 04.
void Put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
void Put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void Put64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Whether `s` is valid UTF-8 with at least one byte outside ASCII.
bool NeedsUtf8Flag(std::string_view s) {
  bool wide = false;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t n = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 0;
    // The length test keeps the loop below inside the string. Stray continuation bytes and C0 or
    // C1 have n 0 and end here.
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    wide = true;
    i += n;
  }
  return wide;
}

// DOS date (high half) and time (low half) of `t` in local time; times
// before 1980 go as 1980-01-01 00:00.
uint32_t DosTime(time_t t) {
  struct tm tm = {};
  localtime_r(&t, &tm);
  // tm_year counts from 1900, so 80 is 1980.
  if (tm.tm_year < 80) return (1 << 5 | 1) << 16;
  const uint32_t date = static_cast<uint32_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  // Seconds have five bits and go in steps of two: 10:30:07 is 20480 + 960 + 3 = 21443.
  const uint32_t time = static_cast<uint32_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  return date << 16 | time;
}

// Carries the time as Unix seconds, free of the time zone and two-second step of the DOS field.
// The 5 is the flag byte plus four bytes of time.
void PutTimeExtra(std::string& out, time_t t) {
  Put16(out, kTimeTag);
  Put16(out, 5);
  out.push_back(1);  // modification time present
  Put32(out, static_cast<uint32_t>(t));
}

}  // namespace

ZipStream::ZipStream(Sink sink) : sink_(std::move(sink)) {}

bool ZipStream::Emit(std::string_view bytes) {
  if (failed_) return false;
  if (!sink_(bytes)) {
    failed_ = true;
    return false;
  }
  // Advances only after the sink took the bytes.
  offset_ += bytes.size();
  return true;
}

bool ZipStream::BeginEntry(const Entry& entry) {
  if (failed_ || open_) return false;
  current_ = Central{};
  current_.name = entry.name;
  // Taken before the header is emitted, so it points at the header itself.
  current_.offset = offset_;
  current_.mode = entry.mode;
  current_.modTime = entry.modTime;
  // Settled here from the announced size, since the header cannot be changed later. It also fixes
  // the limit in Write and the field width in the descriptor.
  current_.zip64 = entry.size >= kMax32 || offset_ >= kMax32;
  current_.crc = static_cast<uint32_t>(crc32(0, nullptr, 0));

  const uint16_t flags = kFlagDescriptor | (NeedsUtf8Flag(entry.name) ? kFlagUtf8 : 0);
  std::string extra;
  if (current_.zip64) {
    // Sizes unknown yet: zero here, the real ones in the descriptor.
    Put16(extra, kZip64Tag);
    Put16(extra, 16);
    Put64(extra, 0);
    Put64(extra, 0);
  }
  PutTimeExtra(extra, entry.modTime);

  std::string h;
  h.reserve(30 + entry.name.size() + extra.size());
  Put32(h, kLocalSig);
  Put16(h, current_.zip64 ? kNeedsZip64 : kNeeds);
  Put16(h, flags);
  Put16(h, 0);  // stored
  Put32(h, DosTime(entry.modTime));
  Put32(h, 0);  // CRC, in the descriptor
  Put32(h, current_.zip64 ? kMax32 : 0);
  Put32(h, current_.zip64 ? kMax32 : 0);
  Put16(h, static_cast<uint16_t>(entry.name.size()));
  Put16(h, static_cast<uint16_t>(extra.size()));
  h += entry.name;
  h += extra;
  // The length field has 16 bits, so a name of 65535 bytes passes and a longer one fails the whole
  // stream.
  if (entry.name.size() > kMax16 || !Emit(h)) {
    failed_ = true;
    return false;
  }
  open_ = true;
  return true;
}

bool ZipStream::Write(std::string_view data) {
  if (failed_ || !open_) return false;
  // Checked before anything is sent: at size 4294967290, four more bytes are accepted, while five
  // would reach the mark and fail the stream.
  if (!current_.zip64 && current_.size + data.size() >= kMax32) {
    failed_ = true;
    return false;
  }
  current_.crc = static_cast<uint32_t>(
      crc32(current_.crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  current_.size += data.size();
  return Emit(data);
}

bool ZipStream::EndEntry() {
  if (failed_ || !open_) return false;
  std::string d;
  Put32(d, kDescriptorSig);
  Put32(d, current_.crc);
  // Follows the header's choice, not the real size: an entry announced as 5 GB that received 10
  // bytes still gets 8-byte fields. Both sizes are equal because the data is stored.
  if (current_.zip64) {
    Put64(d, current_.size);
    Put64(d, current_.size);
  } else {
    Put32(d, static_cast<uint32_t>(current_.size));
    Put32(d, static_cast<uint32_t>(current_.size));
  }
  if (!Emit(d)) return false;
  open_ = false;
  // Recorded only after its descriptor went out, so the directory lists finished entries only.
  central_.push_back(std::move(current_));
  return true;
}

bool ZipStream::Close() {
  if (failed_ || open_) return false;
  const uint64_t dirOffset = offset_;
  std::string out;
  for (const Central& e : central_) {
    // Judged by the bytes really written, unlike the zip64 flag, so that same 10-byte entry has
    // plain 32-bit sizes here.
    const bool bigSize = e.size >= kMax32;
    const bool bigOffset = e.offset >= kMax32;
    std::string extra;
    if (bigSize || bigOffset) {
      // Only the fields whose 32-bit slot holds the mark, in this order.
      Put16(extra, kZip64Tag);
      // Gives 16 for a large size alone, 8 for a large offset alone and 24 for both.
      Put16(extra, static_cast<uint16_t>((bigSize ? 16 : 0) + (bigOffset ? 8 : 0)));
      if (bigSize) {
        Put64(extra, e.size);
        Put64(extra, e.size);
      }
      if (bigOffset) Put64(extra, e.offset);
    }
    PutTimeExtra(extra, e.modTime);
    out.clear();
    Put32(out, kCentralSig);
    Put16(out, kMadeBy);
    Put16(out, e.zip64 ? kNeedsZip64 : kNeeds);
    Put16(out, kFlagDescriptor | (NeedsUtf8Flag(e.name) ? kFlagUtf8 : 0));
    Put16(out, 0);
    Put32(out, DosTime(e.modTime));
    Put32(out, e.crc);
    Put32(out, bigSize ? kMax32 : static_cast<uint32_t>(e.size));
    Put32(out, bigSize ? kMax32 : static_cast<uint32_t>(e.size));
    Put16(out, static_cast<uint16_t>(e.name.size()));
    Put16(out, static_cast<uint16_t>(extra.size()));
    Put16(out, 0);  // comment
    Put16(out, 0);  // disk
    Put16(out, 0);  // internal attributes
    // The Unix mode belongs in the upper half, which readers interpret by the Unix mark in
    // kMadeBy.
    Put32(out, e.mode << 16);
    Put32(out, bigOffset ? kMax32 : static_cast<uint32_t>(e.offset));
    out += e.name;
    out += extra;
    if (!Emit(out)) return false;
  }
  const uint64_t dirSize = offset_ - dirOffset;
  const uint64_t count = central_.size();
  const bool zip64 = count >= kMax16 || dirOffset >= kMax32 || dirSize >= kMax32;
  out.clear();
  if (zip64) {
    // Nothing of this tail has been emitted yet, so offset_ is where the Zip64 end record will
    // start; the locator needs that position.
    const uint64_t endOffset = offset_;
    Put32(out, kZip64EndSig);
    // The record's 56 bytes less the 4 of the signature and the 8 of this field.
    Put64(out, 44);  // size of the rest of this record
    Put16(out, kMadeBy);
    Put16(out, kNeedsZip64);
    Put32(out, 0);
    Put32(out, 0);
    Put64(out, count);
    Put64(out, count);
    Put64(out, dirSize);
    Put64(out, dirOffset);
    Put32(out, kZip64LocatorSig);
    Put32(out, 0);
    Put64(out, endOffset);
    Put32(out, 1);  // disks
  }
  Put32(out, kEndSig);
  Put16(out, 0);
  Put16(out, 0);
  // With 70000 entries this holds 65535 and the true count stands in the Zip64 record; when only
  // offset or size is large, the true count stays here.
  Put16(out, zip64 && count >= kMax16 ? kMax16 : static_cast<uint16_t>(count));
  Put16(out, zip64 && count >= kMax16 ? kMax16 : static_cast<uint16_t>(count));
  Put32(out, dirSize >= kMax32 ? kMax32 : static_cast<uint32_t>(dirSize));
  Put32(out, dirOffset >= kMax32 ? kMax32 : static_cast<uint32_t>(dirOffset));
  Put16(out, 0);  // comment
  return Emit(out);
}

}  // namespace service
