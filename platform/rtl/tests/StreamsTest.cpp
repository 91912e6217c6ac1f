#include "platform/rtl/Streams.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testkit/TempDir.h"

namespace morvanta {
namespace {

using testkit::TempDir;

// The same edge behaviour holds for memory and file streams.
class StreamEdges : public ::testing::TestWithParam<const char*> {
 protected:
  std::unique_ptr<TStream> Make() {
    if (std::string(GetParam()) == "memory") return std::make_unique<TMemoryStream>();
    return std::make_unique<TFileStream>(dir_.File("s.bin"), fmCreate);
  }
  TempDir dir_;
};

TEST_P(StreamEdges, SeekReadWriteAndSize) {
  auto s = Make();
  s->WriteString("hello");
  EXPECT_EQ(s->Position(), 5);
  EXPECT_EQ(s->Size(), 5);

  char buf[16] = {};
  EXPECT_EQ(s->Read(buf, 4), 0) << "read at the end";
  EXPECT_EQ(s->Seek(-2, TSeekOrigin::soEnd), 3);
  EXPECT_EQ(s->Read(buf, 10), 2) << "short read at the end";
  EXPECT_EQ(std::string(buf, 2), "lo");
  EXPECT_EQ(s->Seek(-4, TSeekOrigin::soCurrent), 1);
  s->WriteString("EL");
  s->SetPosition(0);
  EXPECT_EQ(s->ReadRest(), "hELlo");

  // Writing past the end leaves zeros in the gap.
  EXPECT_EQ(s->Seek(8, TSeekOrigin::soBeginning), 8);
  EXPECT_EQ(s->Size(), 5) << "seeking alone does not grow";
  s->WriteString("!");
  s->SetPosition(0);
  EXPECT_EQ(s->ReadRest(), std::string("hELlo\0\0\0!", 9));

  s->SetSize(3);
  EXPECT_EQ(s->Size(), 3);
  EXPECT_LE(s->Position(), 3);
  s->SetSize(6);
  s->SetPosition(0);
  EXPECT_EQ(s->ReadRest(), std::string("hEL\0\0\0", 6));

  s->SetPosition(4);
  try {
    s->ReadBuffer(buf, 3);
    FAIL() << "no exception";
  } catch (const EReadError& e) {
    EXPECT_STREQ(e.what(), "Stream read error");
  }
}

TEST_P(StreamEdges, CopyFromWholeOrFromPosition) {
  TStringStream source("0123456789");
  source.SetPosition(7);
  auto s = Make();
  EXPECT_EQ(s->CopyFrom(source, 0), 10) << "0 copies everything from the start";
  source.SetPosition(2);
  EXPECT_EQ(s->CopyFrom(source, 3), 3);
  EXPECT_EQ(source.Position(), 5);
  EXPECT_THROW(s->CopyFrom(source, 6), EReadError);
  s->SetPosition(0);
  EXPECT_EQ(s->ReadRest(), "0123456789234") << "a failed copy writes nothing";
}

INSTANTIATE_TEST_SUITE_P(Streams, StreamEdges, ::testing::Values("memory", "file"));

TEST(Streams, MemoryStreamLoadsAndSavesAllContents) {
  TempDir dir;
  const std::string bytes("a\0b\r\n\xff", 6);
  TMemoryStream m;
  m.WriteString(bytes);
  m.SetPosition(2);
  m.SaveToFile(dir.File("m.bin"));
  EXPECT_EQ(ReadFileBytes(dir.File("m.bin")), bytes);

  TMemoryStream loaded;
  loaded.WriteString("old contents, longer");
  loaded.LoadFromFile(dir.File("m.bin"));
  EXPECT_EQ(loaded.Position(), 0);
  EXPECT_EQ(loaded.View(), bytes);

  TStringStream copy;
  loaded.SetPosition(3);
  loaded.SaveToStream(copy);
  EXPECT_EQ(copy.DataString(), bytes);
  TMemoryStream again;
  again.LoadFromStream(copy);
  EXPECT_EQ(again.TakeData(), bytes);
  EXPECT_EQ(again.Size(), 0);
  EXPECT_EQ(again.Position(), 0);
}

// A capped memory stream refuses what would grow it past the cap and stays as it was.
TEST(Streams, MemoryStreamSizeLimit) {
  TMemoryStream m;
  m.SetSizeLimit(8);
  m.SetPosition(7);
  m.WriteString("x");
  EXPECT_THROW(m.WriteString("y"), EInOutError);
  m.SetPosition(4);
  EXPECT_THROW(m.WriteString("12345"), EInOutError);
  EXPECT_THROW(m.SetSize(9), EInOutError);
  TStringStream big("123456789");
  EXPECT_THROW(m.LoadFromStream(big), EInOutError);
  EXPECT_EQ(m.View(), std::string(7, '\0') + "x");
  EXPECT_EQ(m.Position(), 4);
}

TEST(Streams, StringStreamStartsAtTheBeginning) {
  TStringStream s("abc");
  EXPECT_EQ(s.Position(), 0);
  s.WriteString("X");
  EXPECT_EQ(s.DataString(), "Xbc");
  EXPECT_STREQ(s.ClassName(), "TStringStream");
}

TEST(Streams, FileModes) {
  TempDir dir;
  const std::string path = dir.File("f.txt");
  WriteFileBytes(path, "original");
  {
    TFileStream f(path, fmOpenRead | fmShareDenyNone);
    EXPECT_EQ(f.ReadRest(), "original");
    EXPECT_THROW(f.WriteString("x"), EWriteError);
  }
  {
    TFileStream f(path, fmOpenReadWrite);
    f.Seek(0, TSeekOrigin::soEnd);
    f.WriteString("+");
  }
  EXPECT_EQ(ReadFileBytes(path), "original+");
  {
    TFileStream f(path, fmOpenWrite);
    f.WriteString("O");
  }
  EXPECT_EQ(ReadFileBytes(path), "Original+") << "open for writing does not truncate";
  { TFileStream f(path, fmCreate); }
  EXPECT_EQ(ReadFileBytes(path), "") << "create truncates";
}

// The permission bits of a file or folder.
unsigned Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(Streams, GivenPermissionsHoldWhateverTheUmask) {
  for (mode_t mask : {0000, 0022, 0077}) {
    const mode_t old = ::umask(mask);
    TempDir dir;
    SCOPED_TRACE(mask);
    { TFileStream f(dir.File("new.bin"), fmCreate, 0600); }
    EXPECT_EQ(Mode(dir.File("new.bin")), 0600u);
    WriteFileBytes(dir.File("bytes.bin"), "x", 0600);
    EXPECT_EQ(Mode(dir.File("bytes.bin")), 0600u);
    // An existing, wider file rewritten ends as asked.
    for (const char* name : {"old-stream.bin", "old-bytes.bin"}) {
      WriteFileBytes(dir.File(name), "old");
      ::chmod(dir.File(name).c_str(), 0644);
    }
    { TFileStream f(dir.File("old-stream.bin"), fmCreate, 0600); }
    WriteFileBytes(dir.File("old-bytes.bin"), "new", 0600);
    EXPECT_EQ(Mode(dir.File("old-stream.bin")), 0600u);
    EXPECT_EQ(Mode(dir.File("old-bytes.bin")), 0600u);
    EXPECT_EQ(ReadFileBytes(dir.File("old-bytes.bin")), "new");
    // Without permissions, as before: 0666 less the umask.
    WriteFileBytes(dir.File("plain.bin"), "x");
    EXPECT_EQ(Mode(dir.File("plain.bin")), 0666u & ~mask);
    WriteNewFileBytes(dir.File("once.bin"), "first", 0600);
    EXPECT_EQ(Mode(dir.File("once.bin")), 0600u);
    EXPECT_THROW(WriteNewFileBytes(dir.File("once.bin"), "second", 0600), EFCreateError);
    EXPECT_EQ(ReadFileBytes(dir.File("once.bin")), "first") << "never overwritten";
    ForceDirectories(dir.File("a/b/c"), 0700);
    for (const char* level : {"a", "a/b", "a/b/c"})
      EXPECT_EQ(Mode(dir.File(level)), 0700u) << level;
    ForceDirectories(dir.File("a/b/c"), 0700);  // all there: nothing to do
    // Private unless a published folder is asked for.
    ForceDirectories(dir.File("data/kim_files"));
    for (const char* level : {"data", "data/kim_files"})
      EXPECT_EQ(Mode(dir.File(level)), 0700u) << level;
    ForceDirectories(dir.File("site/pages"), 0755);
    EXPECT_EQ(Mode(dir.File("site/pages")), 0755u);
    ::umask(old);
  }
}

// A symbolic link found where a file is written was put there by someone
// else: no write goes through it to the file it names.
TEST(Streams, WritesNeverFollowALinkInTheirPlace) {
  TempDir dir;
  WriteFileBytes(dir.File("target"), "keep");
  ASSERT_EQ(::symlink(dir.File("target").c_str(), dir.File("link").c_str()), 0);
  ASSERT_EQ(::symlink(dir.File("absent").c_str(), dir.File("dangling").c_str()), 0);
  const std::vector<std::pair<const char*, std::function<void(const std::string&)>>> writes = {
      {"WriteFileBytes", [](const std::string& p) { WriteFileBytes(p, "over"); }},
      {"WriteFileBytes 0600", [](const std::string& p) { WriteFileBytes(p, "over", 0600); }},
      {"WriteNewFileBytes", [](const std::string& p) { WriteNewFileBytes(p, "over", 0600); }},
      {"fmCreate", [](const std::string& p) { TFileStream f(p, fmCreate); }},
      {"fmOpenWrite", [](const std::string& p) { TFileStream f(p, fmOpenWrite); }},
      {"fmOpenReadWrite", [](const std::string& p) { TFileStream f(p, fmOpenReadWrite); }},
  };
  for (const auto& [what, write] : writes) {
    SCOPED_TRACE(what);
    EXPECT_THROW(write(dir.File("link")), EStreamError);
    EXPECT_THROW(write(dir.File("dangling")), EStreamError);
  }
  EXPECT_EQ(ReadFileBytes(dir.File("target")), "keep");
  EXPECT_FALSE(std::filesystem::exists(dir.File("absent")));
  EXPECT_EQ(ReadFileBytes(dir.File("link")), "keep") << "reading through a link stays possible";
}

TEST(Streams, FolderAndNewFileFailures) {
  TempDir dir;
  WriteFileBytes(dir.File("plain"), "x");
  EXPECT_THROW(ForceDirectories(dir.File("plain/sub"), 0700), EFCreateError);
  EXPECT_THROW(ForceDirectories(dir.File("plain"), 0700), EFCreateError) << "a file, not a folder";
  EXPECT_THROW(WriteNewFileBytes(dir.File("none/x"), "x", 0600), EFCreateError);
  if (::access("/dev/full", W_OK) == 0) {
    // /dev/full exists already, so only the write itself can be tried: a file
    // system that is full is the queue tests' business.
    EXPECT_THROW(WriteFileBytes("/dev/full", std::string(100000, 'x')), EWriteError);
  }
}

TEST(Streams, FileErrorsNameTheFileAndReason) {
  TempDir dir;
  const std::string missing = dir.File("none.txt");
  const std::string badDir = dir.File("no/such/dir.txt");
  try {
    TFileStream f(missing, fmOpenRead);
    FAIL() << "no exception";
  } catch (const EFOpenError& e) {
    EXPECT_EQ(e.Message(), "Cannot open file \"" + missing + "\". No such file or directory");
  }
  try {
    TFileStream f(badDir, fmCreate);
    FAIL() << "no exception";
  } catch (const EFCreateError& e) {
    EXPECT_EQ(e.Message(), "Cannot create file \"" + badDir + "\". No such file or directory");
  }
  EXPECT_THROW(ReadFileBytes(missing), EFOpenError);
  EXPECT_THROW(WriteFileBytes(badDir, "x"), EFCreateError);
  EXPECT_THROW(TMemoryStream().LoadFromFile(missing), EFOpenError);
}

}  // namespace
}  // namespace morvanta
