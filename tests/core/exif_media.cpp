/*
 * Makes the media files that other tests work on and stands in for exiftool where a test needs to
 * control its behaviour. Pictures and movies come from running vips and ffmpeg, or are assembled
 * byte by byte where an exact layout is needed, as for the TIFF-based raw files. The MediaDir
 * makers return the path of the new file, or an empty string when it could not be made; failed
 * commands and failed reads or writes are also recorded as test failures, so a test may simply
 * stop on an empty path. FakeExiftool puts a script in front of the real tool on PATH and lets a
 * test follow and time its requests through files.
 */
#include "exif_media.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "hubtime/period.h"
#include "hubutils/process/child.h"
#include "support/wait_until.h"

namespace exiftest {

namespace {

namespace proc = hubutils::process;

// Runs a command and returns its standard output. Standard error is kept separate because callers
// use the output as raw pixels or tag values. An empty result is ambiguous: it means either a
// recorded failure or a command that printed nothing, so the makers look for the file instead.
std::string RunOk(const std::vector<std::string>& argv) {
  auto r = proc::Run(argv, proc::Output::kSeparate);
  if (!r) {
    ADD_FAILURE() << argv[0] << ": " << r.error().Text();
    return "";
  }
  if (!proc::Succeeded(r->status)) {
    ADD_FAILURE() << argv[0] << " " << argv.back() << ": " << proc::DescribeStatus(r->status) << ": " << r->err;
    return "";
  }
  return r->out;
}

// Imitates the stay-open dialogue: arguments arrive one per line, "-execute" ends a request, and
// the answer ends with {ready}. Requests starting with -j get JSON whose Lines is the number of
// arguments, so "-j" and one path give 2; others get an update message. The mode selects a
// departure: "hang" sleeps before answering, "die" exits in the middle of the JSON, "unchanged"
// reports no update, "hold-close" delays the exit until the release file exists, and
// "ignore-close" stays on. The log is unbuffered, so a test sees each line at once.
constexpr const char* kFakeExiftool = R"PY(#!/usr/bin/env python3
import os, sys, time
mode = os.environ.get("FAKE_EXIFTOOL_MODE", "json")
log = open(os.environ["FAKE_EXIFTOOL_LOG"], "ab", buffering=0)
open(os.environ["FAKE_EXIFTOOL_LOG"] + ".started", "w").close()
out = sys.stdout.buffer
args = []
while True:
    line = sys.stdin.buffer.readline()
    if not line:
        if mode == "ignore-close":
            time.sleep(60)
        sys.exit(0)
    log.write(line)
    arg = line.rstrip(b"\n")
    if arg != b"-execute":
        args.append(arg)
        continue
    if args[:2] == [b"-stay_open", b"False"]:
        if mode == "hold-close":
            while not os.path.exists(os.environ["FAKE_EXIFTOOL_RELEASE"]):
                time.sleep(0.005)
        if mode != "ignore-close":
            sys.exit(0)
        args = []
        continue
    if mode == "hang":
        time.sleep(60)
    if mode == "die":
        out.write(b"[{\"SourceFile\":")
        out.flush()
        os._exit(1)
    if args and args[0] == b"-j":
        out.write(b"[{\"SourceFile\": \"x\", \"Lines\": %d}]\n{ready}\n" % len(args))
    elif mode == "unchanged":
        out.write(b"    0 image files updated\n    1 image files unchanged\n{ready}\n")
    else:
        out.write(b"    1 image files updated\n{ready}\n")
    out.flush()
    args = []
)PY";

std::string Chomp(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace

// vips chooses the output format from the suffix of `name`. It may succeed without printing
// anything, so empty output counts as failure only when the file is absent too.
std::string MediaDir::Jpeg(const std::string& name, int w, int h) const {
  std::string path = File(name);
  // A gradient rather than a flat colour, so the encoder writes a real image.
  if (RunOk({"vips", "xyz", path, std::to_string(w), std::to_string(h)}).empty() &&
      !std::filesystem::exists(path)) {
    return "";
  }
  return path;
}

std::string MediaDir::Mp4(const std::string& name, double seconds) const {
  std::string path = File(name);
  // At 10 frames per second, 0.5 seconds gives five frames. The -y option lets ffmpeg replace an
  // existing file instead of asking.
  RunOk({"ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
         "testsrc=size=64x48:rate=10:duration=" + std::to_string(seconds), "-pix_fmt", "yuv420p", "-c:v",
         "libx264", path});
  return std::filesystem::exists(path) ? path : "";
}

// One frame per second and the fastest preset keep long videos cheap: 600 seconds need 600 frames,
// where Mp4 would encode 6000.
std::string MediaDir::Video(const std::string& name, int seconds) const {
  std::string path = File(name);
  RunOk({"ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
         "testsrc=size=64x64:rate=1:duration=" + std::to_string(seconds), "-pix_fmt", "yuv420p", "-c:v", "libx264",
         "-preset", "ultrafast", path});
  return std::filesystem::exists(path) ? path : "";
}

namespace {

// Runs a tool that writes `path`; the path when it exists afterwards.
std::string Made(const std::string& path, const std::vector<std::string>& argv) {
  // The output is of no interest here; a failing command is already recorded by RunOk, and the
  // file's existence decides the result.
  RunOk(argv);
  return std::filesystem::exists(path) ? path : "";
}

}  // namespace

// The colour is red at half opacity, and rgba output keeps the alpha channel in the file.
std::string MediaDir::PngAlpha(const std::string& name, int w, int h) const {
  std::string path = File(name);
  return Made(path, {"ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                     "color=c=red@0.5:size=" + std::to_string(w) + "x" + std::to_string(h), "-frames:v", "1",
                     "-pix_fmt", "rgba", path});
}

std::string MediaDir::Gif(const std::string& name, int w, int h) const {
  std::string path = File(name);
  return Made(path, {"ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                     "testsrc=size=" + std::to_string(w) + "x" + std::to_string(h), "-frames:v", "1", path});
}

// Converts a JPEG made first, which stays in the directory as `name`.src.jpg. Tiff and Webp work
// the same way.
std::string MediaDir::Bmp(const std::string& name, int w, int h) const {
  std::string jpeg = Jpeg(name + ".src.jpg", w, h);
  std::string path = File(name);
  return Made(path, {"vips", "magicksave", jpeg, path, "--format", "bmp"});
}

std::string MediaDir::Tiff(const std::string& name, int w, int h) const {
  std::string jpeg = Jpeg(name + ".src.jpg", w, h);
  std::string path = File(name);
  return Made(path, {"vips", "tiffsave", jpeg, path});
}

namespace {

// Little-endian TIFF pieces.
void Put16(std::string& out, uint16_t v) {
  // Low byte first, so 42 is written as 2A 00.
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}
void Put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// One directory entry holding a single number, which fits into the entry itself. Longer values
// need TiffTag and BuildTiff.
struct IfdEntry {
  uint16_t tag;
  bool isLong;  // LONG, else SHORT
  uint32_t value;
};

// Writes a directory in the form whose length IfdSize predicts: a two-byte count, twelve bytes per
// entry and a four-byte link. Entries are written in the order given, so the caller has to sort
// them by tag.
void PutIfd(std::string& out, const std::vector<IfdEntry>& entries) {
  Put16(out, static_cast<uint16_t>(entries.size()));
  for (const auto& e : entries) {
    Put16(out, e.tag);
    Put16(out, e.isLong ? 4 : 3);
    Put32(out, 1);
    if (e.isLong) {
      Put32(out, e.value);
    } else {
      Put16(out, static_cast<uint16_t>(e.value));
      // A SHORT fills the first two bytes of the four-byte value field; the rest is padding. Tag
      // 0x100 with value 1 becomes 00 01 03 00 01 00 00 00 01 00 00 00.
      Put16(out, 0);
    }
  }
  Put32(out, 0);  // no next IFD
}

// Must stay in step with PutIfd, because offsets are computed from it before anything is written.
// Ten entries take 2 + 120 + 4 = 126 bytes.
uint32_t IfdSize(size_t entries) { return static_cast<uint32_t>(2 + 12 * entries + 4); }

// A little-endian TIFF writer for hand-built camera files: each IFD is a list
// of tags; a value longer than four bytes goes after the IFDs, and a tag may
// point at a blob (its value is the blob's offset).
struct TiffTag {
  uint16_t tag;
  uint16_t type;            // 1 BYTE, 2 ASCII, 3 SHORT, 4 LONG
  // Leave this empty when `blob` or `ifd` is set: BuildTiff then fills in the one offset, and its
  // size calculation expects no values here. Such a tag needs type 4, as a SHORT would cut the
  // offset.
  std::vector<uint32_t> values;
  int blob = -1;            // >= 0: the value is the offset of blobs[blob]
  int ifd = -1;             // >= 0: the value is the offset of ifds[ifd]
};

// Works in two passes because directories hold offsets of data that comes later. The first pass
// assigns positions to the directories, the long values and the blobs, in that order; the second
// writes them in the same order. A change to one pass must be mirrored in the other, or the
// offsets point to the wrong bytes.
std::string BuildTiff(const std::vector<std::vector<TiffTag>>& ifds, const std::vector<std::string>& blobs) {
  auto unit = [](uint16_t type) -> uint32_t { return type == 3 ? 2 : type == 4 ? 4 : 1; };
  std::vector<uint32_t> ifdAt;
  uint32_t at = 8;
  for (const auto& ifd : ifds) {
    ifdAt.push_back(at);
    at += 2 + 12 * static_cast<uint32_t>(ifd.size()) + 4;
  }
  // Out-of-line values, then the blobs.
  std::vector<std::vector<uint32_t>> valueAt(ifds.size());
  for (size_t i = 0; i < ifds.size(); ++i) {
    for (const auto& t : ifds[i]) {
      uint32_t bytes = unit(t.type) * static_cast<uint32_t>(t.values.size());
      // The 0 keeps valueAt[i] parallel to the tags. Two SHORTs take four bytes and stay in the
      // entry; three take six and move out.
      valueAt[i].push_back(bytes > 4 ? at : 0);
      // Rounds up to an even position: the five bytes of "Test" with its NUL occupy six.
      if (bytes > 4) at += (bytes + 1) & ~1u;
    }
  }
  std::vector<uint32_t> blobAt;
  for (const auto& b : blobs) {
    blobAt.push_back(at);
    at += (static_cast<uint32_t>(b.size()) + 1) & ~1u;
  }
  std::string out = "II";
  Put16(out, 42);
  Put32(out, 8);
  std::string tail;
  auto putValue = [&](std::string& to, uint16_t type, uint32_t v) {
    if (type == 3) Put16(to, static_cast<uint16_t>(v));
    else if (type == 4) Put32(to, v);
    else to.push_back(static_cast<char>(v));
  };
  for (size_t i = 0; i < ifds.size(); ++i) {
    Put16(out, static_cast<uint16_t>(ifds[i].size()));
    for (size_t j = 0; j < ifds[i].size(); ++j) {
      const TiffTag& t = ifds[i][j];
      Put16(out, t.tag);
      Put16(out, t.type);
      std::vector<uint32_t> values = t.values;
      if (t.blob >= 0) values = {blobAt[t.blob]};
      if (t.ifd >= 0) values = {ifdAt[t.ifd]};
      Put32(out, static_cast<uint32_t>(values.size()));
      std::string field;
      for (uint32_t v : values) putValue(field, t.type, v);
      // The same limit as in the first pass; the padding byte below matches the rounding there.
      if (field.size() > 4) {
        Put32(out, valueAt[i][j]);
        if (field.size() % 2) field.push_back('\0');
        tail += field;
      } else {
        field.resize(4, '\0');
        out += field;
      }
    }
    Put32(out, 0);  // sub-IFDs are reached through 0x14a, not chained
  }
  out += tail;
  for (const auto& b : blobs) {
    out += b;
    if (b.size() % 2) out.push_back('\0');
  }
  return out;
}

// The CFA raw image of a DNG (sub-IFD kind 0): 16-bit, RGGB.
std::vector<TiffTag> DngRawIfd(uint32_t w, uint32_t h, int pixelsBlob) {
  // The image is one strip of h rows with two bytes per pixel, so a 64 x 48 image needs a blob of
  // exactly 6144 bytes.
  return {{0xFE, 4, {0}},       {0x100, 4, {w}},         {0x101, 4, {h}},         {0x102, 3, {16}},
          {0x103, 3, {1}},      {0x106, 3, {32803}},     {0x111, 4, {}, pixelsBlob}, {0x115, 3, {1}},
          {0x116, 4, {h}},      {0x117, 4, {w * h * 2}}, {0x11C, 3, {1}},         {0x828D, 3, {2, 2}},
          {0x828E, 1, {0, 1, 1, 2}}};
}

}  // namespace

namespace {

// Teaches exiftool two tags that LiveStill and LiveMovie write: a content identifier in a private
// XMP namespace and one among the QuickTime keys. The final 1 is the true value Perl expects from
// a loaded file.
constexpr const char* kLiveConfig = R"(%Image::ExifTool::UserDefined = (
  'Image::ExifTool::XMP::Main' => {
    veskt => { SubDirectory => { TagTable => 'Image::ExifTool::UserDefined::veskt' } },
  },
  'Image::ExifTool::QuickTime::Keys' => {
    'com.apple.quicktime.content.identifier' => { Name => 'ContentIdentifier', Writable => 'string' },
  },
);
%Image::ExifTool::UserDefined::veskt = (
  GROUPS => { 0 => 'XMP', 1 => 'XMP-veskt', 2 => 'Image' },
  NAMESPACE => { 'veskt' => 'http://ns.vesk.test/veskt/1.0/' },
  WRITABLE => 'string',
  ContentIdentifier => { },
);
1;
)";

}  // namespace

// Written on first use and shared by later calls on the same directory.
std::string MediaDir::LiveConfig() const {
  const std::string path = File("live.config");
  if (!std::filesystem::exists(path) && !WriteBytes(path, kLiveConfig)) return "";
  return path;
}

// Give LiveMovie the same id to get a matching pair: the still carries it in XMP, the movie in its
// QuickTime keys.
std::string MediaDir::LiveStill(const std::string& name, const std::string& id) const {
  std::string path = Heic(name);
  if (path.empty() || !TagWithConfig(LiveConfig(), path, {"-XMP-veskt:ContentIdentifier=" + id})) return "";
  return path;
}

std::string MediaDir::LiveMovie(const std::string& name, const std::string& id, double seconds) const {
  std::string path = Mov(name, seconds);
  if (path.empty() || !TagWithConfig(LiveConfig(), path, {"-Keys:ContentIdentifier=" + id})) return "";
  return path;
}

// Lays the file out as header, main directory, optional sub-directory, one pixel byte, then the
// two embedded images. With just jpgFromRaw and no orientation there are 10 entries: the
// sub-directory starts at 8 + 126 = 134, the pixel at 134 + 30 = 164 and the JPEG at 165.
std::string MediaDir::RawLike(const std::string& name, const RawPreviews& p) const {
  const bool hasJpg = !p.jpgFromRaw.empty();
  const bool hasOther = !p.otherImage.empty();
  // Has to equal entries.size() below, as all offsets depend on it. The 9 are the entries present
  // in each file; the optional ones add one each, or two for otherImage.
  const size_t ifd0Count = 9 + (p.orientation != 0) + (hasJpg ? 1 : 0) + (hasOther ? 2 : 0);
  const uint32_t ifd0 = 8;
  const uint32_t subIfd = ifd0 + IfdSize(ifd0Count);
  const uint32_t pixel = subIfd + (hasJpg ? IfdSize(2) : 0);
  const uint32_t jpgAt = pixel + 1;
  const uint32_t otherAt = jpgAt + static_cast<uint32_t>(p.jpgFromRaw.size());

  std::vector<IfdEntry> entries = {{0x100, false, 1}, {0x101, false, 1}, {0x102, false, 8}, {0x103, false, 1},
                                   {0x106, false, 1}, {0x111, true, pixel}};
  // Inserted between 0x111 and 0x115 because TIFF entries are sorted by tag.
  if (p.orientation != 0) entries.push_back({0x112, false, static_cast<uint32_t>(p.orientation)});
  entries.insert(entries.end(), {{0x115, false, 1}, {0x116, true, 1}, {0x117, true, 1}});
  if (hasJpg) entries.push_back({0x14a, true, subIfd});
  if (hasOther) {
    entries.push_back({0x201, true, otherAt});
    entries.push_back({0x202, true, static_cast<uint32_t>(p.otherImage.size())});
  }

  std::string out = "II";
  Put16(out, 42);
  Put32(out, ifd0);
  PutIfd(out, entries);
  if (hasJpg) PutIfd(out, {{0x201, true, jpgAt}, {0x202, true, static_cast<uint32_t>(p.jpgFromRaw.size())}});
  // The single 8-bit pixel that `pixel` points to; without it the images after it would be one
  // byte off.
  out.push_back(static_cast<char>(0x80));
  out += p.jpgFromRaw;
  out += p.otherImage;
  std::string path = File(name);
  return WriteBytes(path, out) ? path : "";
}

// Builds a raw file whose main directory describes a small preview and points to the raw image as
// a sub-directory. The numbers in the tags are positions in the lists given to BuildTiff: blob 0
// is the raw pixels, blob 1 the preview, and directory 1 the raw image.
std::string MediaDir::Dng(const std::string& name, DngPreview preview) const {
  constexpr uint32_t kW = 64, kH = 48;
  const std::string pixels(kW * kH * 2, '\x10');
  std::vector<TiffTag> ifd0;
  std::string previewBytes;
  if (preview == DngPreview::kJpeg) {
    previewBytes = ReadBytes(Jpeg(name + ".preview.jpg", 32, 24));
    ifd0 = {{0xFE, 4, {1}},   {0x100, 4, {32}},  {0x101, 4, {24}}, {0x102, 3, {8, 8, 8}}, {0x103, 3, {6}},
            {0x106, 3, {6}},  {0x115, 3, {3}},   {0x14A, 4, {}, -1, 1},
            {0x201, 4, {}, 1}, {0x202, 4, {static_cast<uint32_t>(previewBytes.size())}}};
  } else {
    // An uncompressed 16 x 16 RGB preview, 768 bytes, stored as an ordinary strip instead of an
    // embedded JPEG.
    previewBytes.assign(16 * 16 * 3, '\x80');
    ifd0 = {{0xFE, 4, {1}},   {0x100, 4, {16}}, {0x101, 4, {16}}, {0x102, 3, {8, 8, 8}},
            {0x103, 3, {1}},  {0x106, 3, {2}},  {0x111, 4, {}, 1}, {0x115, 3, {3}},
            {0x116, 4, {16}}, {0x117, 4, {static_cast<uint32_t>(previewBytes.size())}},
            {0x11C, 3, {1}},  {0x14A, 4, {}, -1, 1}};
  }
  // DNGVersion 1.4 and a camera name; tags stay in ascending order.
  ifd0.push_back({0xC612, 1, {1, 4, 0, 0}});
  ifd0.push_back({0xC614, 2, {'T', 'e', 's', 't', 0}});
  std::string path = File(name);
  return WriteBytes(path, BuildTiff({ifd0, DngRawIfd(kW, kH, 0)}, {pixels, previewBytes})) ? path : "";
}

std::string PatternRgb(int w, int h) {
  std::string rgb;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // Red and green give the position and blue mixes both, so shifted or mirrored pixels show
      // up. The pixel at x = 10, y = 5 is 10, 5 and 395 & 0xFF = 139. Coordinates repeat after
      // 256.
      rgb += {static_cast<char>(x), static_cast<char>(y), static_cast<char>((31 * x + 17 * y) & 0xFF)};
    }
  }
  return rgb;
}

std::string MediaDir::PatternBmp(const std::string& name, int w, int h, const std::string& pixFmt) const {
  const std::string raw = File(name + ".rgb"), path = File(name);
  if (!WriteBytes(raw, PatternRgb(w, h))) return "";
  // Raw pixels have no header, so their format and size must be given before -i; the second
  // -pix_fmt sets the format of the result.
  return Made(path, {"ffmpeg", "-loglevel", "error", "-y", "-f", "rawvideo", "-pix_fmt", "rgb24", "-s",
                     std::to_string(w) + "x" + std::to_string(h), "-i", raw, "-frames:v", "1", "-pix_fmt", pixFmt,
                     path});
}

std::string MediaDir::Webp(const std::string& name, int w, int h) const {
  std::string jpeg = Jpeg(name + ".src.jpg", w, h);
  std::string path = File(name);
  return Made(path, {"vips", "webpsave", jpeg, path});
}

// Returns three bytes per pixel, row by row from the top, the same order as PatternRgb.
std::string DecodedRgb(const std::string& path) {
  return RunOk({"ffmpeg", "-loglevel", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
}

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return "";
  }
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// The stream is closed before it is tested, so that an error while flushing the last bytes is
// noticed too.
bool WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) ADD_FAILURE() << "cannot write " << path;
  return static_cast<bool>(out);
}

std::string MediaDir::Sized(const std::string& name, size_t size) const {
  std::string bytes(size, '\0');
  // 251 is prime, so the pattern does not line up with power-of-two blocks: byte 4096 is 80, not 0
  // again.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
  const std::string path = File(name);
  return WriteBytes(path, bytes) ? path : "";
}

std::string MediaDir::ProgressiveJpeg(const std::string& name, int w, int h) const {
  const std::string src = Jpeg(name + ".src.jpg", w, h);
  const std::string path = File(name);
  return Made(path, {"vips", "jpegsave", src, path, "--interlace"});
}

// JPEG allows extra FF bytes ahead of a marker. With a fill of 2 the frame header begins FF FF FF
// C0 instead of FF C0. The picture is written under `name` first and then replaced.
std::string MediaDir::JpegWithFill(const std::string& name, int fill, int w, int h) const {
  std::string bytes = ReadBytes(Jpeg(name, w, h));
  const size_t sof0 = bytes.find("\xFF\xC0");
  if (sof0 == std::string::npos) {
    ADD_FAILURE() << "vips wrote no SOF0 into " << name;
    return "";
  }
  bytes.insert(sof0, std::string(fill, '\xFF'));
  return WriteBytes(File(name), bytes) ? File(name) : "";
}

std::string MediaDir::JpegWithMp4(const std::string& name, const std::string& brand) const {
  const std::string movie = File(name + ".mp4");
  std::vector<std::string> argv{"ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                "testsrc=size=64x48:rate=10:duration=1", "-pix_fmt", "yuv420p", "-c:v", "libx264"};
  // ffmpeg marks MP4 files as "isom" by default, so that brand needs no option.
  if (brand != "isom") argv.insert(argv.end(), {"-brand", brand});
  argv.push_back(movie);
  if (Made(movie, argv).empty()) return "";
  const std::string picture = ReadBytes(Jpeg(name));
  const std::string path = File(name);
  // The movie follows directly after the picture's last byte. The picture was read into memory
  // beforehand, as this write replaces its file.
  const bool written = WriteBytes(path, picture + ReadBytes(movie));
  std::filesystem::remove(movie);
  return written ? path : "";
}

std::string MediaDir::Heic(const std::string& name, int w, int h) const {
  std::string path = File(name);
  RunOk({"vips", "xyz", path, std::to_string(w), std::to_string(h)});
  return std::filesystem::exists(path) ? path : "";
}

std::string MediaDir::Mov(const std::string& name, double seconds) const {
  std::string path = File(name);
  RunOk({"ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
         "testsrc=size=64x48:rate=10:duration=" + std::to_string(seconds), "-pix_fmt", "yuv420p", "-c:v",
         "libx264", "-f", "mov", path});
  return std::filesystem::exists(path) ? path : "";
}

std::string MediaDir::Movie(const std::string& name, double seconds) const {
  const std::string path = File(name);
  const std::string srt = File(name + ".srt");
  WriteBytes(srt, "1\n00:00:00,000 --> 00:00:01,000\nBonjour\n");
  const std::string length = std::to_string(seconds);
  // Picks the container by suffix; a name that is nothing but ".mov" counts as MP4.
  const bool mov = name.size() > 4 && name.compare(name.size() - 4, 4, ".mov") == 0;
  // The explicit maps take all three inputs, giving one video, one English audio and one French
  // subtitle stream.
  RunOk({"ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=" + length,
         "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=" + length, "-i", srt, "-map", "0",
         "-map", "1", "-map", "2", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-c:a", "aac", "-ac", "2", "-c:s",
         "mov_text", "-metadata:s:a:0", "language=eng", "-metadata:s:s:0", "language=fra", "-f", mov ? "mov" : "mp4",
         path});
  std::filesystem::remove(srt);
  return std::filesystem::exists(path) ? path : "";
}

bool TagWithConfig(const std::string& config, const std::string& path, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"exiftool"};
  // exiftool accepts -config only as its first argument.
  if (!config.empty()) argv.insert(argv.end(), {"-config", config});
  argv.push_back("-overwrite_original");
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(path);
  std::string out = RunOk(argv);
  // The printed count, not the exit status alone, shows that the file was really written.
  if (out.find("1 image files updated") == std::string::npos) {
    ADD_FAILURE() << "exiftool did not update " << path << ": " << out;
    return false;
  }
  return true;
}

bool Tag(const std::string& path, const std::vector<std::string>& args) { return TagWithConfig("", path, args); }

std::string ReadTag(const std::string& path, const std::string& tag) {
  return Chomp(RunOk({"exiftool", "-s3", "-" + tag, path}));
}

// With -n exiftool prints the stored number: an orientation reads 6 instead of "Rotate 90 CW".
std::string ReadTagNumeric(const std::string& path, const std::string& tag) {
  return Chomp(RunOk({"exiftool", "-n", "-s3", "-" + tag, path}));
}

// Processes started after this find the script first. The old PATH is kept behind it because the
// script itself needs env to find python3 there.
FakeExiftool::FakeExiftool(const MediaDir& dir, const char* mode, const std::string& bin)
    : bin_(dir.File(bin)), log_(dir.File("requests.log")), release_(dir.File("release-close")) {
  std::filesystem::create_directories(bin_);
  std::ofstream(bin_ + "/exiftool") << kFakeExiftool;
  ::chmod((bin_ + "/exiftool").c_str(), 0755);
  old_path_ = std::getenv("PATH");
  ::setenv("PATH", (bin_ + ":" + old_path_).c_str(), 1);
  ::setenv("FAKE_EXIFTOOL_MODE", mode, 1);
  ::setenv("FAKE_EXIFTOOL_LOG", log_.c_str(), 1);
  ::setenv("FAKE_EXIFTOOL_RELEASE", release_.c_str(), 1);
}

// Releases first, so a script still waiting in "hold-close" can exit, and then restores PATH.
FakeExiftool::~FakeExiftool() {
  ReleaseClose();
  ::setenv("PATH", old_path_.c_str(), 1);
}

// Returns the arguments received so far, "-execute" included; before the log exists the list is
// empty.
std::vector<std::string> FakeExiftool::Lines() const {
  std::ifstream in(log_);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The script creates this marker after opening its log, so the log exists once this returns true.
bool FakeExiftool::WaitForStart() const {
  return testproc::WaitUntil([&] { return std::filesystem::exists(log_ + ".started"); });
}

bool FakeExiftool::WaitForLine(const std::string& line) const {
  return testproc::WaitUntil([&] {
    std::vector<std::string> lines = Lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  });
}

// The script waits for the file to exist; its content does not matter.
void FakeExiftool::ReleaseClose() const { std::ofstream(release_) << "go"; }

void SetPeriods(const char* spec) {
  ::setenv("VESK_PHOTOS_PERIODS", spec, 1);
  // The new value takes effect through this reload, so the variable must be set before it.
  hubtime::ReloadForTest();
}

}  // namespace exiftest
