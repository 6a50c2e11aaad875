#pragma once
// A ZIP archive written front to back into a byte sink, never seeking back:
// every entry is stored (method 0) behind a local header that carries no
// sizes or CRC (flag bit 3); the CRC-32 is computed over the bytes as they
// pass, and the entry ends with a data descriptor holding it and the real
// size. Close() writes the central directory and the end record.
//
// Zip64: an entry whose declared size or local-header offset reaches
// 0xFFFFFFFF carries the Zip64 extra field in both headers and a 64-bit
// data descriptor; the Zip64 end record and its locator are written when
// the archive holds 0xFFFF entries or more, or the central directory's
// offset or size reaches 0xFFFFFFFF. An entry declared below 4 GiB that
// grows to 4 GiB while it is copied cannot be described any more: Write
// refuses the byte that crosses, and the archive must be abandoned.
//
// Names are stored as given ("/"-separated for folders); a name that is
// valid UTF-8 outside ASCII gets the UTF-8 flag (bit 11). Modification
// times go in as DOS local time and as the extended-timestamp extra field
// (Unix seconds, UTC).
//
// Memory: the central directory records of the entries so far (name and a
// few numbers each), nothing of the data. One object per archive, used from
// one thread.

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace service {

class ZipStream {
 public:
  // Takes bytes in order; false when they could not be delivered (the
  // archive is then abandoned: every later call answers false).
  using Sink = std::function<bool(std::string_view)>;

  explicit ZipStream(Sink sink);
  ZipStream(const ZipStream&) = delete;
  ZipStream& operator=(const ZipStream&) = delete;

  struct Entry {
    std::string name;
    uint64_t size = 0;      // the size expected (it decides Zip64)
    time_t modTime = 0;     // Unix seconds
    uint32_t mode = 0100644;  // st_mode: type and permission bits
  };

  // Writes the local header of a new entry; the previous one must have
  // been ended. False when the sink failed or an entry is open.
  bool BeginEntry(const Entry& entry);
  // Adds data to the open entry. False when the sink failed, no entry is
  // open, or the entry would reach 4 GiB without Zip64.
  bool Write(std::string_view data);
  // Writes the data descriptor of the open entry. False when the sink
  // failed or no entry is open.
  bool EndEntry();
  // Writes the central directory and the end records. No entry may be
  // open. False when the sink failed.
  bool Close();

  // Entries ended so far.
  size_t Entries() const { return central_.size(); }
  // Bytes handed to the sink so far.
  uint64_t Offset() const { return offset_; }

 private:
  struct Central {
    std::string name;
    uint64_t size = 0;
    uint64_t offset = 0;
    uint32_t crc = 0;
    uint32_t mode = 0;
    time_t modTime = 0;
    bool zip64 = false;
  };
  bool Emit(std::string_view bytes);

  Sink sink_;
  bool failed_ = false;
  bool open_ = false;
  uint64_t offset_ = 0;
  Central current_;
  std::vector<Central> central_;
};

}  // namespace service
