// Downloads over a real server: single files with byte ranges, ZIP archives
// streamed into the answer and read back with libarchive (both the
// streaming reader, which walks the local headers and data descriptors, and
// the seeking one, which reads the central directory) and with `unzip -t`
// and `zipinfo`.

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/common/data_paths.h"
#include "core/service/download_service.h"
#include "core/service/path_access.h"
#include "core/service/zip_stream.h"
#include "core/storage/dao/photo.h"
#include "core/storage/dao/user_photo.h"
#include "hubconfig/config.h"
#include "hubutils/uuid/uuid.h"
#include "hubweb/context.h"
#include "hubweb/engine.h"
#include "hubweb/server.h"
#include "storage/storage_fixture.h"
#include "support/child_process.h"
#include "support/http_conn.h"

namespace zip_download_test {
namespace {

namespace fs = std::filesystem;
using service::ByteRange;
using service::PhotoDownloadService;
using service::ZipStream;

// Row and Scenario both default to kAlice, so a test that names no user downloads as the owner. A
// row made for kBob is what brings the grant hook into play.
constexpr int64_t kAlice = 1;
constexpr int64_t kBob = 2;

// One archive entry as a reader sees it. Tests compare whole vectors of these, so the order of
// entries counts as well as their names and bytes.
struct Member {
  std::string name;
  std::string data;
  bool operator==(const Member&) const = default;
};

// Prints the size in place of the bytes, so a failed comparison of large archives stays readable.
std::ostream& operator<<(std::ostream& os, const Member& m) { return os << m.name << "(" << m.data.size() << ")"; }

// The members of `zip` as libarchive reads them; `seekable` reads the
// central directory, otherwise the local headers in order. Fails the test
// on a read error.
std::vector<Member> ReadZip(const std::string& zip, bool seekable) {
  // libarchive hands names out in the locale's encoding.
  static const bool utf8 = std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr;
  // Without a UTF-8 locale libarchive may have no name to return for an entry such as "照片.jpg",
  // and building the Member below needs one.
  EXPECT_TRUE(utf8);
  std::vector<Member> out;
  archive* a = archive_read_new();
  if (seekable) {
    archive_read_support_format_zip_seekable(a);
  } else {
    archive_read_support_format_zip_streamable(a);
  }
  EXPECT_EQ(ARCHIVE_OK, archive_read_open_memory(a, zip.data(), zip.size())) << archive_error_string(a);
  archive_entry* e = nullptr;
  int r;
  while ((r = archive_read_next_header(a, &e)) == ARCHIVE_OK) {
    Member m{archive_entry_pathname(e), ""};
    char buf[8192];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) m.data.append(buf, static_cast<size_t>(n));
    // The loop above stops on 0, the end of the entry, and also on a negative error code; this
    // check tells them apart.
    EXPECT_EQ(0, n) << archive_error_string(a);
    out.push_back(std::move(m));
  }
  // The header loop ends on anything but ARCHIVE_OK, so a mere warning about a header fails the
  // test here too.
  EXPECT_EQ(ARCHIVE_EOF, r) << archive_error_string(a);
  archive_read_free(a);
  return out;
}

// The place the sources' owner may not read (another user's files); set by
// the fixture, asked by the source opener's access check.
std::string refusedRoot;
// The prefix ends in a slash, so "private" refuses what lies below it but not a neighbour such as
// "private2". It must be asked about the path a link leads to, since the link's own path lies
// under the media folder and would pass.
bool ReadableBelowRefused(uint32_t, const std::string& path) { return !path.starts_with(refusedRoot); }

// Reads four little-endian bytes from the highest down: 50 4b 03 04 gives 0x04034b50. The cast
// keeps bytes from 0x80 up from being sign-extended into the other bits. The caller must make sure
// that at + 3 lies inside the string.
uint32_t Le32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
  return v;
}
// The 16-bit counterpart of Le32: the bytes 08 00 give 8 and FF FF give 65535. It needs at + 1
// inside the string.
uint16_t Le16(const std::string& s, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8);
}

// Tests make real files and photo rows, describe the next request with Set, and send it with Get
// over a Unix socket. The route's handler picks the Scenario up with Take and calls the service,
// and the test checks the answer, usually through CheckedMembers. Handlers run beside the test's
// own thread, so what both sides touch is kept under mu_.
class ZipDownloadTest : public storagetest::LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    hubconfig::SetForTest("app.storage.data", Path("data"));
    fs::create_directories(Path("media"));
    refusedRoot = Path("private") + "/";
    // Records who asked for what before it answers, so tests can count the questions. The answer
    // is an error when grantFails_ is set, otherwise grant_; an empty grant_ is a successful
    // lookup that grants nothing.
    service_.SetGrantHook([this](int64_t userId, int64_t userPhotoId) -> hubmodel::Result<std::string> {
      std::lock_guard lock(mu_);
      asked_.push_back({userId, userPhotoId});
      if (grantFails_) return hubmodel::Fail(hubmodel::Error("group lookup failed"));
      return grant_;
    });
    // The routes take no request parameters. What the service gets comes from the Scenario, so a
    // test can pass rows and names that a URL could hardly carry.
    engine_.GET("/zip", [this](hubweb::Context& c) {
      Scenario s = Take();
      service_.downLoadZip(c, s.rows, s.downType, s.name);
    });
    engine_.GET("/tree", [this](hubweb::Context& c) {
      Scenario s = Take();
      service_.downLoadZipWithDirTree(c, s.rows, s.downType, s.name, s.base);
    });
    engine_.GET("/one", [this](hubweb::Context& c) {
      Scenario s = Take();
      service_.DownloadOne(c, s.caller, s.userPhotoId, s.downType);
    });
    engine_.GET("/bare", [this](hubweb::Context& c) {
      Scenario s = Take();
      hookless_.DownloadOne(c, s.caller, s.userPhotoId, s.downType);
    });
    // This route gives two fields another role: base is the full path of the file to send and name
    // is the name offered to the client.
    engine_.GET("/file", [this](hubweb::Context& c) {
      Scenario s = Take();
      service_.writeFile(c, s.base, s.name, kAlice);
    });
    // Started after the hook and the routes are in place, so no request can meet a half-built
    // setup.
    server_ = hubweb::Server::StartUnix(engine_, Path("web.sock"));
  }
  void TearDown() override {
    // Stopped first, because handlers use the folder and the photo rows that the base fixture
    // provides.
    server_->Stop();
    LibraryTest::TearDown();
  }

  // What the next request's handler works on.
  struct Scenario {
    std::vector<bo::UserPhoto> rows;
    std::string downType = "original";
    std::string name = "download";
    std::string base;
    int64_t caller = kAlice;
    int64_t userPhotoId = 0;
  };
  // Fills a fresh Scenario, so fields that fill leaves alone return to their defaults and nothing
  // carries over from the previous request. fill runs before the lock is taken, which lets it do
  // database work, such as calling Row, without holding up a handler.
  template <class Fill>
  void Set(Fill fill) {
    Scenario s;
    fill(s);
    std::lock_guard lock(mu_);
    scenario_ = std::move(s);
  }
  // Hands out a copy and keeps the scenario, so a test can repeat a request without another Set,
  // as the live photo test does after deleting the video.
  Scenario Take() {
    std::lock_guard lock(mu_);
    return scenario_;
  }

  // Opens a new connection for each request. An incomplete answer throws and so fails the test; a
  // test that expects a cut answer has to use HttpConn directly.
  testproc::HttpResponse Get(const std::string& target, const testproc::HttpHeaders& headers = {}) {
    testproc::HttpConn conn(Path("web.sock"));
    auto r = conn.Request("GET", target, headers);
    if (!r) throw std::runtime_error("no whole answer to " + target);
    return *r;
  }

  // A file under the media folder (folders made); its path.
  std::string File(const std::string& rel, const std::string& bytes) {
    std::string path = Path("media/" + rel);
    fs::create_directories(fs::path(path).parent_path());
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before the path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // Writes just the "m" file for this uuid and leaves the photo row alone. A photo with
  // HasThumbnail 1 for which this was not called therefore stands for one whose thumbnail file is
  // lost.
  std::string Thumb(const std::string& uuid, const std::string& bytes) {
    std::string path = common::GetThumbPath(uuid, "m");
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // Stores a row for `path` without looking at the disk, so tests can index a missing file, a
  // folder or a pipe. The fresh UUID gives each photo a thumbnail path of its own, and the
  // returned entity carries the Id that Row needs.
  entity::Photo Photo(const std::string& path, const std::string& category = "photo",
                      const std::string& fileType = "jpg", int64_t hasThumbnail = 1) {
    entity::Photo p;
    p.FilePath = path;
    p.FileDir = fs::path(path).parent_path().string();
    p.FileName = fs::path(path).filename().string();
    p.FileType = fileType;
    p.Category = category;
    p.UUID = hubutils::uuid::NewV4();
    p.HasThumbnail = hasThumbnail;
    p.DateTime = "2024:05:06 07:08:09";
    auto st = dao::PhotoDao.Create(p);
    EXPECT_TRUE(st) << st.error().Text();
    return p;
  }
  // The business row of a user photo of `photo` stored for `userId`.
  bo::UserPhoto Row(const entity::Photo& photo, int64_t userId = kAlice, int64_t liveVideoId = 0) {
    entity::UserPhoto up;
    up.UserId = userId;
    up.PhotoId = photo.Id;
    // A live photo is a still whose row points at a second photo row, the video; 0 means there is
    // none.
    up.LiveVideoId = liveVideoId;
    up.DateTime = photo.DateTime;
    dao::UserPhotoDao.Create({}, up);
    // Read back through the DAO, because the service works on the business row and not on the
    // entity stored here.
    auto row = dao::UserPhotoDao.SelectPhotoBaseByUpId(up.Id);
    EXPECT_TRUE(row.has_value());
    return row.value_or(bo::UserPhoto{});
  }

  // Checks `zip` with both libarchive readers (which must agree), `unzip
  // -t` and `zipinfo`; its members.
  std::vector<Member> CheckedMembers(const std::string& zip) {
    std::vector<Member> streamed = ReadZip(zip, false);
    EXPECT_EQ(streamed, ReadZip(zip, true));
    const std::string file = Path("check.zip");
    std::ofstream(file, std::ios::binary) << zip;
    auto test = Run("/usr/bin/unzip", {"-t", file});
    // unzip exits with a non-zero code for an archive without entries, so its verdict counts only
    // when there are members.
    if (!streamed.empty()) {
      EXPECT_EQ(0, test.first) << test.second;
      EXPECT_NE(std::string::npos, test.second.find("No errors detected")) << test.second;
    }
    auto info = Run("/usr/bin/zipinfo", {"-1", file});
    if (!streamed.empty()) {
      EXPECT_EQ(0, info.first) << info.second;
      std::string listed;
      for (const Member& m : streamed) listed += m.name + "\n";
      // zipinfo lists one name per line from the central directory, so this compares both the
      // names and their order with the local headers.
      EXPECT_EQ(listed, info.second);
    }
    return streamed;
  }
  std::pair<int, std::string> Run(const std::string& binary, std::vector<std::string> args) {
    // A fixed environment keeps the tools' handling of non-ASCII names independent of the machine
    // the test runs on.
    testproc::ChildProcess p(binary, std::move(args), {{"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}});
    p.Start();
    auto st = p.WaitExit(std::chrono::seconds(60));
    EXPECT_TRUE(st && st->exited);
    // A child that does not end within the minute gives -1, which fails the callers' comparison
    // with 0.
    return {st ? st->code : -1, p.Stdout()};
  }

  // Guards the scenario, the recorded questions, the grant settings and the list of regenerated
  // photos. It is not recursive and the hooks take it, so a test must let go of it before it sends
  // a request.
  std::mutex mu_;
  Scenario scenario_;
  // Caller and user photo id of each question to the grant hook, in the order asked.
  std::vector<std::pair<int64_t, int64_t>> asked_;
  std::string grant_;
  bool grantFails_ = false;
  std::vector<int64_t> regenerated_;
  // The thumbnail maker writes "regenerated" as the "m" thumbnail.
  // Sources are judged as the service judges them, by ReadableBelowRefused
  // for an owner who needs no user row.
  static int OpenSource(int64_t, const std::string& path) {
    auto judged = service::JudgedPath::Judge(1000, path, ReadableBelowRefused, service::JudgedPath::Last::kFollow);
    if (!judged) {
      // The opener reports failure as open() does, with -1 and errno, so a refused path needs a
      // reason set by hand.
      errno = EACCES;
      return -1;
    }
    // O_NONBLOCK matters for pipes: a plain read-only open of a FIFO that has no writer would wait
    // for one, and the download would hang before the file's type could be looked at.
    return judged->OpenAt(O_RDONLY | O_NONBLOCK);
  }
  // The first argument makes a missing thumbnail, the second opens sources. The maker writes the
  // file before it returns, so a caller can open the thumbnail right after the call.
  PhotoDownloadService service_{[this](int64_t photoId) {
                                  auto photo = dao::PhotoDao.SelectById(photoId);
                                  ASSERT_TRUE(photo.has_value());
                                  Thumb(photo->UUID, "regenerated");
                                  std::lock_guard lock(mu_);
                                  regenerated_.push_back(photoId);
                                },
                                OpenSource};
  // A service with no grant hook installed.
  PhotoDownloadService hookless_{[](int64_t) {}, OpenSource};
  hubweb::Engine engine_;
  // Declared last and so destroyed first, while the engine, the services and the mutex its
  // handlers use still exist.
  std::unique_ptr<hubweb::Server> server_;
};

// Both ends of a range are inclusive. The cases follow one rule: a missing first end reads as 0, a
// missing last end as size - 1, and the result must satisfy first <= last < size. An empty file
// fails it for "bytes=0-", because last becomes -1.
TEST(ParseRange, Cases) {
  struct Case {
    const char* header;
    int64_t size;
    bool ok;
    ByteRange range;
  };
  const Case cases[] = {
      {"bytes=0-99", 1000, true, {0, 99}},
      {"bytes=900-", 1000, true, {900, 999}},
      {"bytes=-100", 1000, true, {0, 100}},  // no suffix form: bytes 0 to 100
      {"bytes=0-999", 1000, true, {0, 999}},
      {"bytes=5", 1000, true, {5, 999}},  // no "-": to the end
      {"bytes=-", 1000, true, {0, 999}},
      {"bytes=x-10", 1000, true, {0, 10}},  // non-number first reads 0
      {"bytes=10-x", 1000, false, {}},      // non-number last reads 0 < first
      {"bytes=0-x", 1000, true, {0, 0}},
      {"bytes=+5-+9", 1000, true, {5, 9}},
      {"bytes= 5-9", 1000, true, {0, 9}},  // a blank makes no number
      {"bytes=0-1000", 1000, false, {}},
      {"bytes=999-999", 1000, true, {999, 999}},
      {"bytes=1000-", 1000, false, {}},
      {"bytes=10-5", 1000, false, {}},
      {"bytes=0-10,20-30", 1000, false, {}},
      {"bytes=0-1-2", 1000, false, {}},
      {"bytes=0-", 0, false, {}},  // nothing of an empty file
      {"bytes=", 0, false, {}},
      {"items=0-9", 1000, false, {}},
      {"Bytes=0-9", 1000, false, {}},
      {"", 1000, false, {}},
      {"bytes=99999999999999999999-", 1000, false, {}},
      {"bytes=0-99999999999999999999", 1000, false, {}},
  };
  for (const Case& c : cases) {
    auto r = service::ParseRange(c.header, c.size);
    EXPECT_EQ(c.ok, r.has_value()) << c.header;
    // The range is compared only when one was both expected and returned; reading *r without a
    // value would be undefined.
    if (c.ok && r) {
      EXPECT_EQ(c.range, *r) << c.header;
    }
  }
}

// `quoted` decides the form for plain names only; once a fallback is needed, filename is quoted
// either way, as "a\b.jpg" shows. The fallback has one underscore per replaced character and not
// per byte: "照片" is six bytes, so it gives two underscores but six percent escapes. A byte that is
// no valid UTF-8 counts as one character.
TEST(AttachmentDisposition, PlainNamesKeepTheirBytesOthersGetAFallback) {
  struct Case {
    std::string name;
    bool quoted;
    std::string value;
  };
  const Case cases[] = {
      {"IMG_0001.JPG", true, "attachment; filename=\"IMG_0001.JPG\""},
      {"my trip; 2024.zip", false, "attachment; filename=my trip; 2024.zip"},
      {"照片.jpg", true, "attachment; filename=\"__.jpg\"; filename*=UTF-8''%E7%85%A7%E7%89%87.jpg"},
      {"a\"b.jpg", true, "attachment; filename=\"a_b.jpg\"; filename*=UTF-8''a%22b.jpg"},
      {"a\\b.jpg", false, "attachment; filename=\"a_b.jpg\"; filename*=UTF-8''a%5Cb.jpg"},
      {"x\r\nSet-Cookie: y.zip", false,
       "attachment; filename=\"x__Set-Cookie: y.zip\"; filename*=UTF-8''x%0D%0ASet-Cookie%3A%20y.zip"},
      {std::string("a\xff\x00z", 4), true, "attachment; filename=\"a__z\"; filename*=UTF-8''a%FF%00z"},
      {"tab\there", true, "attachment; filename=\"tab_here\"; filename*=UTF-8''tab%09here"},
  };
  for (const Case& c : cases) {
    const std::string v = service::AttachmentDisposition(c.name, c.quoted);
    EXPECT_EQ(c.value, v) << c.name;
    // A CR or LF left in the value would end the header line early, so no case may let a control
    // byte through.
    for (char ch : v) EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) << c.name;
  }
}

// The cut is made at the last dot wherever it stands. In ".hidden" that is position 0, which
// leaves an empty name.
TEST(NameWithoutExt, LastExtensionOnly) {
  EXPECT_EQ("IMG_0001", service::NameWithoutExt("IMG_0001.JPG"));
  EXPECT_EQ("archive.tar", service::NameWithoutExt("archive.tar.gz"));
  EXPECT_EQ("README", service::NameWithoutExt("README"));
  EXPECT_EQ("", service::NameWithoutExt(".hidden"));
}

// The bytes of a one-entry archive, field by field.
TEST(ZipStreamBytes, LocalHeaderDescriptorAndEndRecord) {
  std::string out;
  // The sink gets the archive piece by piece, and its return value says whether to go on. This one
  // collects everything, so offsets in `out` are offsets in the archive.
  ZipStream zip([&out](std::string_view b) {
    out.append(b);
    return true;
  });
  // Name, declared size, modification time and Unix mode; 0100640 is octal for a regular file with
  // rw-r-----.
  ASSERT_TRUE(zip.BeginEntry({"a/hello.txt", 5, 1700000000, 0100640}));
  // Written in two parts, so the CRC and the size below are right only if they are carried across
  // calls.
  ASSERT_TRUE(zip.Write("hel"));
  ASSERT_TRUE(zip.Write("lo"));
  ASSERT_TRUE(zip.EndEntry());
  ASSERT_TRUE(zip.Close());

  EXPECT_EQ(0x04034b50u, Le32(out, 0));
  EXPECT_EQ(20, Le16(out, 4));      // version needed
  EXPECT_EQ(0x0008, Le16(out, 6));  // data descriptor, no UTF-8 flag for ASCII
  EXPECT_EQ(0, Le16(out, 8));       // stored
  EXPECT_EQ(0u, Le32(out, 14));     // CRC and sizes come later
  EXPECT_EQ(0u, Le32(out, 18));
  EXPECT_EQ(0u, Le32(out, 22));
  EXPECT_EQ(11, Le16(out, 26));
  // The length of the extra field is read from the header, so the offsets below hold whatever
  // extra data the writer adds.
  const size_t extra = Le16(out, 28);
  EXPECT_EQ("a/hello.txt", out.substr(30, 11));
  // The fixed part of a local header is 30 bytes and the name takes 11, so the data starts at 41
  // plus the extra field.
  const size_t data = 30 + 11 + extra;
  EXPECT_EQ("hello", out.substr(data, 5));
  EXPECT_EQ(0x08074b50u, Le32(out, data + 5));
  EXPECT_EQ(0x3610a686u, Le32(out, data + 9));  // CRC-32 of "hello"
  EXPECT_EQ(5u, Le32(out, data + 13));
  EXPECT_EQ(5u, Le32(out, data + 17));
  // Five data bytes and a 16-byte descriptor (signature, CRC and two sizes of four bytes each)
  // come before the central directory: 5 + 16 = 21.
  const size_t central = data + 21;
  EXPECT_EQ(0x02014b50u, Le32(out, central));
  EXPECT_EQ(0x3610a686u, Le32(out, central + 16));
  EXPECT_EQ(5u, Le32(out, central + 20));
  EXPECT_EQ(0100640u, Le32(out, central + 38) >> 16);  // mode in the external attributes
  EXPECT_EQ(0u, Le32(out, central + 42));               // local header offset
  // An end record without a comment is 22 bytes long, so it can be found from the end of the
  // archive.
  const size_t end = out.size() - 22;
  EXPECT_EQ(0x06054b50u, Le32(out, end));
  EXPECT_EQ(1, Le16(out, end + 10));
  EXPECT_EQ(central, Le32(out, end + 16));
  EXPECT_EQ(end - central, Le32(out, end + 12));

  auto members = ReadZip(out, false);
  ASSERT_EQ(1u, members.size());
  EXPECT_EQ((Member{"a/hello.txt", "hello"}), members[0]);
}

TEST(ZipStreamBytes, NonAsciiNamesCarryTheUtf8Flag) {
  std::string out;
  ZipStream zip([&out](std::string_view b) {
    out.append(b);
    return true;
  });
  ASSERT_TRUE(zip.BeginEntry({"照片.jpg", 0, 1700000000, 0100644}));
  ASSERT_TRUE(zip.EndEntry());
  ASSERT_TRUE(zip.Close());
  // 0x0808 is the data descriptor bit 0x0008 together with the UTF-8 name bit 0x0800.
  EXPECT_EQ(0x0808, Le16(out, 6));
  EXPECT_EQ(std::vector<Member>{(Member{"照片.jpg", ""})}, ReadZip(out, true));
}

// The end records by entry count: the 16-bit count holds up to 65,534;
// from 65,535 on the Zip64 end record and its locator carry the count.
TEST(ZipStreamBytes, Zip64EndRecordFromSixtyFiveThousandFiveHundredThirtyFiveEntries) {
  // One count on each side of the limit. 65535 is 0xFFFF, the value that sends readers to the
  // Zip64 record, so it can't be used as a plain count.
  for (uint64_t count : {65534u, 65535u}) {
    std::string tail;
    uint64_t offset = 0;
    ZipStream zip([&](std::string_view b) {
      offset += b.size();
      tail.append(b);
      // Keeps the last 200 bytes and drops the rest of a large archive. The checks need at most 98
      // of them: 56 for the Zip64 record, 20 for the locator and 22 for the end record. `offset`
      // still counts everything written.
      if (tail.size() > 200) tail.erase(0, tail.size() - 200);
      return true;
    });
    for (uint64_t i = 0; i < count; ++i) {
      ASSERT_TRUE(zip.BeginEntry({"e" + std::to_string(i), 0, 1700000000, 0100644}));
      ASSERT_TRUE(zip.EndEntry());
    }
    ASSERT_TRUE(zip.Close());
    const size_t end = tail.size() - 22;
    ASSERT_EQ(0x06054b50u, Le32(tail, end)) << count;
    if (count == 65534) {
      EXPECT_EQ(65534, Le16(tail, end + 10));
      // With no locator, these bytes belong to the central directory, which must run right up to
      // the end record.
      EXPECT_NE(0x07064b50u, Le32(tail, end - 20));
    } else {
      EXPECT_EQ(0xFFFF, Le16(tail, end + 10));
      ASSERT_EQ(0x07064b50u, Le32(tail, end - 20));  // the locator
      const size_t record = end - 20 - 56;
      ASSERT_EQ(0x06064b50u, Le32(tail, record));
      EXPECT_EQ(count, Le32(tail, record + 32));  // entries (low half)
      // The locator holds the record's position in the whole archive, hence the total length less
      // the three closing records, and not a position in `tail`.
      EXPECT_EQ(offset - 22 - 20 - 56, Le32(tail, end - 20 + 8));  // where the record starts
    }
  }
}

TEST(ZipStreamBytes, RefusesOutOfOrderCallsAndASinkThatFails) {
  int calls = 0;
  // Accepts the first call and fails the second. Calls made out of order must be refused without
  // reaching the sink: the first BeginEntry makes call 1, the Write after the refused calls makes
  // call 2, and nothing follows. A failure is final, which is why the count below stays at 2.
  ZipStream zip([&calls](std::string_view) { return ++calls < 2; });
  EXPECT_FALSE(zip.Write("x"));  // no entry open
  EXPECT_FALSE(zip.EndEntry());
  ASSERT_TRUE(zip.BeginEntry({"a", 1, 0, 0100644}));
  EXPECT_FALSE(zip.BeginEntry({"b", 1, 0, 0100644}));  // one open already
  EXPECT_FALSE(zip.Close());
  EXPECT_FALSE(zip.Write("x"));  // the sink fails from here on
  EXPECT_FALSE(zip.EndEntry());
  EXPECT_FALSE(zip.Close());
  EXPECT_EQ(2, calls);
}

// An entry declared from 4 GiB carries the Zip64 extra field and a 64-bit
// data descriptor; readers must take the real (small) size from it.
TEST_F(ZipDownloadTest, EntryDeclaredLargeUsesZip64Fields) {
  std::string out;
  ZipStream zip([&out](std::string_view b) {
    out.append(b);
    return true;
  });
  // Declares 5 GiB but writes four bytes. The header layout depends on the declared size, so this
  // covers the Zip64 path without a huge file.
  ASSERT_TRUE(zip.BeginEntry({"big.bin", uint64_t{5} << 30, 1700000000, 0100644}));
  ASSERT_TRUE(zip.Write("tiny"));
  ASSERT_TRUE(zip.EndEntry());
  // A second entry shows that readers step over the wider descriptor correctly; a wrong descriptor
  // length would make them miss this header.
  ASSERT_TRUE(zip.BeginEntry({"next.txt", 3, 1700000000, 0100644}));
  ASSERT_TRUE(zip.Write("abc"));
  ASSERT_TRUE(zip.EndEntry());
  ASSERT_TRUE(zip.Close());
  // Version 4.5 is what the ZIP format asks for with Zip64 fields; the ordinary entry above needs
  // 2.0, stored as 20.
  EXPECT_EQ(45, Le16(out, 4));
  EXPECT_EQ(0xFFFFFFFFu, Le32(out, 18));
  // The name "big.bin" is 7 bytes long, so the extra field starts at 30 + 7.
  EXPECT_EQ(0x0001, Le16(out, 30 + 7));  // the Zip64 extra comes first
  EXPECT_EQ((std::vector<Member>{{"big.bin", "tiny"}, {"next.txt", "abc"}}), CheckedMembers(out));
}

TEST_F(ZipDownloadTest, FlatArchiveNumbersRepeatedNames) {
  std::vector<bo::UserPhoto> rows;
  const std::vector<std::pair<std::string, std::string>> files = {
      {"a/IMG_0001.JPG", "one"}, {"b/IMG_0001.JPG", "two"}, {"c/IMG_0001.JPG", "three"},
      {"a/README", "r1"},        {"b/README", "r2"},        {"a/A.JPG", "A1"},
      {"b/A.JPG", "A2"},         {"a/A_1.JPG", "A_1"},
  };
  for (const auto& [rel, bytes] : files) rows.push_back(Row(Photo(File(rel, bytes))));
  Set([&](Scenario& s) { s.rows = rows; });
  auto r = Get("/zip");
  EXPECT_EQ(200, r.status);
  EXPECT_EQ("application/zip", r.Header("Content-Type").value_or(""));
  EXPECT_EQ("attachment; filename=download.zip", r.Header("Content-Disposition").value_or(""));
  // Repeats are counted per source file name and the number goes before the extension, so the
  // third IMG_0001.JPG gets _2 and README, which has none, gets it at the end. The second A.JPG
  // becomes A_1.JPG, and the real A_1.JPG, being the first of its own name, stays unchanged.
  const std::vector<Member> want = {
      {"IMG_0001.JPG", "one"}, {"IMG_0001_1.JPG", "two"}, {"IMG_0001_2.JPG", "three"},
      {"README", "r1"},        {"README_1", "r2"},        {"A.JPG", "A1"},
      {"A_1.JPG", "A2"},       {"A_1.JPG", "A_1"},  // the changed name is not counted
  };
  EXPECT_EQ(want, CheckedMembers(r.body));
}

TEST_F(ZipDownloadTest, LivePhotoBringsItsVideoUnlessTheVideoFileIsGone) {
  auto still = Photo(File("IMG_0002.HEIC", "picture"), "photo", "heic");
  auto video = Photo(File("IMG_0002.MOV", "movie"), "video", "mov");
  auto row = Row(still, kAlice, video.Id);
  Set([&](Scenario& s) { s.rows = {row}; });
  EXPECT_EQ((std::vector<Member>{{"IMG_0002.HEIC", "picture"}, {"IMG_0002.MOV", "movie"}}),
            CheckedMembers(Get("/zip").body));

  // Only the file goes; both rows stay and the scenario is the same. The still must then be sent
  // alone, and the missing path logged.
  fs::remove(video.FilePath);
  EXPECT_EQ((std::vector<Member>{{"IMG_0002.HEIC", "picture"}}), CheckedMembers(Get("/zip").body));
  EXPECT_NE(std::string::npos, ErrorLog().find("syscall.Access path:" + video.FilePath));
}

TEST_F(ZipDownloadTest, CompressSendsThumbnailsAndRegeneratesMissingOnes) {
  auto still = Photo(File("A.JPG", "big A"));
  Thumb(still.UUID, "small A");
  auto video = Photo(File("clip.mp4", "clip"), "video", "mp4");
  auto livePic = Photo(File("L.HEIC", "big L"), "photo", "heic");
  Thumb(livePic.UUID, "small L");
  auto liveMov = Photo(File("L.MOV", "L movie"), "video", "mov");
  auto bare = Photo(File("B.JPG", "big B"));  // its thumbnail file is gone
  // HasThumbnail is -1 here, unlike the lost thumbnail of `bare`. Such a photo is sent as its
  // source and the maker is not called for it.
  auto pending = Photo(File("P.JPG", "big P"), "photo", "jpg", -1);
  Set([&](Scenario& s) {
    s.rows = {Row(still), Row(video), Row(livePic, kAlice, liveMov.Id), Row(bare), Row(pending)};
    s.downType = "compress";
  });
  // A thumbnail takes the source's name with "_compressed.jpeg" in place of the extension, while
  // videos keep their own name and bytes. For B.JPG the thumbnail is made during the download and
  // goes into this same archive.
  const std::vector<Member> want = {{"A_compressed.jpeg", "small A"},
                                    {"clip.mp4", "clip"},
                                    {"L_compressed.jpeg", "small L"},
                                    {"L.MOV", "L movie"},
                                    {"B_compressed.jpeg", "regenerated"},
                                    {"P.JPG", "big P"}};
  EXPECT_EQ(want, CheckedMembers(Get("/zip").body));
  EXPECT_EQ(std::vector<int64_t>{bare.Id}, regenerated_);
}

TEST_F(ZipDownloadTest, TreeArchiveKeepsPathsBelowTheBase) {
  auto a = Photo(File("photos/a/1.jpg", "a1"));
  auto b = Photo(File("photos/b/1.jpg", "b1"));
  auto other = Photo(File("other/2.jpg", "o2"));
  auto top = Photo(File("photos/top.jpg", "top"));
  auto mov = Photo(File("photos/a/live.mov", "mov"), "video", "mov");
  auto pic = Photo(File("photos/a/live.heic", "pic"), "photo", "heic");
  // Written through ".." and doubled slashes: the cleaned path decides.
  auto climb = Photo(Path("media/photos/../other/3.jpg"));
  File("other/3.jpg", "o3");
  auto inner = Photo(Path("media/photos//a/./../b/4.jpg"));
  File("photos/b/4.jpg", "b4");
  Set([&](Scenario& s) {
    s.rows = {Row(a), Row(b), Row(other), Row(top), Row(pic, kAlice, mov.Id), Row(climb), Row(inner)};
    s.name = "photos";
    // The trailing slash must make no difference to the names below the base.
    s.base = Path("media/photos/");
  });
  auto r = Get("/tree");
  EXPECT_EQ("attachment; filename=photos.zip", r.Header("Content-Disposition").value_or(""));
  const std::vector<Member> want = {{"a/1.jpg", "a1"},       {"b/1.jpg", "b1"},     {"2.jpg", "o2"},
                                    {"top.jpg", "top"},      {"a/live.heic", "pic"}, {"a/live.mov", "mov"},
                                    {"3.jpg", "o3"},         {"b/4.jpg", "b4"}};
  auto members = CheckedMembers(r.body);
  EXPECT_EQ(want, members);
  // Entry names have to be relative and free of "..", or unpacking could put a file outside the
  // chosen folder.
  for (const Member& m : members) {
    EXPECT_NE('/', m.name.front()) << m.name;
    EXPECT_EQ(std::string::npos, m.name.find("..")) << m.name;
  }
}

TEST_F(ZipDownloadTest, TreeArchiveNamesBlankAsDownloadAndHasNoNameTable) {
  auto a = Photo(File("x/1.jpg", "first"));
  auto b = Photo(File("y/1.jpg", "second"));
  // The name holds nothing but white space, which must count as no name at all.
  Set([&](Scenario& s) { s.rows = {Row(a), Row(b)}; s.name = " \t"; s.base = Path("media/elsewhere"); });
  auto r = Get("/tree");
  EXPECT_EQ("attachment; filename=download.zip", r.Header("Content-Disposition").value_or(""));
  // Both outside the base: base names, equal names left as they are.
  const std::vector<Member> want = {{"1.jpg", "first"}, {"1.jpg", "second"}};
  EXPECT_EQ(want, ReadZip(r.body, false));
  // No base, or a relative one, holds nothing.
  for (const std::string base : {"", "media", "."}) {
    Set([&](Scenario& s) {
      s.rows = {Row(a), Row(b)};
      s.base = base;
    });
    EXPECT_EQ(want, ReadZip(Get("/tree").body, false)) << base;
  }
}

TEST_F(ZipDownloadTest, TreeCompressSkipsLivpAndSendsTheSourceWhileTheThumbnailIsMissing) {
  auto made = Photo(File("t/sub/M.JPG", "big M"));
  Thumb(made.UUID, "small M");
  // HasThumbnail is set but the file is missing. The tree archive sends the source this time and
  // has the thumbnail made for later, whereas /zip waits for it and sends it at once.
  auto missing = Photo(File("t/sub/N.JPG", "big N"));
  // The type is in capitals here and in small letters in the single download test; both must be
  // recognised. The thumbnail made for it must stay unused, as the whole container is sent.
  auto livp = Photo(File("t/O.livp", "container"), "photo", "LIVP");
  Thumb(livp.UUID, "small O");
  Set([&](Scenario& s) {
    s.rows = {Row(made), Row(missing), Row(livp)};
    s.downType = "compress";
    s.base = Path("media/t");
  });
  const std::vector<Member> want = {
      {"sub/M_compressed.jpeg", "small M"}, {"sub/N.JPG", "big N"}, {"O.livp", "container"}};
  EXPECT_EQ(want, CheckedMembers(Get("/tree").body));
  EXPECT_EQ(std::vector<int64_t>{missing.Id}, regenerated_);
  // The next download finds the regenerated thumbnail.
  EXPECT_EQ("regenerated", ReadZip(Get("/tree").body, false)[1].data);
}

TEST_F(ZipDownloadTest, UnreadableSourcesAreSkippedBeforeTheirHeader) {
  auto good = Photo(File("good.jpg", "good"));
  auto gone = Photo(Path("media/gone.jpg"));
  // A folder can be opened for reading like a file, so a successful open is not enough; its type
  // has to be checked before an entry is begun.
  fs::create_directories(Path("media/folder.jpg"));
  auto folder = Photo(Path("media/folder.jpg"));
  ASSERT_EQ(0, ::mkfifo(Path("media/pipe.jpg").c_str(), 0644));
  auto pipe = Photo(Path("media/pipe.jpg"));
  auto last = Photo(File("last.jpg", "last"));
  // An entry's header can't be taken back once it is in the stream, so unusable sources must be
  // found before BeginEntry. The readable files stand between and after them to show that the
  // archive goes on.
  Set([&](Scenario& s) { s.rows = {Row(gone), Row(good), Row(folder), Row(pipe), Row(last)}; });
  auto r = Get("/zip");
  EXPECT_EQ(200, r.status);
  EXPECT_EQ((std::vector<Member>{{"good.jpg", "good"}, {"last.jpg", "last"}}), CheckedMembers(r.body));
  // The missing file fails at the open, while the folder and the pipe open and are turned away by
  // the check on their type; hence the two messages.
  EXPECT_NE(std::string::npos, ErrorLog().find("os.Open err:"));
  EXPECT_NE(std::string::npos, ErrorLog().find("file.Stat err:"));
}

// An indexed file replaced by a link to a file its owner may not read, or
// whose folder became such a link: skipped before its header, alone and in
// either archive; a link within the owner's reach is followed.
TEST_F(ZipDownloadTest, SourcesBehindLinksAreJudgedWhereTheyLead) {
  fs::create_directories(Path("private"));
  std::ofstream(Path("private/secret.jpg"), std::ios::binary) << "secret";
  auto good = Photo(File("good.jpg", "good"));
  auto swapped = Photo(Path("media/swapped.jpg"));
  // The indexed path itself lies in the media folder. What gets refused is where it leads,
  // private/secret.jpg, which starts with refusedRoot.
  fs::create_symlink(Path("private/secret.jpg"), Path("media/swapped.jpg"));
  // Here the last part of the path is an ordinary file and the link is its folder, so checking
  // just the last part for a link would not catch it.
  fs::create_directory_symlink(Path("private"), Path("media/sub"));
  auto below = Photo(Path("media/sub/secret.jpg"));
  File("own/real.jpg", "own");
  fs::create_symlink(Path("media/own/real.jpg"), Path("media/own-link.jpg"));
  auto own = Photo(Path("media/own-link.jpg"));
  Set([&](Scenario& s) { s.rows = {Row(good), Row(swapped), Row(below), Row(own)}; });
  EXPECT_EQ((std::vector<Member>{{"good.jpg", "good"}, {"own-link.jpg", "own"}}), CheckedMembers(Get("/zip").body));
  Set([&](Scenario& s) {
    s.rows = {Row(good), Row(swapped), Row(below), Row(own)};
    s.base = Path("media");
  });
  EXPECT_EQ((std::vector<Member>{{"good.jpg", "good"}, {"own-link.jpg", "own"}}), CheckedMembers(Get("/tree").body));
  for (const std::string& path : {Path("media/swapped.jpg"), Path("media/sub/secret.jpg")}) {
    // Whole files and ranges are both asked for, so that neither way of sending skips the
    // judgement. A refused file looks like a missing one: 404, with nothing of its content.
    for (const testproc::HttpHeaders& headers : {testproc::HttpHeaders{}, testproc::HttpHeaders{{"Range", "bytes=0-"}}}) {
      Set([&](Scenario& s) {
        s.base = path;
        s.name = "x.jpg";
      });
      auto r = Get("/file", headers);
      EXPECT_EQ(404, r.status) << path;
      EXPECT_EQ(std::string::npos, r.body.find("secret")) << path;
    }
  }
}

TEST_F(ZipDownloadTest, NothingLeftGivesAValidEmptyArchive) {
  auto gone = Photo(Path("media/gone.jpg"));
  Set([&](Scenario& s) { s.rows = {Row(gone)}; });
  auto r = Get("/zip");
  EXPECT_EQ(200, r.status);
  // Just the end record, without entries or a central directory.
  ASSERT_EQ(22u, r.body.size());
  EXPECT_EQ(0x06054b50u, Le32(r.body, 0));
  EXPECT_TRUE(ReadZip(r.body, false).empty());
}

// A source that fails while its bytes are copied (reading the process's own
// memory at address 0 gives EIO): the answer is cut, no last chunk, so the
// client sees a broken body and not a shorter archive.
TEST_F(ZipDownloadTest, AFailureInsideAnEntryCutsTheAnswer) {
  auto good = Photo(File("good.jpg", "good"));
  // This path can be opened and passes as a regular file, so its header is already out when the
  // first read fails. The good row after it must not be sent either.
  auto broken = Photo("/proc/self/mem");
  Set([&](Scenario& s) { s.rows = {Row(good), Row(broken), Row(good)}; });
  testproc::HttpConn conn(Path("web.sock"));
  ASSERT_TRUE(conn.Send("GET /zip HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  // Get would throw here. No whole answer arrives, and the end of the connection is what tells the
  // client that the body is broken.
  EXPECT_FALSE(conn.Read().has_value());
  EXPECT_TRUE(conn.AtEof());
  EXPECT_NE(std::string::npos, ErrorLog().find("io.Copy err:"));
}

// 65,536 entries (one small file under numbered names) need the Zip64 end
// record; every reader still finds them all.
TEST_F(ZipDownloadTest, SixtyFiveThousandFiveHundredThirtySixEntriesUseZip64) {
  auto photo = Photo(File("f.txt", "x"));
  auto row = Row(photo);
  // The same row 65536 times gives f.txt, f_1.txt and so on up to f_65535.txt, because the first
  // use of a name has no number.
  Set([&](Scenario& s) { s.rows = std::vector<bo::UserPhoto>(65536, row); });
  auto r = Get("/zip");
  ASSERT_EQ(200, r.status);
  const size_t end = r.body.size() - 22;
  EXPECT_EQ(0xFFFF, Le16(r.body, end + 10));
  EXPECT_EQ(0x07064b50u, Le32(r.body, end - 20));
  auto members = CheckedMembers(r.body);
  ASSERT_EQ(65536u, members.size());
  EXPECT_EQ("f.txt", members.front().name);
  EXPECT_EQ("f_65535.txt", members.back().name);
  std::set<std::string> distinct;
  for (const Member& m : members) distinct.insert(m.name);
  // A name used twice would make the set smaller than the list of members.
  EXPECT_EQ(65536u, distinct.size());
}

TEST_F(ZipDownloadTest, ArchiveNamesWithControlBytesGetTheFallbackHeader) {
  auto good = Photo(File("good.jpg", "good"));
  // CR and LF each become one underscore in the fallback name, so the text after them stays inside
  // the value and can't start a header of its own.
  Set([&](Scenario& s) { s.rows = {Row(good)}; s.name = "evil\r\nX-Injected: 1"; });
  auto r = Get("/zip");
  EXPECT_FALSE(r.Header("X-Injected").has_value());
  EXPECT_EQ("attachment; filename=\"evil__X-Injected: 1.zip\"; filename*=UTF-8''evil%0D%0AX-Injected%3A%201.zip",
            r.Header("Content-Disposition").value_or(""));
}

TEST_F(ZipDownloadTest, DownloadOneChecksOwnerAndGrant) {
  auto photo = Photo(File("IMG_0001.JPG", "bob's picture"));
  auto bobs = Row(photo, kBob);

  Set([&](Scenario& s) { s.caller = kAlice; s.userPhotoId = 999999; });
  auto missing = Get("/one");
  EXPECT_EQ(404, missing.status);
  EXPECT_TRUE(missing.body.empty());

  struct Case {
    std::string grant;
    bool fails;
    int status;
  };
  // A lookup that fails is treated like one that grants nothing: both give 403 with an empty body.
  // A non-empty grant lets the download through.
  for (const Case& c : {Case{"", false, 403}, Case{"", true, 403}, Case{"read", false, 200}}) {
    {
      // The block ends the lock before Get is called. The grant hook takes the same mutex while
      // the request is served, so holding it longer would block both sides.
      std::lock_guard lock(mu_);
      grant_ = c.grant;
      grantFails_ = c.fails;
    }
    Set([&](Scenario& s) { s.caller = kAlice; s.userPhotoId = bobs.Id; });
    auto r = Get("/one");
    EXPECT_EQ(c.status, r.status) << c.grant << c.fails;
    EXPECT_EQ(c.status == 200 ? "bob's picture" : "", r.body);
  }
  // One question for each of the three cases. The unknown id asked nothing, since a missing row is
  // answered with 404 before any grant is looked up.
  EXPECT_EQ(3u, asked_.size());
  EXPECT_EQ((std::pair<int64_t, int64_t>{kAlice, bobs.Id}), asked_.front());

  // The owner is never asked about.
  Set([&](Scenario& s) { s.caller = kBob; s.userPhotoId = bobs.Id; });
  EXPECT_EQ(200, Get("/one").status);
  EXPECT_EQ(3u, asked_.size());
}

TEST_F(ZipDownloadTest, DownloadOneWithoutAHookRefusesOthers) {
  auto bobs = Row(Photo(File("b.jpg", "b")), kBob);
  Set([&](Scenario& s) { s.caller = kAlice; s.userPhotoId = bobs.Id; });
  // With no hook there is nobody to ask, so anyone but the owner is refused.
  EXPECT_EQ(403, Get("/bare").status);
  Set([&](Scenario& s) { s.caller = kBob; s.userPhotoId = bobs.Id; });
  EXPECT_EQ(200, Get("/bare").status);
}

TEST_F(ZipDownloadTest, DownloadOneOfALivePhotoIsAnArchiveNamedAfterIt) {
  auto still = Photo(File("IMG_0001.HEIC", "picture"), "photo", "heic");
  auto video = Photo(File("IMG_0001.MOV", "movie"), "video", "mov");
  auto row = Row(still, kAlice, video.Id);
  Set([&](Scenario& s) { s.userPhotoId = row.Id; });
  // The pair is two files, which one plain answer can't carry, so an archive is sent, named after
  // the still without its extension.
  auto r = Get("/one");
  EXPECT_EQ(200, r.status);
  EXPECT_EQ("attachment; filename=IMG_0001.zip", r.Header("Content-Disposition").value_or(""));
  EXPECT_EQ((std::vector<Member>{{"IMG_0001.HEIC", "picture"}, {"IMG_0001.MOV", "movie"}}), CheckedMembers(r.body));
}

TEST_F(ZipDownloadTest, DownloadOneCompressUsesAnExistingThumbnailOnly) {
  auto still = Photo(File("IMG_0001.JPG", "big"));
  Thumb(still.UUID, "small");
  auto video = Photo(File("clip.mp4", "clip"), "video", "mp4");
  Thumb(video.UUID, "frame");
  // Its row says it has a thumbnail but no file exists. A single download then sends the source
  // and, unlike the archives, does not have the thumbnail made, as the empty list at the end
  // checks.
  auto gif = Photo(File("anim.gif", "gif"), "photo", "gif");  // no "m" of its own
  auto livp = Photo(File("IMG_0003.livp", "container"), "photo", "livp");
  Thumb(livp.UUID, "small livp");
  struct Case {
    entity::Photo photo;
    std::string name;
    std::string body;
  };
  for (const Case& c : {Case{still, "IMG_0001_compressed.jpeg", "small"}, Case{video, "clip.mp4", "clip"},
                        Case{gif, "anim.gif", "gif"}, Case{livp, "IMG_0003.livp", "container"}}) {
    Set([&](Scenario& s) { s.downType = "compress"; s.userPhotoId = Row(c.photo).Id; });
    auto r = Get("/one");
    EXPECT_EQ(200, r.status) << c.name;
    EXPECT_EQ("attachment; filename=\"" + c.name + "\"", r.Header("Content-Disposition").value_or(""));
    EXPECT_EQ(c.body, r.body);
  }
  EXPECT_TRUE(regenerated_.empty());
}

TEST_F(ZipDownloadTest, SingleFileRanges) {
  std::string bytes;
  // Neighbouring bytes differ, so a range shifted by one place gives a different body.
  for (int i = 0; i < 1000; ++i) bytes.push_back(static_cast<char>('a' + i % 26));
  auto row = Row(Photo(File("data.bin", bytes)));
  struct Case {
    std::string range;
    int status;
    std::string contentRange;
    std::string body;
  };
  const Case cases[] = {
      {"bytes=0-99", 206, "bytes 0-99/1000", bytes.substr(0, 100)},
      {"bytes=900-", 206, "bytes 900-999/1000", bytes.substr(900)},
      {"bytes=-100", 206, "bytes 0-100/1000", bytes.substr(0, 101)},
      {"bytes=0-1000", 416, "", ""},
      {"bytes=0-10,20-30", 416, "", ""},
  };
  for (const Case& c : cases) {
    Set([&](Scenario& s) { s.userPhotoId = row.Id; });
    auto r = Get("/one", {{"Range", c.range}});
    EXPECT_EQ(c.status, r.status) << c.range;
    EXPECT_EQ(c.body, r.body) << c.range;
    if (c.status != 206) continue;
    EXPECT_EQ(c.contentRange, r.Header("Content-Range").value_or("")) << c.range;
    // Content-Length is the length of the part, while File-Size still gives the whole file.
    EXPECT_EQ(std::to_string(c.body.size()), r.Header("Content-Length").value_or(""));
    EXPECT_EQ("1000", r.Header("File-Size").value_or(""));
    EXPECT_EQ("bytes", r.Header("Accept-Ranges").value_or(""));
    EXPECT_EQ("application/octet-stream", r.Header("Content-Type").value_or(""));
    EXPECT_EQ("attachment; filename=\"data.bin\"", r.Header("Content-Disposition").value_or(""));
    EXPECT_TRUE(r.Header("Last-Modified").value_or("").ends_with(" GMT"));
  }

  // The first colon in this message is the full-width "：" and must match the logged text byte for
  // byte.
  EXPECT_NE(std::string::npos, ErrorLog().find("ParseRange rangeHeader：bytes=0-1000, fileSize:1000 error :"));

  Set([&](Scenario& s) { s.userPhotoId = row.Id; });
  auto whole = Get("/one");
  EXPECT_EQ(200, whole.status);
  EXPECT_EQ(bytes, whole.body);
  EXPECT_EQ("1000", whole.Header("Content-Length").value_or(""));
  EXPECT_FALSE(whole.Header("Accept-Ranges").has_value());
  EXPECT_TRUE(whole.Header("Last-Modified").has_value());

  // The row stays and only the file is gone, so the request passes the row and owner checks and
  // must fail with 404 at the open, with or without a range.
  fs::remove(Path("media/data.bin"));
  for (const testproc::HttpHeaders& h : {testproc::HttpHeaders{}, testproc::HttpHeaders{{"Range", "bytes=0-9"}}}) {
    Set([&](Scenario& s) { s.userPhotoId = row.Id; });
    auto gone = Get("/one", h);
    EXPECT_EQ(404, gone.status);
    EXPECT_TRUE(gone.body.empty());
  }
}

TEST_F(ZipDownloadTest, RangesOfAFolderOrAnEmptyFile) {
  fs::create_directories(Path("media/dir"));
  Set([&](Scenario& s) { s.name = "x"; s.base = Path("media/dir"); });
  EXPECT_EQ(404, Get("/file", {{"Range", "bytes=0-1"}}).status);
  EXPECT_EQ(404, Get("/file").status);
  File("empty", "");
  Set([&](Scenario& s) { s.name = "empty"; s.base = Path("media/empty"); });
  // An empty file has no byte that could satisfy a range, so asking for one gives 416, while the
  // plain download below succeeds with length 0.
  EXPECT_EQ(416, Get("/file", {{"Range", "bytes=0-"}}).status);
  auto whole = Get("/file");
  EXPECT_EQ(200, whole.status);
  EXPECT_EQ("0", whole.Header("Content-Length").value_or(""));
}

// A ZIP answer ignores a Range header: the whole archive, status 200.
TEST_F(ZipDownloadTest, ZipIgnoresRange) {
  auto a = Photo(File("a.jpg", "0123456789"));
  Set([&](Scenario& s) { s.rows = {Row(a)}; });
  // Were the range applied, the body would be the four bytes of the first signature and no reader
  // could open it.
  auto r = Get("/zip", {{"Range", "bytes=0-3"}});
  EXPECT_EQ(200, r.status);
  EXPECT_FALSE(r.Header("Content-Range").has_value());
  EXPECT_EQ((std::vector<Member>{{"a.jpg", "0123456789"}}), CheckedMembers(r.body));
}

}  // namespace
}  // namespace zip_download_test
