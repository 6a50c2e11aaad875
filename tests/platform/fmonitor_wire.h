#pragma once
// The file monitor's FlatBuffers messages written and read byte by byte from
// their slot tables, without the schema's generated code, so that a slip in
// the schema cannot hide on both sides of a test.

#include <cstdint>
#include <cstring>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fmwire {

inline uint32_t U32(const std::string& b, size_t at) {
  if (at + 4 > b.size()) throw std::out_of_range("u32 outside the buffer");
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
  return v;
}
inline uint16_t U16(const std::string& b, size_t at) {
  if (at + 2 > b.size()) throw std::out_of_range("u16 outside the buffer");
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | (static_cast<uint8_t>(b[at + 1]) << 8));
}

// A table of a finished buffer: where it is and its vtable's field offsets
// (0 for an absent slot).
struct TableView {
  const std::string* buf;
  size_t table;
  std::vector<uint16_t> slots;

  // The table the root offset at byte 0 names.
  static TableView Root(const std::string& b, size_t slotCount) {
    TableView t{&b, U32(b, 0), {}};
    auto soffset = static_cast<int32_t>(U32(b, t.table));
    size_t vtable = t.table - soffset;
    uint16_t vtsize = U16(b, vtable);
    for (size_t i = 0; i < slotCount; ++i) {
      size_t entry = 4 + 2 * i;
      t.slots.push_back(entry + 2 <= vtsize ? U16(b, vtable + entry) : 0);
    }
    return t;
  }
  bool Has(size_t slot) const { return slots[slot] != 0; }
  uint32_t Scalar32(size_t slot) const { return U32(*buf, table + slots[slot]); }
  uint16_t Scalar16(size_t slot) const { return U16(*buf, table + slots[slot]); }
  std::string String(size_t slot) const {
    size_t field = table + slots[slot];
    size_t at = field + U32(*buf, field);
    uint32_t len = U32(*buf, at);
    if (at + 4 + len + 1 > buf->size()) throw std::out_of_range("string outside the buffer");
    if ((*buf)[at + 4 + len] != '\0') throw std::runtime_error("string without its NUL");
    return buf->substr(at + 4, len);
  }
};

// One call of the client's event handler.
struct Delivered {
  std::string path, second;
  uint32_t mask;
  int32_t pid;
  bool operator==(const Delivered&) const = default;
};

inline void PrintTo(const Delivered& d, std::ostream* os) {
  *os << "{" << d.path << ", " << d.second << ", 0x" << std::hex << d.mask << std::dec << ", " << d.pid << "}";
}

struct Record {
  uint16_t folderIdx;
  uint16_t fileIdx;
  uint32_t mask;
  int32_t pid;
};

// Builds an `Event` buffer front to back: root offset, vtable of three slots,
// the table, then each vector (and the strings after their vector). An
// absent list leaves its slot 0.
class EventWriter {
 public:
  std::optional<std::vector<std::string>> folders;
  std::optional<std::vector<std::string>> files;
  std::optional<std::vector<Record>> records;

  std::string Finish() const {
    b_.clear();
    Put32(16);  // root table
    // vtable at 4: its size, the table's size, the three field offsets
    Put16(10);
    Put16(16);
    Put16(folders ? 4 : 0);
    Put16(files ? 8 : 0);
    Put16(records ? 12 : 0);
    Put16(0);   // padding to the table at 16
    Put32(12);  // table - vtable
    Put32(0);
    Put32(0);
    Put32(0);
    if (folders) PatchOffset(20, PutStrings(*folders));
    if (files) PatchOffset(24, PutStrings(*files));
    if (records) {
      size_t at = b_.size();
      Put32(static_cast<uint32_t>(records->size()));
      for (const Record& r : *records) {
        Put16(r.folderIdx);
        Put16(r.fileIdx);
        Put32(r.mask);
        Put32(static_cast<uint32_t>(r.pid));
      }
      PatchOffset(28, at);
    }
    return b_;
  }

 private:
  void Put16(uint16_t v) const {
    b_.push_back(static_cast<char>(v & 0xff));
    b_.push_back(static_cast<char>(v >> 8));
  }
  void Put32(uint32_t v) const {
    for (int i = 0; i < 4; ++i) b_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
  void Set32(size_t at, uint32_t v) const {
    for (int i = 0; i < 4; ++i) b_[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
  }
  // A uoffset at `field` counts from the field itself.
  void PatchOffset(size_t field, size_t target) const { Set32(field, static_cast<uint32_t>(target - field)); }
  size_t PutStrings(const std::vector<std::string>& texts) const {
    size_t vec = b_.size();
    Put32(static_cast<uint32_t>(texts.size()));
    for (size_t i = 0; i < texts.size(); ++i) Put32(0);
    for (size_t i = 0; i < texts.size(); ++i) {
      PatchOffset(vec + 4 + 4 * i, b_.size());
      Put32(static_cast<uint32_t>(texts[i].size()));
      b_ += texts[i];
      b_.push_back('\0');
      while (b_.size() % 4 != 0) b_.push_back('\0');
    }
    return vec;
  }
  mutable std::string b_;
};

}  // namespace fmwire
