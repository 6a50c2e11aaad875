// The stay-open driver against the real exiftool, and against a scripted
// stand-in where the real one cannot be made to misbehave (hangs, deaths,
// ignored close requests) or where the exact request lines matter.

#include "exifdriver/exiftool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "exif_media.h"
#include "hubtime/period.h"
#include "hubutils/process/child.h"

namespace {

using exifdriver::Exiftool;
using exifdriver::FileMetadata;
using nlohmann::json;

// Records a test failure and hands back null when the start fails. ASSERT_* can't be used here
// because it returns void, so callers must check the pointer themselves before using it.
std::unique_ptr<Exiftool> Start(std::vector<exifdriver::Option> options = {}) {
  auto tool = Exiftool::New(options);
  if (!tool) {
    ADD_FAILURE() << tool.error().Text();
    return nullptr;
  }
  return std::move(*tool);
}

TEST(ExiftoolDriver, ExtractsRealFilesInOrderAndReportsEachFailureInItsEntry) {
  exiftest::MediaDir dir;
  std::string jpeg = dir.Jpeg("a.jpg", 40, 30);
  auto tool = Start();
  ASSERT_TRUE(tool);
  // The readable file sits between two that fail, so stopping at the first error or shifting
  // results by one index would show up in the checks below.
  auto got = tool->ExtractMetadata({dir.File("missing.jpg"), jpeg, dir.Path()});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].File, dir.File("missing.jpg"));
  ASSERT_TRUE(got[0].Err);
  EXPECT_TRUE(got[0].Err->Is(exifdriver::ErrNotExist()));
  EXPECT_EQ(got[0].Err->Text(), "file does not exist");
  ASSERT_FALSE(got[1].Err) << got[1].Err->Text();
  // value_or turns a failed lookup into a plain mismatch, so the test reports it instead of
  // reading a value that isn't there.
  EXPECT_EQ(got[1].GetInt("ImageWidth").value_or(0), 40);
  EXPECT_EQ(got[1].GetString("FileType").value_or(""), "JPEG");
  ASSERT_TRUE(got[2].Err);
  EXPECT_EQ(got[2].Err->Text(), "can't extract metadata from folder");
  EXPECT_FALSE(tool->Close());
}

TEST(ExiftoolDriver, MissingFilesAndFoldersSendNothing) {
  exiftest::MediaDir dir;
  exiftest::FakeExiftool fake(dir);
  auto tool = Start();
  ASSERT_TRUE(tool);
  auto got = tool->ExtractMetadata({dir.File("nope"), dir.Path()});
  ASSERT_TRUE(got[0].Err && got[1].Err);
  std::string real = dir.Jpeg("r.jpg");
  // A readable file is sent last on purpose. Requests travel down one pipe in order, so a line
  // sent for the two entries before it would stand ahead of this request's three lines and break
  // the exact comparison.
  got = tool->ExtractMetadata({real});
  ASSERT_FALSE(got[0].Err);
  EXPECT_EQ(fake.Lines(), (std::vector<std::string>{"-j", "#[CSTR]" + real, "-execute"}));
}

TEST(ExiftoolDriver, HostileNamesReachExiftoolAsOneArgumentEach) {
  exiftest::MediaDir dir;
  std::string source = dir.Jpeg("source.jpg");
  // Each would become an option or a different name if sent as a plain line.
  const std::vector<std::string> names = {
      "line\nbreak.jpg", "-o evil.jpg", "#hash.jpg", "  leading blanks.jpg", "cr\rname.jpg",
      "back\\slash.jpg", "dollar$and@at.jpg", "-execute",
  };
  auto tool = Start();
  ASSERT_TRUE(tool);
  // Back to the old directory before `dir` goes, on every way out.
  struct Restore {
    // Declared after the MediaDir, so it is destroyed first: locals go in reverse order, also when
    // an ASSERT returns early from the test.
    std::filesystem::path dir;
    ~Restore() { std::filesystem::current_path(dir); }
  } restore{std::filesystem::current_path()};
  // The tool was started before this change, and a running process keeps its own working
  // directory. A relative name is therefore found only if it is resolved on the caller's side
  // before it is sent.
  std::filesystem::current_path(dir.Path());
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    // Each name gets its own copy, and copy_file refuses an existing target, so the names must
    // stay distinct. The final count relies on this: 8 names plus the source make 9 directory
    // entries.
    std::filesystem::copy_file(source, dir.File(name));
    // Relative on purpose: a name starting with "-" must not become an option.
    auto got = tool->ExtractMetadata({name});
    ASSERT_FALSE(got[0].Err) << got[0].Err->Text();
    EXPECT_EQ(got[0].GetString("FileName").value_or(""), name);

    std::vector<FileMetadata> write(1);
    write[0].File = name;
    // Split into plain lines, this value would set Comment to "first", then give an output file
    // with -o, then end the request early. A leak would leave out.jpg behind, which the count at
    // the end catches.
    write[0].Fields = {{"Comment", "first\n-o\n" + dir.File("out.jpg") + "\n-execute"}};
    tool->WriteMetadata(write);
    ASSERT_FALSE(write[0].Err) << write[0].Err->Text();
    // exiftool prints the line breaks of a value as ".".
    EXPECT_EQ(exiftest::ReadTag(dir.File(name), "Comment"), "first.-o." + dir.File("out.jpg") + ".-execute");
  }
  // Nothing but the named files and their source exist: no "-o" output.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}),
            static_cast<long>(names.size()) + 1);
}

TEST(ExiftoolDriver, TextThatNoArgumentFormCarriesIsRefusedUnsent) {
  exiftest::MediaDir dir;
  exiftest::FakeExiftool fake(dir);
  std::string file = dir.Jpeg("a.jpg");
  auto tool = Start();
  ASSERT_TRUE(tool);
  std::vector<FileMetadata> write(2);
  write[0].File = file;
  // A line break alone and a dollar sign alone both go through in the hostile-name test. This
  // value has the two together, and that combination is what gets refused.
  write[0].Fields = {{"Comment", "$HOME\nsecond line"}};
  write[1].File = file;
  // Sent as it is, this would become -Bad=Tag=x, which reads as tag Bad set to "Tag=x", so the
  // name has to be checked before the line is built.
  write[1].Fields = {{"Bad=Tag", "x"}};
  tool->WriteMetadata(write);
  ASSERT_TRUE(write[0].Err);
  ASSERT_TRUE(write[1].Err);
  EXPECT_NE(write[1].Err->Text().find("invalid tag name"), std::string::npos);
  EXPECT_TRUE(fake.Lines().empty());
}

TEST(ExiftoolDriver, WriteSendsNullAsDeletionAndListsAsOneLinePerElement) {
  exiftest::MediaDir dir;
  exiftest::FakeExiftool fake(dir);
  std::string file = dir.Jpeg("a.jpg");
  auto tool = Start();
  ASSERT_TRUE(tool);
  std::vector<FileMetadata> write(1);
  write[0].File = file;
  // A braced list of pairs that each start with a string becomes a JSON object, while the inner
  // three strings become an array. Object keys are kept sorted, so the expected lines follow
  // alphabetical order, Comment before Subject, however the pairs are written here.
  write[0].Fields = {{"Comment", nullptr}, {"Subject", {"a", "b", "c"}}};
  tool->WriteMetadata(write);
  ASSERT_FALSE(write[0].Err) << write[0].Err->Text();
  // Deletion is a tag with nothing after the equals sign, and it goes as a plain line. The lines
  // carrying a value or a path have the #[CSTR] prefix, which has exiftool read the rest as a C
  // string with escapes.
  EXPECT_EQ(fake.Lines(), (std::vector<std::string>{"-overwrite_original", "-Comment=", "#[CSTR]-Subject=a",
                                                    "#[CSTR]-Subject=b", "#[CSTR]-Subject=c", "#[CSTR]" + file,
                                                    "-execute"}));
}

// Only the outer white space of the reply goes: the line break and the four blanks before the
// second count stay in the error text, so the comparison is exact.
TEST(ExiftoolDriver, WriteThatUpdatesNothingFailsWithTheTrimmedReply) {
  exiftest::MediaDir dir;
  exiftest::FakeExiftool fake(dir, "unchanged");
  std::string file = dir.Jpeg("a.jpg");
  auto tool = Start();
  ASSERT_TRUE(tool);
  std::vector<FileMetadata> write(1);
  write[0].File = file;
  write[0].Fields = {{"Comment", "x"}};
  tool->WriteMetadata(write);
  ASSERT_TRUE(write[0].Err);
  EXPECT_EQ(write[0].Err->Text(),
            "Error writing metadata: 0 image files updated\n    1 image files unchanged");
}

TEST(ExiftoolDriver, EditRewritesOnlyTheTagsTheFileHas) {
  exiftest::MediaDir dir;
  std::string file = dir.Jpeg("a.jpg");
  ASSERT_TRUE(exiftest::Tag(file, {"-XMP-xmp:CreateDate=2023:05:01 18:00:00+09:00"}));
  auto tool = Start();
  ASSERT_TRUE(tool);
  // Both entries name the same file, which has CreateDate in XMP only and no DateTimeOriginal. The
  // first edit must succeed and the second fail, each with its own result.
  std::vector<FileMetadata> edit(2);
  edit[0].File = file;
  edit[0].Fields = {{"CreateDate", "2024:03:01 13:00:00+09:00"}};
  edit[1].File = file;
  edit[1].Fields = {{"DateTimeOriginal", "2024:03:01 12:00:00"}};
  tool->EditMetadata(edit);
  ASSERT_FALSE(edit[0].Err) << edit[0].Err->Text();
  EXPECT_EQ(exiftest::ReadTag(file, "XMP-xmp:CreateDate"), "2024:03:01 13:00:00+09:00");
  // A plain write would also have made these in EXIF.
  EXPECT_EQ(exiftest::ReadTag(file, "EXIF:CreateDate"), "");
  ASSERT_TRUE(edit[1].Err);
  EXPECT_EQ(edit[1].Err->Text(), "Error writing metadata: 0 image files updated\n    1 image files unchanged");
  // ReadTag gives an empty string for a tag the file lacks, so this shows that the failed edit
  // didn't create the tag on its way to the error.
  EXPECT_EQ(exiftest::ReadTag(file, "DateTimeOriginal"), "");
}

TEST(ExiftoolDriver, EditSendsTheWriteModeAheadOfTheTags) {
  exiftest::MediaDir dir;
  exiftest::FakeExiftool fake(dir);
  std::string file = dir.Jpeg("a.jpg");
  auto tool = Start();
  ASSERT_TRUE(tool);
  std::vector<FileMetadata> edit(1);
  edit[0].File = file;
  edit[0].Fields = {{"Comment", "x"}};
  tool->EditMetadata(edit);
  ASSERT_FALSE(edit[0].Err) << edit[0].Err->Text();
  // The mode "w" lets exiftool change existing tags without creating new ones. Option and value
  // take a line each, since an argument file holds one argument per line; otherwise the request
  // has the same shape as a plain write.
  EXPECT_EQ(fake.Lines(), (std::vector<std::string>{"-overwrite_original", "-wm", "w", "#[CSTR]-Comment=x",
                                                    "#[CSTR]" + file, "-execute"}));
}

TEST(ExiftoolDriver, RealWriteReadsBack) {
  exiftest::MediaDir dir;
  std::string file = dir.Jpeg("a.jpg");
  auto tool = Start();
  ASSERT_TRUE(tool);
  std::vector<FileMetadata> write(1);
  write[0].File = file;
  // The trailing # makes exiftool take the raw number instead of the printed text, so 6 is stored
  // as it is and reads back below as "Rotate 90 CW".
  write[0].Fields = {{"DateTimeOriginal", "2023:05:01 10:00:00"}, {"Orientation#", 6}};
  tool->WriteMetadata(write);
  ASSERT_FALSE(write[0].Err) << write[0].Err->Text();
  EXPECT_EQ(exiftest::ReadTag(file, "DateTimeOriginal"), "2023:05:01 10:00:00");
  EXPECT_EQ(exiftest::ReadTag(file, "Orientation"), "Rotate 90 CW");
  // No "_original" backup beside it.
  EXPECT_FALSE(std::filesystem::exists(file + "_original"));
  // The entry is reused with its Fields unchanged, so the missing file is the only reason left for
  // the second write to fail.
  write[0].File = dir.File("gone.jpg");
  tool->WriteMetadata(write);
  ASSERT_TRUE(write[0].Err);
  EXPECT_TRUE(write[0].Err->Is(exifdriver::ErrNotExist()));
}

TEST(ExiftoolDriver, NamedTagsAreAskedForAloneAndValuedAsInAWholeRead) {
  exiftest::MediaDir dir;
  std::string file = dir.Jpeg("a.jpg", 40, 30);
  ASSERT_TRUE(exiftest::Tag(file, {"-DateTimeOriginal=2023:05:01 10:00:00", "-Make=Canon", "-ISO=200"}));
  auto tool = Start();
  ASSERT_TRUE(tool);
  // CreateDate is asked for but was never set, and Make is set but not asked for. The first must
  // be left out without an error, and the second must not appear in the result.
  const std::vector<std::string> asked = {"DateTimeOriginal", "ISO", "ImageWidth", "CreateDate"};
  auto got = tool->ExtractTags({dir.File("missing.jpg"), file, dir.Path()}, asked);
  ASSERT_EQ(got.size(), 3u);
  ASSERT_TRUE(got[0].Err);
  EXPECT_TRUE(got[0].Err->Is(exifdriver::ErrNotExist()));
  ASSERT_TRUE(got[2].Err);
  EXPECT_TRUE(got[2].Err->Is(exifdriver::ErrIsDir()));
  ASSERT_FALSE(got[1].Err) << got[1].Err->Text();
  auto whole = tool->ExtractMetadata({file});
  ASSERT_FALSE(whole[0].Err) << whole[0].Err->Text();
  // The asked tags the file has, each as the whole read gives it; nothing
  // else but ExifTool's own SourceFile.
  json want = {{"SourceFile", whole[0].Fields["SourceFile"]}};
  for (const std::string& tag : asked) {
    // The contains check matters: operator[] on a mutable JSON object inserts a null for a missing
    // key, which would put CreateDate into the expected result.
    if (whole[0].Fields.contains(tag)) want[tag] = whole[0].Fields[tag];
  }
  // SourceFile, DateTimeOriginal, ISO and ImageWidth make 4. The count keeps the comparison below
  // from passing on two results that are equally short.
  EXPECT_EQ(want.size(), 4u) << whole[0].Fields.dump();
  EXPECT_EQ(got[1].Fields, want);
  EXPECT_FALSE(tool->Close());
}

TEST(ExiftoolDriver, NamedTagsGoOneLineEachAndAnUnplainNameSendsNothing) {
  exiftest::MediaDir dir;
  exiftest::FakeExiftool fake(dir);
  std::string file = dir.Jpeg("a.jpg");
  auto tool = Start();
  ASSERT_TRUE(tool);
  // Tag=x would turn the read into a write, and the line break would smuggle in a second argument.
  // ISO# is refused here although a write accepts a name with a trailing #.
  for (const char* bad : {"Bad Tag", "Tag=x", "", "ISO#", "Tag\n-execute"}) {
    SCOPED_TRACE(bad);
    // One bad name fails the entry of every file, although FileType beside it is fine, because the
    // tag list is shared by the whole call.
    auto got = tool->ExtractTags({file, file}, {"FileType", bad});
    ASSERT_EQ(got.size(), 2u);
    for (const FileMetadata& m : got) {
      ASSERT_TRUE(m.Err);
      EXPECT_NE(m.Err->Text().find("invalid tag name"), std::string::npos) << m.Err->Text();
    }
  }
  EXPECT_TRUE(fake.Lines().empty());
  auto got = tool->ExtractTags({file}, {"DateTimeOriginal", "QuickTime:CreateDate"});
  ASSERT_FALSE(got[0].Err) << got[0].Err->Text();
  EXPECT_EQ(fake.Lines(), (std::vector<std::string>{"-j", "-DateTimeOriginal", "-QuickTime:CreateDate",
                                                    "#[CSTR]" + file, "-execute"}));
}

// Several files in one request: each entry is what a read of its file alone
// gives, in order, and a file that is missing or a folder keeps its place
// with its own error and is not sent.
TEST(ExiftoolDriver, FilesReadTogetherGiveWhatEachGivesAlone) {
  exiftest::MediaDir dir;
  std::vector<std::string> files;
  for (int iso : {100, 200, 400}) {
    files.push_back(dir.Jpeg("iso" + std::to_string(iso) + ".jpg"));
    ASSERT_TRUE(exiftest::Tag(files.back(), {"-ISO=" + std::to_string(iso)}));
  }
  // The list is now iso100, missing, iso200, iso400, folder. That is why the checks at the end
  // look for 100 at index 0 and 400 at index 3, with the errors at 1 and 4.
  files.insert(files.begin() + 1, dir.File("missing.jpg"));
  files.push_back(dir.Path());
  const std::vector<std::string> tags = {"ISO", "ImageWidth", "Warning", "Error"};
  auto tool = Start();
  ASSERT_TRUE(tool);
  auto together = tool->ExtractTagsTogether(files, tags);
  auto alone = tool->ExtractTags(files, tags);
  ASSERT_EQ(together.size(), files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i]);
    EXPECT_EQ(together[i].File, files[i]);
    // Both sides must agree on failure before either error is dereferenced, hence an ASSERT and
    // not an EXPECT.
    ASSERT_EQ(bool(together[i].Err), bool(alone[i].Err));
    if (alone[i].Err) {
      EXPECT_EQ(together[i].Err->Text(), alone[i].Err->Text());
      continue;
    }
    EXPECT_EQ(together[i].Fields, alone[i].Fields);
  }
  // Fixed values are checked too, since comparing the two ways of reading would also pass if both
  // were wrong in the same manner.
  EXPECT_EQ(together[0].GetString("ISO").value_or(""), "100");
  EXPECT_EQ(together[3].GetString("ISO").value_or(""), "400");
  EXPECT_TRUE(together[1].Err && together[1].Err->Is(exifdriver::ErrNotExist()));
  EXPECT_TRUE(together[4].Err && together[4].Err->Is(exifdriver::ErrIsDir()));
  EXPECT_FALSE(tool->Close());
}

// A reply that is not one entry per file sent, each naming its file, is
// read again one file at a time; an unplain tag name sends nothing.
TEST(ExiftoolDriver, FilesReadTogetherFallBackToOneRequestEach) {
  exiftest::MediaDir dir;
  exiftest::FakeExiftool fake(dir);
  std::string a = dir.Jpeg("a.jpg"), b = dir.Jpeg("b.jpg");
  auto tool = Start();
  ASSERT_TRUE(tool);
  auto refused = tool->ExtractTagsTogether({a, b}, {"ISO", "Tag\n-execute"});
  ASSERT_TRUE(refused[0].Err && refused[1].Err);
  EXPECT_NE(refused[0].Err->Text().find("invalid tag name"), std::string::npos) << refused[0].Err->Text();
  EXPECT_TRUE(fake.Lines().empty());
  // The stand-in answers one object without SourceFile to every request.
  auto got = tool->ExtractTagsTogether({a, b}, {"ISO"});
  ASSERT_EQ(got.size(), 2u);
  for (const FileMetadata& m : got) EXPECT_FALSE(m.Err) << m.Err->Text();
  // The refused call left no lines, so the log starts with the joint request, followed by one
  // request per file. With -q exiftool no longer prints its {ready} line after -execute, so -echo3
  // has to supply that end mark; the single requests go without -q and don't need it.
  EXPECT_EQ(fake.Lines(), (std::vector<std::string>{"-j", "-q", "-echo3", "{ready}", "-ISO", "#[CSTR]" + a, "#[CSTR]" + b, "-execute",
                                                    "-j", "-ISO", "#[CSTR]" + a, "-execute",
                                                    "-j", "-ISO", "#[CSTR]" + b, "-execute"}));
}

TEST(ExiftoolDriver, ReplyOverTheLimitBreaksTheProcess) {
  exiftest::MediaDir dir;
  std::string file = dir.Jpeg("a.jpg");
  // The limit is set far below the size of a full metadata reply, so even a tiny JPEG overruns it.
  auto tool = Start({exifdriver::Buffer(16, 256)});
  ASSERT_TRUE(tool);
  auto got = tool->ExtractMetadata({file});
  ASSERT_TRUE(got[0].Err);
  EXPECT_TRUE(got[0].Err->Is(exifdriver::ErrBufferTooSmall()));
  EXPECT_TRUE(tool->Broken());
  // Later requests are refused rather than answered with a stale reply.
  got = tool->ExtractMetadata({file});
  ASSERT_TRUE(got[0].Err);
  // A different error than the first time shows that the request was turned away, and not sent and
  // overrun once more.
  EXPECT_FALSE(got[0].Err->Is(exifdriver::ErrBufferTooSmall()));
}

TEST(ExiftoolDriver, HungProcessIsKilledAfterTheReadTimeout) {
  exiftest::MediaDir dir;
  // Declared before the tool, so the short period is in force when the tool starts and is still
  // there when it is destroyed.
  exiftest::ScopedPeriods periods("exif-read-timeout=200ms");
  exiftest::FakeExiftool fake(dir, "hang");
  std::string file = dir.Jpeg("a.jpg");
  auto tool = Start();
  ASSERT_TRUE(tool);
  // The pid is taken while the process still runs. The probe with signal 0 at the end also
  // succeeds on a zombie, so its failure shows that the child was waited for as well as killed.
  pid_t pid = tool->GetPidInfo()->Pid;
  auto got = tool->ExtractMetadata({file});
  ASSERT_TRUE(got[0].Err);
  EXPECT_NE(got[0].Err->Text().find("error while reading stdMergedOut"), std::string::npos) << got[0].Err->Text();
  EXPECT_TRUE(tool->Broken());
  EXPECT_FALSE(tool->Alive());
  EXPECT_NE(::kill(pid, 0), 0);  // killed and reaped
}

// The output ends before the closing token arrives. That must be reported as an error of its own,
// without waiting for the read time-out or passing on the partial reply.
TEST(ExiftoolDriver, ProcessDyingMidReplyGivesNoFinalToken) {
  exiftest::MediaDir dir;
  exiftest::FakeExiftool fake(dir, "die");
  std::string file = dir.Jpeg("a.jpg");
  auto tool = Start();
  ASSERT_TRUE(tool);
  auto got = tool->ExtractMetadata({file});
  ASSERT_TRUE(got[0].Err);
  EXPECT_EQ(got[0].Err->Text(), "no final token found");
  EXPECT_FALSE(tool->Alive());
}

TEST(ExiftoolDriver, KilledFromOutsideShowsAsNotAlive) {
  exiftest::MediaDir dir;
  std::string file = dir.Jpeg("a.jpg");
  auto tool = Start();
  ASSERT_TRUE(tool);
  ASSERT_TRUE(tool->Alive());
  ASSERT_EQ(::kill(tool->GetPidInfo()->Pid, SIGKILL), 0);
  // The signal takes effect some time after kill returns, so this polls up to 200 times 5 ms,
  // about one second, before the check below decides.
  for (int i = 0; i < 200 && tool->Alive(); ++i) ::usleep(5000);
  EXPECT_FALSE(tool->Alive());
  // Writing to a pipe whose reader is gone raises SIGPIPE, which by default would end the whole
  // test program instead of giving an error.
  auto got = tool->ExtractMetadata({file});
  ASSERT_TRUE(got[0].Err);  // and the service is still here: no SIGPIPE
}

TEST(ExiftoolDriver, CloseOfAProcessIgnoringTheRequestTimesOut) {
  exiftest::MediaDir dir;
  exiftest::ScopedPeriods periods("exif-close-timeout=150ms");
  exiftest::FakeExiftool fake(dir, "ignore-close");
  auto tool = Start();
  ASSERT_TRUE(tool);
  pid_t pid = tool->GetPidInfo()->Pid;
  // Close reports the time-out as an error, yet it must still get rid of the process; the probe on
  // the saved pid below checks that.
  auto err = tool->Close();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "error while closing exiftool: [Timed out waiting for exiftool to exit]");
  EXPECT_NE(::kill(pid, 0), 0);  // not left holding a slot
}

TEST(ExiftoolDriver, PidInfoNamesTheResolvedProgramAndItsArguments) {
  // Closed right after its start, a loaded machine may take it past 1 s.
  exiftest::ScopedPeriods periods("exif-close-timeout=30s");
  auto tool = Start({exifdriver::SetSourceId("vesk-photos")});
  ASSERT_TRUE(tool);
  auto info = tool->GetPidInfo();
  ASSERT_TRUE(info);
  EXPECT_GT(info->Pid, 0);
  // The path is the resolved one, so this test needs exiftool installed in /usr/bin. The source id
  // comes last, after the fixed stay-open arguments.
  EXPECT_EQ(info->Cmd, "/usr/bin/exiftool -stay_open True -@ - -source_id vesk-photos");
  // What the process table shows holds the recorded text.
  auto ps = hubutils::process::Run({"ps", "-p", std::to_string(info->Pid), "-o", "cmd="});
  ASSERT_TRUE(ps);
  // A substring search, because the process table lists a script with its interpreter in front of
  // the recorded command.
  EXPECT_NE(ps->out.find(info->Cmd), std::string::npos) << ps->out;
  // It exits 1 on the way out ("-source_id" is no file); still a clean close.
  auto err = tool->Close();
  EXPECT_FALSE(err) << err->Text();
  // Broken() is also true after a clean close: it tells that the tool takes no more requests, not
  // that something went wrong.
  EXPECT_TRUE(tool->Broken());
}

TEST(ExiftoolDriver, PidInfoWaitsForTheExchangeInProgress) {
  exiftest::MediaDir dir;
  // The exchange ends by itself at the read time-out, killing the process
  // before it lets go of the value.
  exiftest::ScopedPeriods periods("exif-read-timeout=2s");
  exiftest::FakeExiftool fake(dir, "hang");
  std::string file = dir.Jpeg("a.jpg");
  auto tool = Start();
  ASSERT_TRUE(tool);
  ASSERT_TRUE(fake.WaitForStart());
  std::thread request([&] { (void)tool->ExtractMetadata({file}); });
  const bool sent = fake.WaitForLine("-execute");
  auto info = tool->GetPidInfo();
  // Probed right after the answer. The process dies only at the end of the exchange, so a pid that
  // still exists here means GetPidInfo didn't wait.
  const bool goneAtAnswer = info && ::kill(info->Pid, 0) != 0;
  // The join comes before the ASSERTs, which is why the results are kept in variables: a failing
  // ASSERT returns from the test, and destroying a thread that is still joinable ends the program.
  request.join();
  ASSERT_TRUE(sent);
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_TRUE(goneAtAnswer) << "GetPidInfo answered in the middle of an exchange";
}

// An option reports trouble by returning an error. New then gives no tool and puts its own prefix
// in front of the option's text.
TEST(ExiftoolDriver, FailingOptionAbortsTheStart) {
  exifdriver::Option bad = [](Exiftool&) -> std::optional<hubmodel::Error> { return hubmodel::Error("nope"); };
  auto tool = Exiftool::New({bad});
  ASSERT_FALSE(tool);
  EXPECT_EQ(tool.error().Text(), "error when configuring exiftool: nope");
}

TEST(FileMetadataValues, TextIntAndListForms) {
  FileMetadata m;
  m.Fields = json::parse(R"({"n90": 90, "f18": 1.8, "big": 1e21, "s": "Canon", "t": true, "list": ["a", 2, 1.5],
                             "i7": 7.9, "neg": -7.9, "txt": "12", "bad": "12a", "plus": "+5", "oct": "012",
                             "nul": null, "huge": 1e300})");
  struct Case {
    const char* key;
    std::string text;
  };
  // Numbers come out in plain decimal, so 1e21 is a 1 followed by 21 zeros and not exponent form.
  // A list is joined with blanks inside square brackets.
  for (const Case& c : {Case{"n90", "90"}, Case{"f18", "1.8"}, Case{"big", "1000000000000000000000"},
                        Case{"s", "Canon"}, Case{"t", "true"}, Case{"list", "[a 2 1.5]"}}) {
    EXPECT_EQ(m.GetString(c.key).value_or("<err>"), c.text) << c.key;
  }
  struct IntCase {
    const char* key;
    int64_t value;
  };
  // Fractions are cut towards zero, so 7.9 gives 7 and -7.9 gives -7. Text is read as decimal even
  // with a leading zero: "012" is 12, not octal 10.
  for (const IntCase& c : {IntCase{"n90", 90}, IntCase{"i7", 7}, IntCase{"neg", -7}, IntCase{"txt", 12},
                           IntCase{"plus", 5}, IntCase{"oct", 12}}) {
    // None of the cases expects -999, so a failed conversion shows as a mismatch.
    EXPECT_EQ(m.GetInt(c.key).value_or(-999), c.value) << c.key;
  }
  auto bad = m.GetInt("bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "int64 parsing error (12a): invalid syntax");
  // 1e300 is far outside the int64 range and must give an error, not a wrapped or clamped number.
  // The boolean is refused as well, although GetString renders it as "true".
  EXPECT_FALSE(m.GetInt("huge"));
  EXPECT_FALSE(m.GetInt("t"));
  // A JSON null counts as an absent key in all three getters, so callers have a single error to
  // test for.
  for (const char* missing : {"nul", "absent"}) {
    EXPECT_TRUE(m.GetString(missing).error().Is(exifdriver::ErrKeyNotFound()));
    EXPECT_TRUE(m.GetInt(missing).error().Is(exifdriver::ErrKeyNotFound()));
    EXPECT_TRUE(m.GetStrings(missing).error().Is(exifdriver::ErrKeyNotFound()));
  }
  EXPECT_EQ(m.GetStrings("list").value(), (std::vector<std::string>{"a", "2", "1.5"}));
  // A single value is returned as a list of one, so callers needn't tell a tag with one entry from
  // a tag with several.
  EXPECT_EQ(m.GetStrings("s").value(), (std::vector<std::string>{"Canon"}));
}

}  // namespace
