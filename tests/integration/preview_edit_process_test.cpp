// Date edits and turns through the real process: rows come from real scans
// (of alice's share, or of a removable drive's folder both alice and bob
// hold), ExifTool writes the files,
// the simulated image service makes the thumbnails, and the simulated file
// monitor watches the volume, so the echo of every write arrives and must
// find the row already matching the file.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/exif_media.h"
#include "integration/db_file.h"
#include "integration/http_client.h"
#include "integration/service_process.h"
#include "support/request_signer.h"
#include "support/wait_until.h"

namespace itest::preview_edit_process_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::seconds;

// The salt and key are given to the process through its environment in Start and used again in Raw
// to sign requests. Both sides must use the same pair.
constexpr const char* kSalt = "Pr3vIeWeD1tPr0cE5sT9lI5tEn2rX4";
constexpr const char* kApiKey = "5a7c9e1b-3d5f-4b7d-9f1a-3c5e7a9b1d2f";
constexpr const char* kAlice = testproc::BusSim::kAliceToken;
constexpr const char* kBob = testproc::BusSim::kBobToken;
constexpr const char* kTeam = "/vol1/1000/team";
constexpr const char* kUsb = "/vol00/usb1/Photos";
// Colons separate the date parts too, as in EXIF; the same text is sent in requests, stored in the
// rows and, without a zone shift, written to the file.
constexpr const char* kDate = "2023:07:14 18:30:05";

// A test copies its files in first, then starts the process and adds the folder, so that the scan
// makes the rows. Around a successful edit it takes EventsFor before the request and State after
// it, calls AwaitEcho, and compares State again.
class PreviewEditProcess : public testing::Test {
 protected:
  // Both folders exist before the process starts, because tests copy files into them ahead of
  // Start.
  void SetUp() override {
    fs::create_directories(kTeam);
    fs::create_directories(kUsb);
  }
  // The process is stopped before its folders are deleted, so it does not see them vanish. p_ is
  // null if a test ended before Start, and the error_code overloads keep a failed removal from
  // throwing.
  void TearDown() override {
    if (p_ && p_->Running()) {
      p_->Signal(SIGTERM);
      p_->WaitExit(seconds(60));
    }
    std::error_code ec;
    fs::remove_all("/vol1/1000", ec);
    fs::remove_all("/vol00/usb1", ec);
  }
  // The zone is pinned to UTC+8 because the expected file dates are worked out from it. `busExtra`
  // is added to the simulated bus's configuration, as StartShared does to grant access.
  void Start(const std::string& busExtra = "") {
    p_ = std::make_unique<ServiceProcess>(
        ServiceProcess::Env{
            {"INFRA_WEB_FRONTEND__SALT", kSalt}, {"INFRA_WEB_FRONTEND__API__KEY", kApiKey}, {"TZ", "Asia/Shanghai"}},
        testproc::BusSim::Config(busExtra));
    p_->Start();
    ASSERT_TRUE(p_->WaitForSockets()) << p_->Stderr();
  }
  // Alice and bob both hold the files of the removable drive's folder; a
  // reload watches no "/vol0" folder, so the process is started again.
  void StartShared() {
    Start("access:\n  - {uid: 1001, path: /vol00/usb1, allow: [read, write]}\n");
    // This must come before Add, which posts folder_; SettleEvents later writes its markers there
    // too.
    folder_ = kUsb;
    Add(kAlice);
    Add(kBob);
    // The same ServiceProcess object is started again, so the rows made by the two scans are still
    // in its working directory's database.
    p_->Signal(SIGTERM);
    ASSERT_TRUE(p_->WaitExit(seconds(60)));
    p_->Start();
    ASSERT_TRUE(p_->WaitForSockets()) << p_->Stderr();
    // Open sockets do not prove that the folder is watched yet. The newline in the searched text
    // ends the path, so a watch on a subfolder does not count.
    ASSERT_TRUE(testproc::WaitUntil(
        [&] { return testproc::CountOf(p_->Fmonitor()->Log(), std::string(" path=") + kUsb + "\n") > 0; },
        seconds(20)))
        << p_->Fmonitor()->Log();
  }

  HttpResponse Raw(const char* token, const char* method, const std::string& target, const std::string& body) {
    return Send(kPublicSock, SignedJsonRequest({kSalt, kApiKey}, token, method, target, body));
  }
  // A body that is not JSON gives a discarded value instead of an exception, and Answer shows it
  // as "<not json>".
  json Post(const char* token, const std::string& target, const std::string& body) {
    return json::parse(Raw(token, "POST", target, body).body, nullptr, false);
  }
  json Get(const char* token, const std::string& target) {
    return json::parse(Raw(token, "GET", target, "").body, nullptr, false);
  }
  // Joins code and message with a space, so a success with an empty message reads "0 " with the
  // space kept. A missing code shows as -1.
  static std::string Answer(const json& r) {
    return r.is_object() ? std::to_string(r.value("code", -1)) + " " + r.value("msg", "") : "<not json>";
  }
  // Adds the test's folder to the user's library and waits for its scan.
  void Add(const char* token) {
    // The answer carries the new folder's id, and the wait polls that row until its status is 1.
    // Rows for the files can be looked up after that.
    json added = Post(token, "/p/api/v1/photo/folder/add", json{{"folder_path", folder_}, {"is_default", false}}.dump());
    ASSERT_EQ(added.value("code", -1), 0) << added;
    const int64_t id = added["data"].value("folderId", int64_t{0});
    ASSERT_TRUE(testproc::WaitUntil(
        [&] { return Query("SELECT status FROM user_folder WHERE id = " + std::to_string(id)) == "1"; }, seconds(60)));
  }
  std::string Db() { return p_->WorkDir() + "/db/photo.db"; }
  std::string Query(const std::string& sql) { return QueryText(Db(), sql); }
  std::string PhotoId(const std::string& path) { return Query("SELECT id FROM photo WHERE file_path = '" + path + "'"); }
  // The user photo of the user with `uid` for the file at `path`.
  std::string UserPhotoId(uint32_t uid, const std::string& path) {
    // A file has one photo row, while each user holding it has a user_photo row of their own; the
    // uid picks which of those ids is returned.
    return Query("SELECT up.id FROM user_photo up JOIN user u ON u.id = up.user_id JOIN photo p ON p.id = "
                 "up.photo_id WHERE u.nas_uid = " + std::to_string(uid) + " AND p.file_path = '" + path + "'");
  }
  // Everything an edit or turn may change for the file at `path`.
  std::string State(const std::string& path) {
    // All values are joined into one string so that two snapshots compare with a single ==. The
    // updated_at columns are included, so a write that stores the same values under a new time
    // shows too. The inner group_concat covers the rows of all users holding the file.
    return Query("SELECT p.uuid || '|' || p.file_hash || '|' || p.mod_time || '|' || p.date_time || '|' || p.width "
                 "|| '|' || p.height || '|' || p.angle || '|' || p.updated_at || '|' || (SELECT group_concat(up.id || "
                 "':' || up.date_time || ':' || up.year || ':' || up.month || ':' || up.day || ':' || up.updated_at) "
                 "FROM user_photo up WHERE up.photo_id = p.id) FROM photo p WHERE p.file_path = '" + path + "'");
  }
  // Waits until the monitor's events for files up to now were handled: a new
  // file is written after them and waited for, as events are handled in turn.
  void SettleEvents() {
    // The counter gives each marker a fresh name. A reused name would already have its row, and
    // the wait would end at once without proving anything.
    const std::string marker = folder_ + "/marker" + std::to_string(++markers_) + ".jpg";
    fs::copy_file(media_.Jpeg("marker" + std::to_string(markers_) + ".jpg"), marker);
    ASSERT_TRUE(testproc::WaitUntil([&] { return !PhotoId(marker).empty(); }, seconds(30)))
        << p_->ReadWorkFile("log/info.log");
  }
  // The comma closes the name, so a longer name that begins the same way is not counted. The log
  // accumulates, so callers compare with an earlier count rather than with zero.
  size_t EventsFor(const std::string& name) {
    return testproc::CountOf(p_->ReadWorkFile("log/info.log"), "file: " + name + ",");
  }
  // The edit's write reached the monitor, and what followed from it was handled.
  void AwaitEcho(const std::string& name, size_t before) {
    // `before` has to be counted ahead of the edit; counted afterwards, it could already include
    // the echo, and this wait would run out.
    ASSERT_TRUE(testproc::WaitUntil([&] { return EventsFor(name) > before; }, seconds(30)))
        << p_->ReadWorkFile("log/info.log");
    // One new event is enough to pass the wait above, but its handling may still be going on and
    // more may follow; the marker file queues behind them.
    SettleEvents();
  }

  exiftest::MediaDir media_;
  // Add and SettleEvents work on this folder; it is the share unless StartShared switches it to
  // the drive.
  std::string folder_ = kTeam;
  int markers_ = 0;
  // Declared last and so destroyed first: the process object goes before the media directory.
  std::unique_ptr<ServiceProcess> p_;
};

// Alice alone sends the edits. For three kinds of file the test checks the tag in the file, the
// rows of both users, and that the echo leaves State as it was; then come a repeated edit and a
// refused one.
TEST_F(PreviewEditProcess, ADateEditReachesTheFileAndBothUsersAndItsEchoChangesNothing) {
  const std::string plain = std::string(kUsb) + "/plain.jpg";
  const std::string offset = std::string(kUsb) + "/offset.jpg";
  const std::string clip = std::string(kUsb) + "/clip.mp4";
  const std::string bmp = std::string(kUsb) + "/p.bmp";
  fs::copy_file(media_.Jpeg("plain.jpg"), plain);
  fs::copy_file(media_.Jpeg("offset.jpg"), offset);
  // The offset tag makes this file's date belong to a zone other than the process's, so the edit
  // has to convert the time.
  ASSERT_TRUE(exiftest::Tag(offset, {"-DateTimeOriginal=2020:01:02 03:04:05", "-OffsetTimeOriginal=+05:00"}));
  fs::copy_file(media_.Mp4("clip.mp4"), clip);
  ASSERT_TRUE(exiftest::Tag(clip, {"-CreateDate=2020:01:02 03:04:05"}));
  fs::copy_file(media_.PatternBmp("p.bmp", 20, 10), bmp);
  StartShared();

  struct Case {
    std::string path;
    const char* tag;
    const char* stored;  // the local zone is UTC+8
  };
  // kDate is 18:30:05 at UTC+8, which is 10:30:05 UTC. The plain JPEG has no offset and takes the
  // local time as it is; the one tagged +05:00 gets 10:30:05 + 5 h = 15:30:05; the clip's
  // QuickTime date is kept in UTC and gets 10:30:05.
  for (const Case& c : {Case{plain, "DateTimeOriginal", kDate}, Case{offset, "DateTimeOriginal", "2023:07:14 15:30:05"},
                        Case{clip, "QuickTime:CreateDate", "2023:07:14 10:30:05"}}) {
    SCOPED_TRACE(c.path);
    const std::string name = fs::path(c.path).filename();
    const std::string alices = UserPhotoId(1000, c.path);
    // Bob must hold the file as well, or the check of both users' rows below would have no second
    // row to find.
    ASSERT_FALSE(UserPhotoId(1001, c.path).empty());
    const size_t before = EventsFor(name);
    // The request names alice's user photo id; bob's row has to follow through the photo they
    // share.
    json r = Post(kAlice, "/p/api/v1/preview/update/dateTime",
                  json{{"ids", {std::stoll(alices)}}, {"date_time", kDate}}.dump());
    ASSERT_EQ(Answer(r), "0 ") << r;
    EXPECT_TRUE(r["data"].is_null());
    EXPECT_EQ(exiftest::ReadTag(c.path, c.tag), c.stored);
    // The expected text has two entries parted by '|', one for each user. Month and day are plain
    // numbers, hence 2023-7-14 without a leading zero.
    EXPECT_EQ(Query("SELECT group_concat(up.date_time || ' ' || up.year || '-' || up.month || '-' || up.day, '|') "
                    "FROM user_photo up JOIN photo p ON p.id = up.photo_id WHERE p.file_path = '" + c.path + "'"),
              std::string(kDate) + " 2023-7-14|" + kDate + " 2023-7-14");
    // Taken after the answer and before the echo is awaited: if handling the event found the row
    // out of step with the file and updated it, the second State would differ.
    const std::string edited = State(c.path);
    AwaitEcho(name, before);
    EXPECT_EQ(State(c.path), edited);
  }

  // The same date again: nothing is written.
  const std::string bytes = exiftest::ReadBytes(plain);
  // Equal bytes alone would not rule out a rewrite with the same content; the modification time
  // would give that away.
  const auto mtime = fs::last_write_time(plain);
  const std::string state = State(plain);
  json again = Post(kAlice, "/p/api/v1/preview/update/dateTime",
                    json{{"ids", {std::stoll(UserPhotoId(1000, plain))}}, {"date_time", kDate}}.dump());
  EXPECT_EQ(Answer(again), "0 ") << again;
  // Comparing inside EXPECT_TRUE keeps the raw image bytes out of a failure message.
  EXPECT_TRUE(exiftest::ReadBytes(plain) == bytes);
  EXPECT_EQ(fs::last_write_time(plain), mtime);
  EXPECT_EQ(State(plain), state);

  // A BMP has no date writer.
  const std::string bmpState = State(bmp);
  json refused = Post(kAlice, "/p/api/v1/preview/update/dateTime",
                      json{{"ids", {std::stoll(UserPhotoId(1000, bmp))}}, {"date_time", kDate}}.dump());
  // The refusal has its own code, and the row must stay untouched along with it.
  EXPECT_EQ(Answer(refused), "4012 该文件格式不支持编辑");
  EXPECT_EQ(State(bmp), bmpState);
}

// The file's bytes and State are taken once before the whole list and compared once after it, so a
// change made by any of the requests shows.
TEST_F(PreviewEditProcess, BadDateRequestsAreRefusedAndTouchNothing) {
  const std::string path = std::string(kTeam) + "/a.jpg";
  fs::copy_file(media_.Jpeg("a.jpg"), path);
  Start();
  Add(kAlice);
  const int64_t id = std::stoll(UserPhotoId(1000, path));
  const std::string bytes = exiftest::ReadBytes(path);
  const std::string state = State(path);
  struct Case {
    const char* token;
    std::string body;
    const char* answer;
  };
  // Dashes in place of colons make the date invalid, and so does a time before 1970. That second
  // case also carries the unknown id 9999, yet the date is what gets reported. With a valid date
  // and no known id at all, the answer is 404.
  const Case cases[] = {
      {kAlice, "{\"ids\": \"x\"}", "400 invalid params"},
      {kAlice, "not json", "400 invalid params"},
      {kAlice, json{{"ids", json::array()}, {"date_time", kDate}}.dump(), "400 invalid params"},
      {kAlice, json{{"ids", {id}}, {"date_time", ""}}.dump(), "400 invalid params"},
      {kAlice, json{{"ids", {id}}, {"date_time", "2023-07-14 18:30:05"}}.dump(), "400 invalid datetime"},
      {kAlice, json{{"ids", {id, 9999}}, {"date_time", "1969:12:31 23:59:59"}}.dump(), "400 invalid datetime"},
      {kAlice, json{{"ids", {9998, 9999}}, {"date_time", kDate}}.dump(), "404 not found"},
      // Bob has not added the share: the entry is alice's.
      {kBob, json{{"ids", {id}}, {"date_time", kDate}}.dump(), "403 forbidden"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(Answer(Post(c.token, "/p/api/v1/preview/update/dateTime", c.body)), c.answer);
  }
  EXPECT_TRUE(exiftest::ReadBytes(path) == bytes);
  EXPECT_EQ(State(path), state);
  EXPECT_TRUE(p_->Running());
}

// First come turns that must be refused with State unchanged, then one real turn with its echo,
// and last the reads of a file whose orientation is set by a tag.
TEST_F(PreviewEditProcess, ATurnAnswersTheEntryUnderItsNewNameAndItsEchoChangesNothing) {
  const std::string path = std::string(kTeam) + "/wide.jpg";
  const std::string tagged = std::string(kTeam) + "/tagged.jpg";
  // Unequal sides make a quarter turn visible in the stored size: 200x100 must become 100x200.
  fs::copy_file(media_.Jpeg("wide.jpg", 200, 100), path);
  fs::copy_file(media_.Jpeg("tagged.jpg"), tagged);
  ASSERT_TRUE(exiftest::Tag(tagged, {"-Orientation=Rotate 90 CW"}));
  Start();
  Add(kAlice);
  // Add waits for the folder's status, not for thumbnails, so this makes sure the entry has one
  // before its uuid and State are read.
  ASSERT_TRUE(testproc::WaitUntil(
      [&] { return Query("SELECT has_thumbnail FROM photo WHERE file_path = '" + path + "'") == "1"; }, seconds(30)));
  const std::string id = UserPhotoId(1000, path);
  const std::string oldUuid = Query("SELECT uuid FROM photo WHERE file_path = '" + path + "'");

  struct Bad {
    const char* token;
    std::string body;
    const char* answer;
  };
  // Angles 0 and 360 would leave the picture as it is and are refused as parameters, like id 0. A
  // well-formed request is refused with 403 for an entry that is not bob's and 404 for an id that
  // does not exist.
  const Bad bad[] = {
      {kAlice, json{{"id", std::stoll(id)}, {"angle", 0}}.dump(), "400 invalid params"},
      {kAlice, json{{"id", std::stoll(id)}, {"angle", 360}}.dump(), "400 invalid params"},
      {kAlice, json{{"id", 0}, {"angle", 90}}.dump(), "400 invalid params"},
      {kAlice, "not json", "400 invalid params"},
      {kBob, json{{"id", std::stoll(id)}, {"angle", 90}}.dump(), "403 无权限操作"},
      {kAlice, json{{"id", 9999}, {"angle", 90}}.dump(), "404 图片不存在"},
  };
  const std::string before = State(path);
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.body);
    EXPECT_EQ(Answer(Post(b.token, "/p/api/v1/preview/rotate", b.body)), b.answer);
  }
  EXPECT_EQ(State(path), before);

  const size_t events = EventsFor("wide.jpg");
  json r = Post(kAlice, "/p/api/v1/preview/rotate", json{{"id", std::stoll(id)}, {"angle", 90}}.dump());
  ASSERT_EQ(Answer(r), "0 ") << r;
  const std::string newUuid = Query("SELECT uuid FROM photo WHERE file_path = '" + path + "'");
  // The turn gives the photo a new uuid while alice's entry keeps its id, so the answer must pair
  // the old id with the new uuid.
  EXPECT_NE(newUuid, oldUuid);
  EXPECT_EQ(r["data"].value("id", int64_t{0}), std::stoll(id));
  EXPECT_EQ(r["data"].value("photoUUID", ""), newUuid);
  // Width and height are swapped and the stored angle is 0: the turn shows in the size and leaves
  // no angle to apply on top.
  EXPECT_EQ(Query("SELECT width || 'x' || height || ' ' || angle FROM photo WHERE file_path = '" + path + "'"),
            "100x200 0");
  const std::string turned = State(path);
  AwaitEcho("wide.jpg", events);
  // The echo must change neither the new uuid nor the new size, both of which are part of State.
  EXPECT_EQ(State(path), turned);

  // The detail view's reads.
  const std::string taggedId = UserPhotoId(1000, tagged);
  json rotation = Get(kAlice, "/p/api/v1/preview/photo/rotation?id=" + taggedId);
  // The tag says 90 degrees clockwise and the answer is 270, which is 360 - 90: the same turn
  // counted the other way round.
  EXPECT_EQ(rotation["data"], json({{"rotation", 270}})) << rotation;
  json tags = Get(kAlice, "/p/api/v1/preview/photo/exif?id=" + taggedId);
  EXPECT_EQ(tags["data"].value("Orientation", ""), "Rotate 90 CW") << tags;
  // Reads are held to the same rule as edits: bob gets 403 for alice's entry, and an unknown id
  // gives 404.
  EXPECT_EQ(Answer(Get(kBob, "/p/api/v1/preview/photo/rotation?id=" + taggedId)), "403 无权限操作");
  EXPECT_EQ(Answer(Get(kAlice, "/p/api/v1/preview/photo/exif?id=9999")), "404 图片不存在");
}

}  // namespace
}  // namespace itest::preview_edit_process_test
