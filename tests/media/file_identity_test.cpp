// File identity hash, modification time, JPEG header size, GIF size and
// motion kinds over files made at test time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "core/common/errors.h"
#include "core/exif_media.h"
#include "core/util/fileutil/fileutil.h"
#include "core/util/image/image.h"
#include "core/util/image/jpeg_header.h"
#include "hubutils/digest/sha256.h"

namespace {

namespace fs = std::filesystem;
using exiftest::MediaDir;
using exiftest::ReadBytes;
using exiftest::WriteBytes;
using hubutils::digest::Sha256Hex;

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Overwrites bytes in a copy, so the caller's string stays as it was. The length is kept as long
// as the patch fits; one that runs past the end makes the string longer, and a start beyond the
// end throws std::out_of_range.
std::string Patched(std::string bytes, size_t at, const std::string& with) {
  bytes.replace(at, with.size(), with);
  return bytes;
}

// ---- identity hash and modification time ----

TEST(FileHashTest, DigestTextByFileSize) {
  // Two rules meet at 65536 bytes. The 65535 byte case hashes the hex SHA-256 of the content once
  // more. From 65536 on, the hashed text is a number in hex without leading zeros: the file size
  // plus the 64-bit little-endian words of the first and the last 64 KiB, added modulo 2^64.
  MediaDir media;
  // The expected text can be worked out by hand. The size 70000 is 0x11170. Byte 0 adds 1. The
  // last block starts at 70000 - 65536 = 4464, so byte 30000 lies in both blocks, each time as the
  // low byte of a word, and adds 2 + 2. That gives 0x11175. Byte 69999 is the top byte of its word
  // and adds 1 << 56, which makes 100000000011175.
  std::string overlap(70000, '\0');
  overlap[0] = 1;      // first block only: word 0
  overlap[30000] = 2;  // in both blocks, which overlap below 128 KiB: counted twice
  overlap[69999] = 1;  // last block only: top byte of its last word
  // In the FF case each word is -1 and both blocks cover the whole file, so 2 * 8192 words give
  // -16384, and 65536 - 16384 = 49152 is c000.
  const struct {
    const char* name;
    std::string content;
    std::string hash;
  } cases[] = {
      {"abc", "abc", "dfe7a23fefeea519e9bbfdd1a6be94c4b2e4529dd6b7cbea83f9959c2621b13c"},
      {"empty", "", Sha256Hex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855")},
      {"65535 bytes, SHA-256 of the content", std::string(65535, 'x'), Sha256Hex(Sha256Hex(std::string(65535, 'x')))},
      {"65536 zeros, digest text 10000", std::string(65536, '\0'),
       "39e5b4830d4d9c14db7368a95b65d5463ea3d09520373723430c03a5a453b5df"},
      // 16384 words of all ones wrap to -16384; the size takes the sum past 2^64.
      {"65536 x FF, wrap-around", std::string(65536, '\xFF'), Sha256Hex("c000")},
      {"70000 bytes, overlapping blocks", overlap, Sha256Hex("100000000011175")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name doubles as the file name, so it must not contain a slash.
    const std::string path = media.File(c.name);
    ASSERT_TRUE(WriteBytes(path, c.content));
    auto hash = image::GetFileHash(path);
    // The streamed text is evaluated when the assertion fails and not otherwise, so error() is not
    // called on a result that holds a value.
    ASSERT_TRUE(hash) << hash.error().Text();
    EXPECT_EQ(*hash, c.hash);
  }
}

// Pins the edge of the first block: byte 65535 is the last one that counts and byte 65536 the
// first that does not. A change in the middle of a large file therefore goes unnoticed by design
// of the hash, while one more byte changes both the size and the content of the last block.
TEST(FileHashTest, LargeFilesCountOnlySizeAndOuterBlocks) {
  MediaDir media;
  const std::string path = media.Sized("big", 10 << 20);
  // Every case is patched from this first content, not from what the case before it wrote. The
  // cases that expect a new hash also need the fixture to hold something other than 7F at the
  // patched place.
  const std::string bytes = ReadBytes(path);
  auto before = image::GetFileHash(path);
  ASSERT_TRUE(before) << before.error().Text();
  const struct {
    const char* name;
    std::string content;
    bool same;
  } cases[] = {
      {"middle byte changed", Patched(bytes, bytes.size() / 2, "\x7F"), true},
      {"byte 65536 changed", Patched(bytes, 65536, "\x7F"), true},
      {"byte 65535 changed", Patched(bytes, 65535, "\x7F"), false},
      {"last byte changed", Patched(bytes, bytes.size() - 1, "\x7F"), false},
      {"one byte longer", bytes + std::string(1, bytes.back()), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteBytes(path, c.content));
    auto after = image::GetFileHash(path);
    ASSERT_TRUE(after) << after.error().Text();
    EXPECT_EQ(*after == *before, c.same);
  }
}

TEST(FileHashTest, ModificationTimeComesFromTheSameStatusEvenWhenHashingFails) {
  MediaDir media;
  const std::string file = media.Sized("f", 100);
  // The first entry is the access time and the second the modification time. They differ, so
  // returning the wrong one would fail.
  const timespec when[2] = {{1600000000, 0}, {1612235045, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), when, 0), 0);
  // The directory is stamped after the file was made, because creating an entry moves a
  // directory's own time. Nothing may be created in it between here and the folder check below.
  ASSERT_EQ(::utimensat(AT_FDCWD, media.Path().c_str(), when, 0), 0);
  // The cast brings the sum to the tick of system_clock, which may be coarser than a nanosecond
  // depending on the standard library.
  const auto expected =
      std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(1612235045) + std::chrono::nanoseconds(123456789)));

  auto both = image::GetFileHashAndModTime(file);
  ASSERT_TRUE(both.Hash) << both.Hash.error().Text();
  // Both ways to the hash must agree, or files hashed by one would not match those hashed by the
  // other.
  EXPECT_EQ(*both.Hash, *image::GetFileHash(file));
  EXPECT_EQ(both.ModTime, expected);
  auto alone = image::GetModTime(file);
  ASSERT_TRUE(alone) << alone.error().Text();
  EXPECT_EQ(*alone, expected);

  // A directory opens and has a status, but cannot be read.
  auto folder = image::GetFileHashAndModTime(media.Path());
  ASSERT_FALSE(folder.Hash);
  EXPECT_TRUE(Contains(folder.Hash.error().Text(), "is a directory")) << folder.Hash.error().Text();
  EXPECT_EQ(folder.ModTime, expected) << "the time read before the failure comes back beside it";

  // Here the open itself fails, so there is no status to take a time from and both halves come
  // back without a value.
  auto missing = image::GetFileHashAndModTime(media.File("none"));
  ASSERT_FALSE(missing.Hash);
  EXPECT_TRUE(fileutil::IsNotExist(missing.Hash.error())) << missing.Hash.error().Text();
  EXPECT_FALSE(missing.ModTime);
  auto missingTime = image::GetModTime(media.File("none"));
  ASSERT_FALSE(missingTime);
  EXPECT_TRUE(fileutil::IsNotExist(missingTime.error())) << missingTime.error().Text();

  // An empty path gets a message of its own instead of a "does not exist" error.
  auto empty = image::GetFileHashAndModTime("");
  ASSERT_FALSE(empty.Hash);
  EXPECT_EQ(empty.Hash.error().Text(), "file path can not be empty");
  EXPECT_FALSE(empty.ModTime);
}

// ---- JPEG header size ----

TEST(JpegHeaderTest, SizeFromTheFrameHeader) {
  // The frame header stores the height before the width. The sizes in the table have unequal
  // sides, so a swap of the two would show in each row.
  MediaDir media;
  const std::string progressive = media.ProgressiveJpeg("progressive.jpg", 300, 200);
  const std::string progressiveBytes = ReadBytes(progressive);
  // FF C2 starts a progressive frame and FF C0 a baseline one. If the fixture held both, the walk
  // could pass without knowing the progressive marker.
  ASSERT_TRUE(Contains(progressiveBytes, "\xFF\xC2") && !Contains(progressiveBytes, "\xFF\xC0"))
      << "the fixture must carry only a progressive frame header";
  // Two fill bytes stand before the marker's own FF, hence three FF in a row before C0.
  const std::string filled = media.JpegWithFill("filled.jpg", 2, 64, 48);
  ASSERT_TRUE(Contains(ReadBytes(filled), "\xFF\xFF\xFF\xC0"));
  const struct {
    const char* name;
    std::string path;
    int width, height;
  } cases[] = {
      {"baseline", media.Jpeg("baseline.jpg", 4032, 3024), 4032, 3024},
      {"portrait", media.Jpeg("portrait.jpg", 30, 70), 30, 70},
      {"progressive", progressive, 300, 200},
      {"FF FF fill bytes before SOF0", filled, 64, 48},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto size = image::GetJpegDimensionsByHeader(c.path);
    ASSERT_TRUE(size) << size.error().Text();
    EXPECT_EQ(size->Width, c.width);
    EXPECT_EQ(size->Height, c.height);
  }
}

TEST(JpegHeaderTest, FilesThatAreNoJpegSayWhy) {
  MediaDir media;
  const std::string png = media.PngAlpha("a.png");
  // The segment length 00 04 counts its own two bytes, so two bytes of content follow it and the
  // next marker read meets the end of the file. The explicit size 8 is needed because the literal
  // contains zero bytes.
  const std::string noFrame = media.File("no-frame.jpg");
  // SOI, one APP0 segment, then the end of the file.
  ASSERT_TRUE(WriteBytes(noFrame, std::string("\xFF\xD8\xFF\xE0\x00\x04\x00\x00", 8)));
  // Errors are compared by their beginning, which leaves the system's own wording after "open
  // <path>: " out of the test.
  const struct {
    const char* name;
    std::string path, error;
  } cases[] = {
      {"png", png, "not a valid JPEG file"},
      {"missing", media.File("none.jpg"), "failed to open file: open " + media.File("none.jpg") + ": "},
      {"no frame header", noFrame, "failed to read marker: EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto size = image::GetJpegDimensionsByHeader(c.path);
    ASSERT_FALSE(size);
    EXPECT_TRUE(size.error().Text().starts_with(c.error)) << size.error().Text();
  }
}

TEST(JpegHeaderTest, HostileBytesEndInAnError) {
  // Literals with a zero byte are given an explicit size, since a string built from a plain
  // literal would stop at the first zero. A segment length includes its own two bytes, so lengths
  // 0 and 1 would mean skipping -2 and -1 bytes and must fail, or the walk could go round without
  // end. A length of FF FF skips 65533 bytes ahead; passing the end is not an error by itself, and
  // the next marker read reports it.
  const struct {
    const char* name;
    std::string bytes, error;
  } cases[] = {
      {"empty", "", "not a valid JPEG file"},
      {"one byte", "\xFF", "not a valid JPEG file"},
      {"no marker start", std::string("\xFF\xD8\x00", 3), "invalid marker"},
      {"only fill bytes", "\xFF\xD8\xFF\xFF\xFF", "failed to read marker: EOF"},
      {"length cut", std::string("\xFF\xD8\xFF\xE1\x00", 5), "failed to read segment length: unexpected EOF"},
      {"length 0 would step back", std::string("\xFF\xD8\xFF\xE1\x00\x00", 6), "failed to skip segment"},
      {"length 1 would step back", std::string("\xFF\xD8\xFF\xE1\x00\x01", 6), "failed to skip segment"},
      {"length past the end", "\xFF\xD8\xFF\xE1\xFF\xFF", "failed to read marker: EOF"},
      {"frame header cut", std::string("\xFF\xD8\xFF\xC0\x00\x11\x08\x00", 8),
       "failed to read dimensions: unexpected EOF"},
      // Segments of length 2 move forward by their own four bytes only.
      {"empty segments", std::string("\xFF\xD8\xFF\xE1\x00\x02\xFF\xE2\x00\x02", 10), "failed to read marker: EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The walk runs over memory here, so the broken inputs need no files.
    auto size = image::jpeg::WalkHeader(image::jpeg::MemorySource(c.bytes));
    ASSERT_FALSE(size) << size->Width << "x" << size->Height;
    EXPECT_TRUE(size.error().Text().starts_with(c.error)) << size.error().Text();
  }
}

TEST(JpegHeaderTest, EveryPrefixOfARealJpegAndRandomBytesFail) {
  MediaDir media;
  const std::string whole = ReadBytes(media.Jpeg("real.jpg", 40, 30));
  // Looks for a baseline frame header, which the fixture must therefore write; the assertion below
  // stops the test if it did not.
  const size_t sof0 = whole.find("\xFF\xC0");
  ASSERT_NE(sof0, std::string::npos);
  // The walk needs the marker, the length and the five bytes up to the width.
  const size_t needed = sof0 + 2 + 2 + 5;
  // The five bytes are one of precision, two of height and two of width. A prefix that lacks even
  // the last byte of the width must fail, and the one of exactly this length, tried after the
  // loop, must succeed.
  for (size_t n = 0; n < needed; ++n) {
    auto size = image::jpeg::WalkHeader(image::jpeg::MemorySource(std::string_view(whole).substr(0, n)));
    EXPECT_FALSE(size) << "prefix of " << n << " bytes";
  }
  auto full = image::jpeg::WalkHeader(image::jpeg::MemorySource(std::string_view(whole).substr(0, needed)));
  ASSERT_TRUE(full) << full.error().Text();
  EXPECT_EQ(full->Width, 40);
  EXPECT_EQ(full->Height, 30);

  // Random segments after a start of image: whatever the walk meets, it ends
  // in one of its own errors (a size only where a frame header happens to be).
  const std::string texts[] = {"invalid marker", "failed to read marker: ", "failed to read segment length: ",
                               "failed to read dimensions: ", "failed to skip segment: "};
  // A fixed seed gives the same bytes on every run, so the round number in a failure message is
  // enough to repeat it.
  std::mt19937 random(25);
  for (int round = 0; round < 500; ++round) {
    std::string bytes(1 + random() % 512, '\0');
    for (char& b : bytes) b = static_cast<char>(random());
    // Every input starts as a JPEG does, which is why "not a valid JPEG file" is missing from the
    // accepted texts. For a string of one byte, replace puts two in its place, so the shortest
    // input is the start marker alone.
    bytes.replace(0, 2, "\xFF\xD8");
    auto size = image::jpeg::WalkHeader(image::jpeg::MemorySource(bytes));
    // Random bytes may contain a complete frame header, and a size is then a correct answer.
    if (size) continue;
    EXPECT_TRUE(std::ranges::any_of(texts, [&](const std::string& t) { return size.error().Text().starts_with(t); }))
        << "round " << round << ": " << size.error().Text();
  }
}

// ---- GIF size ----

TEST(GifSizeTest, FirstFrameSizeOrTheDecoderError) {
  MediaDir media;
  const std::string gif = media.Gif("a.gif", 70, 30);
  auto size = image::GetGifSize(gif);
  ASSERT_TRUE(size) << size.error().Text();
  EXPECT_EQ(size->Width, 70);
  EXPECT_EQ(size->Height, 30);

  // Half of a valid file still starts with a correct GIF header, so the failure has to come from
  // reading the rest.
  const std::string bytes = ReadBytes(gif);
  const std::string cut = media.File("cut.gif");
  ASSERT_TRUE(WriteBytes(cut, bytes.substr(0, bytes.size() / 2)));
  // Carries a GIF name over PNG content, so the name alone must not be enough.
  const std::string png = media.File("png.gif");
  fs::copy_file(media.PngAlpha("a.png"), png);
  // libvips would end the process on an empty file.
  const std::string empty = media.File("empty.gif");
  ASSERT_TRUE(WriteBytes(empty, ""));
  // A 1x1 screen whose one frame claims 60000 x 40000 pixels: the decoder
  // would allocate the whole canvas, and a failed allocation ends the process.
  const std::string huge = media.File("huge.gif");
  // GIF numbers are little-endian: after the 2C that starts the frame and its zero offsets, 60 EA
  // is a width of 60000 and 40 9C a height of 40000, or 2.4 billion pixels from a file of 35
  // bytes. The size is explicit because of the zero bytes.
  ASSERT_TRUE(WriteBytes(huge, std::string("GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff"
                                           "\x2c\x00\x00\x00\x00\x60\xea\x40\x9c\x00\x02\x02\x44\x01\x00\x3b",
                                           35)));
  for (const std::string& bad : {cut, png, empty, huge}) {
    SCOPED_TRACE(bad);
    auto r = image::GetGifSize(bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Text().starts_with("decode " + bad + ": ")) << r.error().Text();
  }
  // The thumbnail path must refuse the same file too, here with the "not supported" error in place
  // of a decode error.
  auto thumb = image::imagingThumbGenerator(huge, media.File("huge.jpg"), "gif", 240);
  ASSERT_FALSE(thumb);
  EXPECT_TRUE(thumb.error().Is(common::ErrNotSupportedYet())) << thumb.error().Text();
  // Kept apart from the loop above because a missing file must remain recognisable as such by
  // IsNotExist.
  auto missing = image::GetGifSize(media.File("none.gif"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(fileutil::IsNotExist(missing.error())) << missing.error().Text();
}

// A JPEG of 1 x 37662 grey pixels (found by fuzzing): with a side of 0 the
// resize got a scale of 0 and libvips failed an assertion, ending the process.
TEST(ImageLibraryThumbTest, ASideOfZeroOrLessIsRefusedBeforeDecoding) {
  // After FF C0 come the length 00 0B and the precision 08, then the height 93 1E = 37662 and the
  // width 00 01.
  static const char kTall[] =
      "\xff\xd8\x3c\x34\xff\xc0\x00\x0b\x08\x93\x1e\x00\x01\x01\x01\x11\x99\xf9\xfb\xff\xda\x00\x08"
      "\x01\x01\x00\x00\x3f\x00\x81";
  MediaDir media;
  const std::string src = media.File("tall.jpg");
  // The literal holds zero bytes, so its size is taken from the array, less the terminating zero
  // that the compiler adds.
  ASSERT_TRUE(WriteBytes(src, std::string(kTall, sizeof kTall - 1)));
  for (int side : {0, -1}) {
    SCOPED_TRACE(side);
    const std::string dst = media.File("tall_thumb.jpg");
    auto r = image::imagingThumbGenerator(src, dst, "jpeg", side);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(common::ErrNotSupportedYet())) << r.error().Text();
    // The refusal must come before the target is created, or an empty thumbnail would be left
    // behind.
    EXPECT_FALSE(std::filesystem::exists(dst));
  }
}

// ---- motion kinds ----

// A tail record written from the byte values of the format by hand.
std::string Tail(const std::string& identifier) {
  // Both marker runs are 15 bytes long, so a tail is 30 bytes plus the identifier; Tail("abc") has
  // 33. The explicit sizes are needed for the zero bytes in the first run.
  const std::string start("\x63\x61\x6D\x65\x72\x61\x6C\x62\x75\x6D\x21\x00\x00\x00\x2F", 15);
  const std::string end("\xFF\xFF\xFF\xFF\x1B\x2A\x39\x48\x57\x66\x75\x84\x93\xA2\xB3", 15);
  return start + identifier + end;
}

// The table fixes the order of the checks. For jpg, jpeg and heic the content is scanned for
// ftypmp42 or ftypisom, and the earliest one decides. When none is found, the last 64 bytes are
// searched for a tail. An mp4 goes straight to the tail, and png or an upper-case JPG gets neither
// check.
TEST(MotionPhotoTest, KindByTypeAndContent) {
  MediaDir media;
  // The fixture's own bytes must contain neither brand nor a tail, or the cases that expect no
  // motion would fail.
  const std::string base = ReadBytes(media.Sized("base", 60000));
  const std::string mp42 = "ftypmp42", isom = "ftypisom";
  // The scan begins at offset 4, because a box has a four-byte size ahead of its type, so its
  // second piece begins at piece + 4. Patching at piece + 4 - 3 leaves three bytes of "ftypisom"
  // in the first piece and five in the second, and a scan that kept nothing between pieces would
  // miss it. The large file is two pieces and 4096 bytes long, so the last piece is a short one.
  const size_t piece = 4 << 20;
  const std::string large = ReadBytes(media.Sized("large", 2 * piece + 4096));
  // Rows without an identifier expect an empty one. In "end marker first", 18 is the 15 byte start
  // plus "abc", so the two halves are swapped and the end marker comes before the start. In the
  // row after it, 64 trailing bytes push the tail out of the searched range.
  const struct {
    const char* name;
    std::string type, content;
    int kind;
    std::string identifier = "";
  } cases[] = {
      {"ftypmp42 at 40000", "jpg", Patched(base, 40000, mp42), image::kMotionMp42},
      {"ftypisom only", "jpeg", Patched(base, 40000, isom), image::kMotionIsom},
      {"isom before mp42: first wins", "heic", Patched(Patched(base, 100, isom), 200, mp42), image::kMotionIsom},
      {"mp42 before isom", "jpg", Patched(Patched(base, 100, mp42), 200, isom), image::kMotionMp42},
      {"at offset 4", "jpg", Patched(base, 4, isom), image::kMotionIsom},
      {"at offset 3 is not looked at", "jpg", Patched(base, 3, isom), image::kMotionNone},
      {"ends inside the run", "jpg", base + "ftypmp4", image::kMotionNone},
      {"ftyp with another brand", "jpg", Patched(base, 500, "ftypqt  "), image::kMotionNone},
      {"across the scan's 4 MiB pieces", "jpg", Patched(large, piece + 4 - 3, isom), image::kMotionIsom},
      {"in the last piece", "jpg", Patched(large, large.size() - 8, mp42), image::kMotionMp42},
      {"mp4 is never scanned", "mp4", Patched(base, 40000, mp42), image::kMotionNone},
      {"box wins over a tail", "jpg", Patched(base, 40000, mp42) + Tail("abc"), image::kMotionMp42},
      {"picture without box: tail", "jpg", base + Tail("abc"), image::kMotionTail, "abc"},
      {"heic tail", "heic", base + Tail("abc"), image::kMotionTail, "abc"},
      {"mp4 tail", "mp4", base + Tail("clip-7"), image::kMotionTail, "clip-7"},
      {"whole file shorter than 64 bytes", "mp4", Tail("abc"), image::kMotionTail, "abc"},
      {"empty identifier", "mp4", base + Tail(""), image::kMotionTail, ""},
      {"the fixed identifier", "heic", base + Tail("motionphoto00010000000000000"), image::kMotionNone},
      {"end marker first", "heic", base + Tail("abc").substr(18) + Tail("abc").substr(0, 18), image::kMotionNone},
      {"tail before the last 64 bytes", "heic", base + Tail("abc") + std::string(64, 'z'), image::kMotionNone},
      {"type compared exactly", "JPG", Patched(base, 40000, mp42) + Tail("abc"), image::kMotionNone},
      {"png", "png", Patched(base, 40000, mp42) + Tail("abc"), image::kMotionNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file name has no extension, so the kind can depend on the type argument and the content
    // but not on the name.
    const std::string path = media.File("motion");
    ASSERT_TRUE(WriteBytes(path, c.content));
    auto r = image::CheckMotionPhotoType(path, c.type, "any make");
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Type, c.kind);
    EXPECT_EQ(r->ContentIdentifier, c.identifier);
  }
}

// Uses whole movies appended to a JPEG, where the table above patches bare brand texts into filler
// bytes.
TEST(MotionPhotoTest, JpegsWithAnAppendedMovie) {
  MediaDir media;
  const struct {
    std::string brand;
    int kind;
  } cases[] = {{"mp42", image::kMotionMp42}, {"isom", image::kMotionIsom}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.brand);
    const std::string path = media.JpegWithMp4("motion-" + c.brand + ".jpg", c.brand);
    ASSERT_FALSE(path.empty());
    auto r = image::CheckMotionPhotoType(path, "jpg", "");
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Type, c.kind);
  }
}

TEST(MotionPhotoTest, WhatIsOpenedAndWhatFails) {
  MediaDir media;
  // The file does not exist, so success shows that nothing was opened. The same holds for the png
  // below.
  auto livp = image::CheckMotionPhotoType(media.File("none.livp"), "livp", "");
  ASSERT_TRUE(livp) << "a live-photo container is known by its type alone: " << livp.error().Text();
  EXPECT_EQ(livp->Type, image::kMotionLivp);
  EXPECT_EQ(livp->ContentIdentifier, "");

  auto png = image::CheckMotionPhotoType(media.File("none.png"), "png", "");
  ASSERT_TRUE(png) << "a png is never opened: " << png.error().Text();
  EXPECT_EQ(png->Type, image::kMotionNone);

  // Covers both paths that do open the file: the scan for jpg and heic, and the tail search alone
  // for mp4.
  for (const char* type : {"jpg", "heic", "mp4"}) {
    SCOPED_TRACE(type);
    auto missing = image::CheckMotionPhotoType(media.File("none"), type, "");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(fileutil::IsNotExist(missing.error())) << missing.error().Text();
  }
  // A folder opens but cannot be read: the scan finds nothing and the tail
  // test reports the read.
  auto folder = image::CheckMotionPhotoType(media.Path(), "jpeg", "");
  ASSERT_FALSE(folder);
  EXPECT_TRUE(Contains(folder.error().Text(), "is a directory")) << folder.error().Text();
}

}  // namespace
