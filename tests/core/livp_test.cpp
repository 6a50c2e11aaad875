// Live-photo containers unpacked for real: ZIPs written at test time around a
// HEIC still and a QuickTime movie whose content identifiers exiftool wrote,
// read back through the ExifTool pool.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "core/util/exif/exif.h"
#include "core/util/exif/pool.h"
#include "core/util/livp/livp.h"
#include "core/util/livp/unpack.h"
#include "exif_media.h"
#include "hubconfig/config.h"

namespace {

namespace fs = std::filesystem;
using livp::ErrNotLivePhoto;

// The still and the movie made in SetUp both carry this identifier; that match is what makes them
// a live photo.
constexpr const char* kId = "5C1E0A37-7B2D-4F6C-9E8A-1D2C3B4A5F60";

struct ZipEntry {
  // The defaults let a two-value brace list stand for a regular file, while links and folders name
  // their type.
  ZipEntry(std::string n, std::string c, mode_t t = AE_IFREG, std::string l = "")
      : name(std::move(n)), content(std::move(c)), type(t), link(std::move(l)) {}
  std::string name;
  std::string content;
  mode_t type;
  std::string link;  // the target of a symbolic link
};

// A folder entry has no content; the caller writes the trailing slash in the name itself.
ZipEntry Dir(std::string name) { return {std::move(name), "", AE_IFDIR}; }

// The entries in this order, as libarchive's ZIP writer stores them.
void WriteZip(const std::string& path, const std::vector<ZipEntry>& entries) {
  // The function returns void because gtest's ASSERT macros need it. A failing ASSERT ends only
  // this function and marks the test as failed; Container still returns the path.
  archive* a = archive_write_new();
  ASSERT_EQ(archive_write_set_format_zip(a), ARCHIVE_OK);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK) << archive_error_string(a);
  for (const ZipEntry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, 0644);
    if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.link.c_str());
    // The size belongs to the header and must be set before archive_write_header, and the data
    // written afterwards has to match it.
    archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
    ASSERT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << e.name << ": " << archive_error_string(a);
    if (!e.content.empty()) {
      ASSERT_EQ(archive_write_data(a, e.content.data(), e.content.size()), static_cast<la_ssize_t>(e.content.size()));
    }
    archive_entry_free(entry);
  }
  // Closing writes the ZIP's central directory, so the container is complete only after this call,
  // which is why its result is checked.
  ASSERT_EQ(archive_write_close(a), ARCHIVE_OK);
  archive_write_free(a);
}

// Every entry below `root` by its path relative to it, links included.
std::set<std::string> Tree(const std::string& root) {
  std::set<std::string> out;
  // A missing root and an empty one both give an empty set; a test that cares about the difference
  // has to ask fs::exists as well.
  if (!fs::exists(root)) return out;
  // The iterator does not follow links to folders by default, so such a link is listed by name but
  // what lies behind it is not.
  for (const auto& e : fs::recursive_directory_iterator(root)) out.insert(fs::relative(e.path(), root).string());
  return out;
}

std::set<std::string> LinksBelow(const std::string& root) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // `is_symlink` looks at the entry itself, not at its target, so a dangling link is found too.
    if (e.is_symlink()) out.insert(e.path().string());
  }
  return out;
}

// The fixture keeps one still and one movie with equal identifiers as bytes in memory. Tests build
// containers from them in whatever order and under whatever names they need, then compare the
// unpacked files with the same bytes.
class LivpTest : public testing::Test {
 protected:
  void SetUp() override {
    // The pool records its processes in the working directory.
    old_cwd_ = fs::current_path();
    fs::current_path(media_.Path());
    exif::initExifToolPool(1, std::chrono::seconds(60), 2);
    // ReadLivp puts its folders below this setting, so it must be in place before a test calls it.
    // Extract is given its folder directly.
    hubconfig::SetForTest("app.storage.data", data_);
    fs::create_directory(data_);
    // Reading the bytes back also catches a failed creation: an empty string here stops the test
    // before it can compare nothing with nothing.
    still_ = exiftest::ReadBytes(media_.LiveStill("still.heic", kId));
    movie_ = exiftest::ReadBytes(media_.LiveMovie("movie.mov", kId));
    ASSERT_FALSE(still_.empty());
    ASSERT_FALSE(movie_.empty());
  }
  void TearDown() override {
    exif::Shutdown();
    hubconfig::ResetForTest();
    fs::current_path(old_cwd_);
  }

  // The counter gives every container of a test its own file name, so a second call does not
  // overwrite the first. MembersOutsideTheRootOrTooFewAreNotLivePhoto also reads it to name its
  // folders.
  std::string Container(const std::vector<ZipEntry>& entries) {
    const std::string path = media_.File("c" + std::to_string(++containers_) + ".livp");
    WriteZip(path, entries);
    return path;
  }
  // Mirrors where ReadLivp unpacks: the name given as its second argument becomes a folder below
  // livp_tmp.
  std::string Tmp(const std::string& name) const { return data_ + "/livp_tmp/" + name; }

  exiftest::MediaDir media_;
  // The initialiser uses `media_`, so this member must stay declared after it.
  const std::string data_ = media_.File("data");
  std::string still_, movie_;
  int containers_ = 0;

 private:
  fs::path old_cwd_;
};

TEST_F(LivpTest, PairGivesBothMembersAndIsReusedWithoutTheArchive) {
  const std::string path = Container({{"IMG_0001.HEIC", still_}, {"IMG_0001.MOV", movie_}});
  auto live = livp::ReadLivp(path, "uuid-1");
  ASSERT_TRUE(live) << live.error().Text();
  EXPECT_EQ(live->FilePath, path);
  EXPECT_EQ(live->PhotoFilePath, Tmp("uuid-1/IMG_0001.HEIC"));
  EXPECT_EQ(live->PhotoFileType, "heic");
  EXPECT_EQ(live->VideoFilePath, Tmp("uuid-1/IMG_0001.MOV"));
  EXPECT_EQ(exiftest::ReadBytes(live->PhotoFilePath), still_);
  EXPECT_EQ(exiftest::ReadBytes(live->VideoFilePath), movie_);
  EXPECT_EQ(Tree(Tmp("uuid-1")), (std::set<std::string>{"IMG_0001.HEIC", "IMG_0001.MOV"}));

  // The container is no ZIP any more: only the folder can answer.
  ASSERT_TRUE(exiftest::WriteBytes(path, "not a zip"));
  auto again = livp::ReadLivp(path, "uuid-1");
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->PhotoFilePath, live->PhotoFilePath);
  EXPECT_EQ(again->PhotoFileType, "heic");
  EXPECT_EQ(again->VideoFilePath, live->VideoFilePath);
  EXPECT_FALSE(livp::ReadLivp(path, "uuid-2")) << "another folder needs the archive";
}

TEST_F(LivpTest, AnotherIdentifierIsNotLivePhotoAndKeepsOnlyTheFirstMember) {
  // Both are valid files of the right kind; only the identifier differs from kId, so nothing but
  // the comparison can turn them down.
  const std::string otherMovie = exiftest::ReadBytes(media_.LiveMovie("other.mov", "OTHER-ID"));
  const std::string otherStill = exiftest::ReadBytes(media_.LiveStill("other.heic", "OTHER-ID"));
  struct Case {
    std::vector<ZipEntry> entries;
    // Whichever member comes first in the archive is written and stays, and the second one, which
    // does not match it, must be gone. The two cases swap the order to show that this does not
    // depend on still or movie.
    std::string kept;
  } cases[] = {
      {{{"IMG.HEIC", still_}, {"IMG.MOV", otherMovie}}, "IMG.HEIC"},
      {{{"IMG.MOV", movie_}, {"IMG.HEIC", otherStill}}, "IMG.MOV"},
  };
  for (const Case& c : cases) {
    const std::string folder = media_.File("out-" + c.kept);
    auto live = livp::Extract(Container(c.entries), folder);
    ASSERT_FALSE(live) << c.kept;
    EXPECT_TRUE(live.error().Is(ErrNotLivePhoto())) << live.error().Text();
    EXPECT_EQ(Tree(folder), std::set<std::string>{c.kept});
  }
}

TEST_F(LivpTest, UnpackingStopsAtThePair) {
  // Were the third entry taken, its identifier would fail the call.
  const std::string otherStill = exiftest::ReadBytes(media_.LiveStill("other.heic", "OTHER-ID"));
  const std::string path =
      Container({{"IMG.HEIC", still_}, {"IMG.MOV", movie_}, {"EXTRA.HEIC", otherStill}, {"MORE.MOV", movie_}});
  auto live = livp::Extract(path, media_.File("out"));
  ASSERT_TRUE(live) << live.error().Text();
  EXPECT_EQ(Tree(media_.File("out")), (std::set<std::string>{"IMG.HEIC", "IMG.MOV"}));
}

TEST_F(LivpTest, MembersOutsideTheRootOrTooFewAreNotLivePhoto) {
  struct Case {
    std::vector<ZipEntry> entries;
    std::set<std::string> folder;  // what the folder holds; none: not made
    // Tree gives an empty set both for a folder that was not made and for one left empty, so this
    // flag tells the two apart. The first two containers are refused before a folder is made, the
    // third only after one exists.
    bool made;
  } cases[] = {
      {{Dir("sub/"), {"sub/IMG.HEIC", still_}, {"sub/IMG.MOV", movie_}}, {}, false},
      {{{"IMG.HEIC", still_}}, {}, false},
      // The first position lies in a folder: no reference, so the first
      // member written fails and goes.
      {{{"sub/IMG.HEIC", still_}, {"IMG.HEIC", still_}, {"IMG.MOV", movie_}}, {}, true},
  };
  for (const Case& c : cases) {
    const std::string path = Container(c.entries);
    // Container has just raised the counter, so each case gets a folder of its own and cannot be
    // answered from one left by an earlier case.
    const std::string name = "uuid-" + std::to_string(containers_);
    auto live = livp::ReadLivp(path, name);
    ASSERT_FALSE(live) << path;
    EXPECT_TRUE(live.error().Is(ErrNotLivePhoto())) << live.error().Text();
    EXPECT_EQ(fs::exists(Tmp(name)), c.made) << path;
    EXPECT_EQ(Tree(Tmp(name)), c.folder) << path;
  }
}

TEST_F(LivpTest, AHalfFinishedFolderIsUnpackedAgain) {
  const std::string path = Container({{"IMG.HEIC", still_}, {"IMG.MOV", movie_}});
  // Only the still is there, as after an interrupted run. The folder's existence must not be taken
  // as a finished pair; the movie has to come from the archive.
  fs::create_directories(Tmp("uuid-1"));
  ASSERT_TRUE(exiftest::WriteBytes(Tmp("uuid-1/IMG.HEIC"), still_));
  auto live = livp::ReadLivp(path, "uuid-1");
  ASSERT_TRUE(live) << live.error().Text();
  EXPECT_EQ(live->VideoFilePath, Tmp("uuid-1/IMG.MOV"));
  EXPECT_EQ(exiftest::ReadBytes(live->VideoFilePath), movie_);
}

TEST_F(LivpTest, HostileEntriesWriteNothingOutsideTheFolderAndNoLink) {
  const std::string outside = media_.File("outside");
  fs::create_directory(outside);
  ASSERT_TRUE(exiftest::WriteBytes(outside + "/victim", "keep me"));
  // The folder lies one level down on purpose: "../escape.mov" would land in "box", where the
  // listing of "box" shows it. The "../../outside" link would resolve from here to the folder
  // holding the victim.
  const std::string folder = media_.File("box/folder");
  fs::create_directories(folder);
  // A link left where a member goes is replaced, never written through.
  fs::create_symlink(outside + "/victim", folder + "/IMG.MOV");

  // The genuine IMG.MOV stands last because unpacking stops once the pair is complete; placed
  // earlier, it would keep the entries after it from being tried.
  const std::string path = Container({
      {"IMG.HEIC", still_},
      {"../escape.mov", movie_},
      {outside + "/abs.mov", movie_},
      {"link.mov", "", AE_IFLNK, outside + "/victim"},
      {"up.mov", "", AE_IFLNK, "../../outside"},
      {"dir\\IMG.MOV", movie_},
      {"..", movie_},
      {"IMG.MOV", movie_},
  });
  auto live = livp::Extract(path, folder);
  ASSERT_TRUE(live) << live.error().Text();
  EXPECT_EQ(live->VideoFilePath, folder + "/IMG.MOV");
  EXPECT_EQ(Tree(media_.File("box")), (std::set<std::string>{"folder", "folder/IMG.HEIC", "folder/IMG.MOV"}));
  EXPECT_EQ(Tree(outside), std::set<std::string>{"victim"});
  EXPECT_EQ(exiftest::ReadBytes(outside + "/victim"), "keep me");
  // The search covers the whole media folder, so it also proves that the link planted at IMG.MOV
  // was replaced by a regular file.
  EXPECT_EQ(LinksBelow(media_.Path()), std::set<std::string>{});
  EXPECT_EQ(exiftest::ReadBytes(folder + "/IMG.MOV"), movie_);
}

TEST_F(LivpTest, MembersPastTheCapsAreNotLivePhotoAndLeaveNoPartialFile) {
  const uint64_t pair = still_.size() + movie_.size();
  struct Case {
    livp::Caps caps;
    bool ok;
  } cases[] = {
      {{.member = movie_.size() - 1, .total = pair}, false},
      {{.member = movie_.size(), .total = pair - 1}, false},
      {{.member = std::max(still_.size(), movie_.size()), .total = pair}, true},
  };
  // The movie goes first so that a member cap below it stops the first member.
  const std::string path = Container({{"IMG.MOV", movie_}, {"IMG.HEIC", still_}});
  int n = 0;
  // In the first case the movie is one byte over the member cap. In the second each member fits,
  // but the still brings the sum one byte over the total. The third sets both caps to the exact
  // sizes, which must pass, so the limits are inclusive.
  for (const Case& c : cases) {
    const std::string folder = media_.File("cap" + std::to_string(++n));
    auto live = livp::Extract(path, folder, c.caps);
    ASSERT_EQ(live.has_value(), c.ok) << n << ": " << (live ? "" : live.error().Text());
    if (!c.ok) {
      EXPECT_TRUE(live.error().Is(ErrNotLivePhoto())) << live.error().Text();
    }
    // A refused container may leave an empty folder or one whole member; what is checked is that
    // any file still there has its full size.
    for (const std::string& name : Tree(folder)) {
      EXPECT_TRUE(name == "IMG.MOV" || name == "IMG.HEIC") << n << ": " << name;
      EXPECT_EQ(fs::file_size(folder + "/" + name), name == "IMG.MOV" ? movie_.size() : still_.size());
    }
  }
}

TEST_F(LivpTest, DamagedZipsGiveAnError) {
  const std::string good = exiftest::ReadBytes(Container({{"IMG.HEIC", still_}, {"IMG.MOV", movie_}}));
  std::string flipped = good;
  // XOR with a nonzero value always changes the byte, so this case can never equal the good
  // container.
  flipped[flipped.size() / 2] ^= 0x5A;
  // The end record of a ZIP without a comment is 22 bytes long, so cutting that many removes it
  // exactly and leaves the entries before it intact.
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"random", std::string(4096, '\x37')},
      {"first half", good.substr(0, good.size() / 2)},
      {"without its end record", good.substr(0, good.size() - 22)},
      {"a flipped byte", flipped},
  };
  for (const auto& [what, bytes] : cases) {
    const std::string path = media_.File(std::string(what) + ".livp");
    ASSERT_TRUE(exiftest::WriteBytes(path, bytes));
    auto live = livp::Extract(path, media_.File("damaged"));
    ASSERT_FALSE(live) << what;
    // Damage must stay distinguishable from a sound archive that merely holds no pair, so
    // ErrNotLivePhoto would be the wrong answer here.
    EXPECT_FALSE(live.error().Is(ErrNotLivePhoto())) << what << ": " << live.error().Text();
  }
  auto missing = livp::Extract(media_.File("missing.livp"), media_.File("damaged"));
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().Is(ErrNotLivePhoto())) << missing.error().Text();
}

TEST_F(LivpTest, TwoUnpackingsOfOneContainerAtOnceBothSeeWholeMembers) {
  const std::string path = Container({{"IMG.HEIC", still_}, {"IMG.MOV", movie_}});
  // Each thread writes its own element, and the jthreads join at the end of the inner block, so
  // the results can be read below without a lock.
  hubmodel::Result<livp::LivePhoto> results[2];
  {
    std::jthread a([&] { results[0] = livp::Extract(path, Tmp("same")); });
    std::jthread b([&] { results[1] = livp::Extract(path, Tmp("same")); });
  }
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(exiftest::ReadBytes(r->PhotoFilePath), still_);
    EXPECT_EQ(exiftest::ReadBytes(r->VideoFilePath), movie_);
  }
  // Both calls used the same folder, so a temporary file left by either one would show up here.
  EXPECT_EQ(Tree(Tmp("same")), (std::set<std::string>{"IMG.HEIC", "IMG.MOV"}));
}

TEST(LivpNames, OnlyPlainNamesAreWritten) {
  // "..." is an ordinary name; only "." and ".." are special. The backslash is refused although it
  // is no separator on Linux. The last string is built with its length, since a plain literal
  // would end at the zero byte and test just "a".
  const std::pair<std::string, bool> cases[] = {
      {"IMG.HEIC", true},   {".hidden", true},   {"...", true},        {"a b.mov", true},
      {"", false},          {".", false},        {"..", false},        {"sub/IMG.HEIC", false},
      {"/abs", false},      {"dir/", false},     {"a\\b", false},      {std::string("a\0b", 3), false},
  };
  for (const auto& [name, ok] : cases) EXPECT_EQ(livp::IsMemberName(name), ok) << name;
}

}  // namespace
