#include "platform/fs.h"

#include <sys/stat.h>
#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "platform/sys_error_posix.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#endif

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/file_reader.h"
#include "platform/opened_file.h"
#include "platform/process.h"
#include "testutil/testutil.h"

namespace tl::platform {
namespace {

// Runs the body under a umask of 0, the case where only an explicit chmod keeps files private.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t m) : old_(::umask(m)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

class FsTest : public ::testing::Test {
 protected:
  std::string P(const std::string& rel) const { return JoinPath(homes_.data_home(), rel); }
  testutil::TestHomes homes_;
};

// Names in the folder other than `keep`: what a write left behind.
std::vector<std::string> Leftovers(const std::string& dir, const std::string& keep) {
  std::vector<std::string> out;
  if (auto entries = ReadDir(dir)) {
    for (const auto& e : *entries) {
      if (e.name != keep) out.push_back(e.name);
    }
  }
  return out;
}

TEST_F(FsTest, WriteFileAtomicIsPrivateWhateverTheUmask) {
  ScopedUmask um(0);
  const std::string target = P("a/b/c.json");
  ASSERT_TRUE(WriteFileAtomic(target, "{\"v\":1}\n"));
  EXPECT_EQ(*ReadFile(target), "{\"v\":1}\n");
  TL_EXPECT_MODE(target, 0600);
  TL_EXPECT_MODE(P("a"), 0700);
  TL_EXPECT_MODE(P("a/b"), 0700);
  EXPECT_TRUE(Leftovers(P("a/b"), "c.json").empty());

  // A file named as the old fixed temporary name, readable by all, is not used or touched.
  ASSERT_TRUE(WriteFile(target + ".tmp", "stale", 0644));
  ASSERT_TRUE(WriteFileAtomic(target, "second"));
  EXPECT_EQ(*ReadFile(target), "second");
  TL_EXPECT_MODE(target, 0600);
  EXPECT_EQ(*ReadFile(target + ".tmp"), "stale");

  // The final mode is the one asked for, set before the file gets its name.
  ASSERT_TRUE(WriteFileAtomic(target, "x", {.mode = 0644}));
  TL_EXPECT_MODE(target, 0644);
}

// Whatever the umask narrows or leaves alone, every way of writing a file ends with the mode
// asked for (a mode is changed only when the creation did not already give it).
TEST_F(FsTest, EveryWriteEndsWithTheAskedModeUnderAnyUmask) {
  for (mode_t mask : {mode_t(0), mode_t(022), mode_t(077), mode_t(0277)}) {
    SCOPED_TRACE(mask);
    ScopedUmask um(mask);
    for (int mode : {0600, 0644}) {
      const std::string atomic = P("atomic.json");
      ASSERT_TRUE(WriteFileAtomic(atomic, "x", {.mode = mode}));
      TL_EXPECT_MODE(atomic, mode);
      const std::string plain = P("plain.json");
      ASSERT_TRUE(WriteFile(plain, "x", mode));
      TL_EXPECT_MODE(plain, mode);
      ASSERT_TRUE(RemoveFile(plain));
    }
    const std::string exclusive = P("exclusive.lock");
    ASSERT_TRUE(CreateExclusive(exclusive, "x"));
    TL_EXPECT_MODE(exclusive, 0600);
    const std::string appended = P("appended.log");
    ASSERT_TRUE(AppendFile(appended, "x"));
    TL_EXPECT_MODE(appended, 0600);
    for (const auto& f : {P("atomic.json"), exclusive, appended}) ASSERT_TRUE(RemoveFile(f));
  }
}

// Each moment of the flush to disk writes the same file: its contents, its mode, no leftovers,
// and a failed rename leaves no temporary file either. A flush left pending has the file in
// place at once; its holder waits for it once (a new one taken over waits for the old first).
TEST_F(FsTest, WriteFileAtomicEverySyncModeWritesTheSameFile) {
  using Sync = AtomicWriteOptions::Sync;
  for (int mode = 0; mode < 4; ++mode) {
    const Sync sync = mode == 3 ? Sync::kAfterRename : Sync(mode);
    SCOPED_TRACE(mode);
    PendingFlush pending;
    PendingFlush* left = mode == 3 ? &pending : nullptr;
    const std::string target = P("sync/c.json");
    ASSERT_TRUE(WriteFileAtomic(target, "old", {.sync = sync, .pending = left}));
    ASSERT_TRUE(WriteFileAtomic(target, "{\"v\":2}\n", {.mode = 0640, .sync = sync, .pending = left}));
    EXPECT_EQ(*ReadFile(target), "{\"v\":2}\n");
#ifndef _WIN32
    EXPECT_EQ(pending.Active(), left != nullptr);
    if (left) {
      EXPECT_EQ(pending.Path(), target);
    }
#endif
    EXPECT_TRUE(pending.Wait());
    EXPECT_FALSE(pending.Active());
    EXPECT_TRUE(pending.Wait()) << "a second wait has nothing left to do";
    TL_EXPECT_MODE(target, 0640);
    EXPECT_TRUE(Leftovers(P("sync"), "c.json").empty());
    // A folder in the target's place: the rename fails.
    ASSERT_TRUE(MkdirAll(P("sync/dir/inner")));
    EXPECT_FALSE(WriteFileAtomic(P("sync/dir"), "x", {.sync = sync}));
    EXPECT_EQ(Leftovers(P("sync"), "c.json"), std::vector<std::string>{"dir"});
    ASSERT_TRUE(RemoveAll(P("sync")));
  }
}

// A staged replacement changes nothing a reader sees until its commit, which replaces the
// file as WriteFileAtomic does; one dropped uncommitted leaves no temporary file behind.
TEST_F(FsTest, AStagedReplacementShowsOnlyOnceCommitted) {
  const std::string target = P("st/s.json");
  ASSERT_TRUE(WriteFileAtomic(target, "old"));
  {
    auto staged = StageReplace(target, "new", {.mode = 0640});
    ASSERT_TRUE(staged) << staged.error().message();
    EXPECT_EQ(*ReadFile(target), "old");
    platform::StagedReplace moved = std::move(*staged);
    ASSERT_TRUE(moved.Commit());
    EXPECT_EQ(*ReadFile(target), "new");
    EXPECT_TRUE(moved.Commit()) << "a second commit has nothing left to do";
    EXPECT_EQ(*ReadFile(target), "new");
    TL_EXPECT_MODE(target, 0640);
  }
  {
    auto dropped = StageReplace(target, "never");
    ASSERT_TRUE(dropped);
  }
  EXPECT_EQ(*ReadFile(target), "new");
  EXPECT_TRUE(Leftovers(P("st"), "s.json").empty());
  // A new file, in a folder the stage makes; and the empty one, which commits nothing.
  auto fresh = StageReplace(P("st/new/f.json"), "f");
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(Exists(P("st/new/f.json")));
  ASSERT_TRUE(fresh->Commit());
  EXPECT_EQ(*ReadFile(P("st/new/f.json")), "f");
  EXPECT_TRUE(StagedReplace{}.Commit());
#ifndef _WIN32
  EXPECT_FALSE(StageReplace(P("gone/x.json"), "x", {.make_folder = false})) << "written ahead, into no folder";
#endif
}

TEST_F(FsTest, WriteFileAtomicFailureLeavesTargetAndNoTemporary) {
  // The target is a non-empty folder: the rename cannot replace it.
  const std::string target = P("cfg");
  ASSERT_TRUE(MkdirAll(target + "/inner"));
  auto st = WriteFileAtomic(target, "data");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("rename " + P(".cfg."))) << st.error().message();
  const auto tail = st.error().message().find(".tmp " + target + ": ");
  ASSERT_NE(tail, std::string::npos) << st.error().message();
  EXPECT_TRUE(testutil::SysErrorIs(st.error().message().substr(tail), ".tmp " + target + ": ", "is a directory"));
  EXPECT_TRUE(IsDir(target + "/inner"));
  EXPECT_TRUE(Leftovers(homes_.data_home(), "cfg").empty()) << "the temporary file is removed";

  // A parent that is a file cannot become a folder.
  homes_.data().Write("file", "x");
  auto st2 = WriteFileAtomic(P("file/child.json"), "{}");
  ASSERT_FALSE(st2);
  EXPECT_TRUE(testutil::SysErrorIs(st2.error().message(), "mkdir " + P("file") + ": ", "not a directory"));

  // Told not to make the folder, a missing one is reported as missing.
  auto st3 = WriteFileAtomic(P("gone/meta.json"), "{}", {.make_folder = false});
  ASSERT_FALSE(st3);
  EXPECT_TRUE(st3.error().Is(ErrNotExist));
  EXPECT_FALSE(Exists(P("gone")));
}

TEST_F(FsTest, WriteFileAtomicFromPieces) {
  ScopedUmask um(0);
  const std::string target = P("bin/tool");
  auto pieces = [](std::vector<std::string> parts) {
    return [parts](const AtomicPieceWriter& write) -> Status {
      for (const auto& p : parts) {
        if (auto st = write(p); !st) return st;
      }
      return {};
    };
  };
  ASSERT_TRUE(WriteFileAtomicFrom(target, pieces({"ab", "", std::string(70000, 'c'), "d"}), {.mode = 0755}));
  EXPECT_EQ(*ReadFile(target), "ab" + std::string(70000, 'c') + "d");
  TL_EXPECT_MODE(target, 0755);
  EXPECT_TRUE(Leftovers(P("bin"), "tool").empty());
  // No piece at all: an empty file.
  ASSERT_TRUE(WriteFileAtomicFrom(P("bin/empty"), pieces({})));
  EXPECT_EQ(*ReadFile(P("bin/empty")), "");
  ASSERT_TRUE(RemoveFile(P("bin/empty")));

  // The producer fails halfway (its source went away): the old file stays whole, the
  // temporary file goes, and the producer's own error comes back.
  auto st = WriteFileAtomicFrom(target, [](const AtomicPieceWriter& write) -> Status {
    if (auto w = write("half of it"); !w) return w;
    return Fail(Error("read /src: gone"));
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "read /src: gone");
  EXPECT_EQ(*ReadFile(target), "ab" + std::string(70000, 'c') + "d");
  EXPECT_TRUE(Leftovers(P("bin"), "tool").empty());
}

#ifndef _WIN32
TEST_F(FsTest, WriteFileAtomicFromFailsOnAWriteErrorTheProducerIgnores) {
  // A file size limit makes the write past it fail (EFBIG) instead of killing the process.
  const std::string target = P("bin/tool");
  ASSERT_TRUE(WriteFileAtomic(target, "old"));
  struct rlimit old_limit;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  int calls = 0;
  auto st = WriteFileAtomicFrom(target, [&](const AtomicPieceWriter& write) -> Status {
    for (int i = 0; i < 3; ++i) {
      ++calls;
      (void)write(std::string(4096, 'x'));  // the error is dropped on purpose
    }
    return {};
  });
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(calls, 3);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("write " + P("bin/.tool."))) << st.error().message();
  EXPECT_EQ(*ReadFile(target), "old");
  EXPECT_TRUE(Leftovers(P("bin"), "tool").empty());
}
#endif

TEST_F(FsTest, OpenedFileReadsAtOffsets) {
  const std::string path = homes_.data().Write("f", "0123456789");
  auto f = OpenedFile::Open(path);
  ASSERT_TRUE(f);
  char buf[16];
  struct Case {
    int64_t offset;
    size_t n;
    std::string want;
  } cases[] = {{0, 4, "0123"}, {6, 16, "6789"}, {2, 3, "234"}, {10, 4, ""}, {99, 4, ""}};
  for (const auto& c : cases) {
    auto r = (*f)->ReadAt(c.offset, buf, c.n);
    ASSERT_TRUE(r) << c.offset;
    EXPECT_EQ(std::string(buf, *r), c.want) << c.offset;
  }
  EXPECT_FALSE((*f)->ReadAt(-1, buf, 4));
}

// A reader holds the target open while it is replaced (Windows refuses a replacement then): the
// replacement waits for the read to end instead of failing.
TEST_F(FsTest, WriteFileAtomicReplacesAFileAReaderHolds) {
  const std::string target = homes_.data().Write("meta.json", "old");
  auto reader = OpenedFile::Open(target);
  ASSERT_TRUE(reader);
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    reader->reset();
  });
  auto st = WriteFileAtomic(target, "new");
  closer.join();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(*ReadFile(target), "new");
  EXPECT_TRUE(Leftovers(homes_.data_home(), "meta.json").empty());
}

TEST_F(FsTest, WriteFileAtomicSweepsOnlyOldTemporaries) {
  const std::string dir = P("state");
  ASSERT_TRUE(MkdirAll(dir));
  struct Case {
    std::string name;
    int age_minutes;
    bool removed;
  };
  const std::vector<Case> cases = {
      {".x.json.0123456789abcdef.tmp", 6, true},    // a killed writer's, past the age
      {".y.json.fedcba9876543210.tmp", 1, false},   // maybe a writer at work
      {".z.json.tmp", 60, false},                   // not a name of ours
      {"a.json.0123456789abcdef.tmp", 60, false},   // not hidden: not ours
      {".q.json.0123456789abcdeg.tmp", 60, false},  // not hex
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(WriteFile(JoinPath(dir, c.name), "left"));
    ASSERT_TRUE(SetModTime(JoinPath(dir, c.name), Now() - std::chrono::minutes(c.age_minutes)));
  }
  // A writer told to leave the sweep to someone else touches none of them; the sweep on its
  // own, then, removes what the write would have.
  ASSERT_TRUE(WriteFileAtomic(JoinPath(dir, "s.json"), "{}", {.sweep_stale = false}));
  for (const auto& c : cases) EXPECT_TRUE(Exists(JoinPath(dir, c.name))) << c.name;
  SweepStaleTemps(dir);
  for (const auto& c : cases) EXPECT_EQ(!Exists(JoinPath(dir, c.name)), c.removed) << c.name;
  // A write sweeps the same ones itself.
  for (const auto& c : cases) {
    ASSERT_TRUE(WriteFile(JoinPath(dir, c.name), "left"));
    ASSERT_TRUE(SetModTime(JoinPath(dir, c.name), Now() - std::chrono::minutes(c.age_minutes)));
  }
  ASSERT_TRUE(WriteFileAtomic(JoinPath(dir, "s.json"), "{}"));
  for (const auto& c : cases) EXPECT_EQ(!Exists(JoinPath(dir, c.name)), c.removed) << c.name;
  SweepStaleTemps(JoinPath(dir, "missing"));  // a folder that is not there: nothing to do
  EXPECT_TRUE(IsAtomicTempName(".s.json.0123456789abcdef.tmp"));
  EXPECT_FALSE(IsAtomicTempName("..0123456789abcdef.tmp"));
}

TEST_F(FsTest, ReadFileErrorsCarryPathAndSystemText) {
  auto missing = ReadFile(P("nope/x.json"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNotExist));
  EXPECT_TRUE(testutil::SysErrorIs(missing.error().message(), "open " + P("nope/x.json") + ": ", "no such file or directory"));
  auto wrapped = Wrap(missing.error(), "load config");
  EXPECT_TRUE(wrapped.Is(ErrNotExist));

  auto dir = ReadFile(homes_.data_home());
  ASSERT_FALSE(dir);
  EXPECT_FALSE(dir.error().Is(ErrNotExist));
#ifdef _WIN32
  // Windows refuses to open a folder as a file, before any read.
  EXPECT_TRUE(testutil::SysErrorIs(dir.error().message(), "open " + homes_.data_home() + ": ", ""));
#else
  EXPECT_EQ(dir.error().message(), "read " + homes_.data_home() + ": is a directory");
#endif

  EXPECT_EQ(*ReadFile(homes_.data().Write("empty", "")), "");
  std::string big(300000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7);
  EXPECT_EQ(*ReadFile(homes_.data().Write("big.bin", big)), big) << "binary data beyond one read buffer";
  const std::string bigPath = homes_.data().Path("big.bin");
  EXPECT_EQ(*ReadFileRange(bigPath, 70000, 200000), big.substr(70000, 200000));
  EXPECT_EQ(*ReadRegularFileRange(bigPath, 5, 1 << 20), big.substr(5));
#ifdef __linux__
  // A file whose size reads as 0 still gives every byte.
  const auto status = ReadFile("/proc/self/status");
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->starts_with("Name:")) << *status;
  EXPECT_TRUE(status->ends_with("\n"));
#endif
}

TEST_F(FsTest, ReadFileRange) {
  const std::string path = homes_.data().Write("t.jsonl", "0123456789");
  struct Case {
    int64_t offset, max;
    std::string want;
  } cases[] = {
      {0, 4, "0123"}, {3, 100, "3456789"}, {10, 5, ""}, {25, 5, ""}, {2, 0, ""}, {9, 1, "9"},
  };
  for (const auto& c : cases) {
    auto got = ReadFileRange(path, c.offset, c.max);
    ASSERT_TRUE(got) << c.offset << "," << c.max << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << "offset " << c.offset << " max " << c.max;
  }
  EXPECT_FALSE(ReadFileRange(path, -1, 5));
  auto missing = ReadFileRange(P("missing"), 0, 5);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNotExist));
}

// Whole-file and block reads stop at the end without losing bytes: in blocks smaller than,
// equal to and larger than the rest of the file, from an offset, and for a file that grew
// between the open and the read (its new bytes are read too).
TEST_F(FsTest, RegularFileReadsEndAtTheEnd) {
  std::string text(10000, '\0');
  for (size_t i = 0; i < text.size(); ++i) text[i] = char('a' + i % 26);
  const std::string path = homes_.data().Write("r.txt", text);
  struct Case {
    int64_t offset;
    size_t block;
  } cases[] = {{0, 1000}, {0, 10000}, {0, 65536}, {4000, 3000}, {4000, 6000}, {9999, 1}, {10000, 16}};
  for (const auto& c : cases) {
    auto r = RegularFileReader::Open(path, c.offset);
    ASSERT_TRUE(r) << r.error().message();
    std::string got, buf(c.block, '\0');
    for (int guard = 0; guard < 100; ++guard) {
      auto n = r->Read(buf.data(), buf.size());
      ASSERT_TRUE(n) << n.error().message();
      if (*n == 0) break;
      got.append(buf.data(), *n);
    }
    EXPECT_EQ(got, text.substr(size_t(c.offset))) << "offset " << c.offset << ", blocks of " << c.block;
    auto range = ReadRegularFileRange(path, c.offset, int64_t(c.block));
    ASSERT_TRUE(range);
    EXPECT_EQ(*range, text.substr(size_t(c.offset), c.block)) << "range at " << c.offset << " of " << c.block;
  }
  EXPECT_EQ(*ReadRegularFile(path, 1 << 20), text);
  EXPECT_EQ(*ReadRegularFile(path, 10000), text);
  EXPECT_EQ(*ReadRegularFile(path, 9999), text.substr(0, 9999));

  auto grown = RegularFileReader::Open(path, 0);
  ASSERT_TRUE(grown);
  ASSERT_TRUE(AppendFile(path, "+tail"));
  std::string buf(20000, '\0'), got;
  for (int guard = 0; guard < 100; ++guard) {
    auto n = grown->Read(buf.data(), 4096);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    got.append(buf.data(), *n);
  }
  EXPECT_EQ(got, text + "+tail");
}

TEST_F(FsTest, CreateExclusiveRefusesAnExistingFile) {
  ScopedUmask um(0);
  const std::string lock = P("flush.lock");
  ASSERT_TRUE(CreateExclusive(lock, "pid 1"));
  TL_EXPECT_MODE(lock, 0600);
  auto again = CreateExclusive(lock, "pid 2");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrExist));
  EXPECT_TRUE(testutil::SysErrorIs(again.error().message(), "open " + lock + ": ", "file exists"));
  EXPECT_EQ(*ReadFile(lock), "pid 1");
}

TEST_F(FsTest, WriteFileAndAppendFileModes) {
  ScopedUmask um(0);
  const std::string exe = P("bin-copy");
  ASSERT_TRUE(WriteFile(exe, "#!", 0755));
  TL_EXPECT_MODE(exe, 0755);
  ASSERT_TRUE(WriteFile(exe, "short"));
  EXPECT_EQ(*ReadFile(exe), "short") << "truncated, not overlaid";
  TL_EXPECT_MODE(exe, 0600);

  const std::string log = P("held.jsonl");
  ASSERT_TRUE(AppendFile(log, "a\n"));
  ASSERT_TRUE(AppendFile(log, "b\n"));
  EXPECT_EQ(*ReadFile(log), "a\nb\n");
  TL_EXPECT_MODE(log, 0600);
  ASSERT_TRUE(Chmod(log, 0640));
  ASSERT_TRUE(AppendFile(log, "c\n"));
  TL_EXPECT_MODE(log, 0640) << "an existing file keeps its mode";

  auto nodir = WriteFile(P("no/such/dir/f"), "x");
  ASSERT_FALSE(nodir);
  EXPECT_TRUE(nodir.error().Is(ErrNotExist));
}

TEST_F(FsTest, RemoveAndRename) {
  EXPECT_TRUE(RemoveFile(P("never-was"))) << "a missing file is fine";
  EXPECT_TRUE(RemoveAll(P("never-was-either")));

  const std::string f = homes_.data().Write("q/1.json", "1");
  homes_.data().Write("q/deep/2.json", "2");
  ASSERT_TRUE(Rename(f, P("q/renamed.json")));
  EXPECT_FALSE(Exists(f));
  EXPECT_EQ(*ReadFile(P("q/renamed.json")), "1");
  auto bad = Rename(P("q/gone"), P("q/x"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(ErrNotExist));
  EXPECT_TRUE(testutil::SysErrorIs(bad.error().message(), "rename " + P("q/gone") + " " + P("q/x") + ": ",
                                   "no such file or directory"));

  ASSERT_TRUE(RemoveFile(P("q/renamed.json")));
  EXPECT_FALSE(Exists(P("q/renamed.json")));
  auto notempty = RemoveFile(P("q"));
  ASSERT_FALSE(notempty) << "a folder with contents stays";
  EXPECT_TRUE(IsDir(P("q")));
#ifndef _WIN32
  // A link inside the tree goes, what it points at stays.
  const std::string outside = homes_.user().Write("keep/me.txt", "precious");
  ASSERT_EQ(::symlink(homes_.user().Path("keep").c_str(), P("q/deep/link").c_str()), 0);
  ASSERT_TRUE(RemoveAll(P("q")));
  EXPECT_FALSE(Exists(P("q")));
  EXPECT_EQ(*ReadFile(outside), "precious");
#endif  // symbolic links need a privilege on Windows
}

TEST_F(FsTest, StatReadDirAndModTime) {
#ifdef _WIN32
  GTEST_SKIP() << "the case lists a symbolic link, which needs a privilege on Windows";
#else
  homes_.data().Write("d/b.json", "bb");
  homes_.data().Write("d/a.json", "a");
  homes_.data().Write("d/C.json", "ccc");
  ASSERT_TRUE(MkdirAll(P("d/sub")));
  ASSERT_EQ(::symlink("sub", P("d/link").c_str()), 0);

  auto entries = ReadDir(P("d"));
  ASSERT_TRUE(entries) << entries.error().message();
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"C.json", "a.json", "b.json", "link", "sub"}));
  EXPECT_EQ((*entries)[2].size, 2);
  EXPECT_FALSE((*entries)[2].is_dir);
  EXPECT_FALSE((*entries)[3].is_dir) << "a link is described as itself";
  EXPECT_TRUE((*entries)[4].is_dir);
  EXPECT_TRUE(IsSymlink(P("d/link")));
  for (const char* plain : {"d/sub", "d/a.json", "nothing"}) EXPECT_FALSE(IsSymlink(P(plain))) << plain;

  // Only the folders and the kept names; a link is kept or dropped by its name, never entered.
  for (auto keep : {+[](std::string_view n) { return n.ends_with(".json") && n != "a.json"; },
                    +[](std::string_view n) { return n == "link"; }}) {
    auto some = ReadDirMatching(P("d"), keep);
    ASSERT_TRUE(some) << some.error().message();
    for (const auto& all : *entries) {
      auto it = std::find_if(some->begin(), some->end(), [&](const FileInfo& e) { return e.name == all.name; });
      const bool wanted = all.name == "sub" || (all.name != "sub" && keep(all.name));
      ASSERT_EQ(it != some->end(), wanted) << all.name;
      if (!wanted) continue;
      EXPECT_EQ(it->is_dir, all.is_dir) << all.name;
      if (all.is_dir) continue;
      EXPECT_EQ(it->size, all.size) << all.name;
      EXPECT_EQ(it->mod_time, all.mod_time) << all.name;
    }
  }
  EXPECT_FALSE(ReadDirMatching(P("nothing"), +[](std::string_view) { return true; }));

  auto missing = ReadDir(P("nothing"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNotExist));
  EXPECT_FALSE(ReadDir(P("d/a.json"))) << "a file is no folder";

  const Time t = Time(std::chrono::seconds(1'600'000'000) + std::chrono::nanoseconds(123456789));
  ASSERT_TRUE(SetModTime(P("d/a.json"), t));
  auto info = Stat(P("d/a.json"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name, "a.json");
  EXPECT_EQ(info->size, 1);
  EXPECT_FALSE(info->is_dir);
  EXPECT_EQ(info->mod_time, t);
  EXPECT_TRUE(Stat(P("d/link"))->is_dir) << "Stat follows links";
  auto gone = Stat(P("d/zzz"));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(ErrNotExist));
  EXPECT_EQ(gone.error().message(), "stat " + P("d/zzz") + ": no such file or directory");
  EXPECT_FALSE(SetModTime(P("d/zzz"), t).has_value());

  EXPECT_TRUE(IsDir(P("d")));
  EXPECT_FALSE(IsRegularFile(P("d")));
  EXPECT_TRUE(IsRegularFile(P("d/a.json")));
  EXPECT_FALSE(Exists(P("d/zzz")));
#endif
}

// A deep project's files lie past Windows' old 260-character limit: they must read, list and
// replace as any other, not as missing.
TEST_F(FsTest, PathsPastTwoHundredSixtyCharacters) {
  std::string rel;
  for (int i = 0; i < 8; ++i) rel += std::string(40, char('a' + i)) + "/";
  const std::string dir = P(rel.substr(0, rel.size() - 1));
  ASSERT_GT(dir.size(), 300u);
  ASSERT_TRUE(MkdirAll(dir));
  const std::string file = dir + "/transcript.jsonl";
  ASSERT_TRUE(WriteFileAtomic(file, "{\"a\":1}\n"));
  EXPECT_TRUE(Exists(file));
  EXPECT_TRUE(IsRegularFile(file));
  auto text = ReadFile(file);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "{\"a\":1}\n");
  auto st = Stat(file);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->size, 8);
  auto entries = ReadDir(dir);
  ASSERT_TRUE(entries) << entries.error().message();
  ASSERT_EQ(entries->size(), 1u);
  ASSERT_TRUE(Rename(file, dir + "/moved.jsonl"));
  EXPECT_FALSE(Exists(file));
  ASSERT_TRUE(RemoveFile(dir + "/moved.jsonl"));
  EXPECT_FALSE(Exists(dir + "/moved.jsonl"));
}

TEST_F(FsTest, MkdirAllCreatesPrivateFoldersAndAcceptsExisting) {
  ScopedUmask um(0);
  ASSERT_TRUE(MkdirAll(P("x/y/z/")));
  TL_EXPECT_MODE(P("x/y/z"), 0700);
  EXPECT_TRUE(MkdirAll(P("x/y")));
  EXPECT_TRUE(MkdirAll(P("x/./y/../y/z")));
}

#ifndef _WIN32
// A slot whose start holds `data` and the rest blanks: what a writer stopped before its rename
// leaves.
std::string FilledSlot(std::string_view data) {
  std::string s(size_t(kSlotSize), ' ');
  s.replace(0, data.size(), data);
  return s;
}

TEST_F(FsTest, SlotWriteIsTheRecordAloneAtItsNameAndTheSlotIsUsedUp) {
  ASSERT_TRUE(MkdirAll(P("slots")));
  ASSERT_TRUE(CreateSlot(P("slots/a")));
  EXPECT_TRUE(CreateSlot(P("slots/a")).error().Is(ErrExist));
  EXPECT_EQ(*ReadFile(P("slots/a")), std::string(size_t(kSlotSize), ' '));
  {
    ScopedUmask open_umask(0077);
    ASSERT_TRUE(WriteThroughSlot(P("slots/a"), R"({"a":1})", P("out.json")));
  }
  EXPECT_EQ(*ReadFile(P("out.json")), R"({"a":1})");
  struct stat st;
  ASSERT_EQ(::stat(P("out.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(Exists(P("slots/a")));
  // Used up: the next write finds no slot there.
  EXPECT_FALSE(WriteThroughSlot(P("slots/a"), "{}", P("other.json")));
  EXPECT_FALSE(Exists(P("other.json")));
}

TEST_F(FsTest, APendingSlotWriteIsNamedOnceItsFlushWasWaitedFor) {
  ASSERT_TRUE(MkdirAll(P("slots")));
  ASSERT_TRUE(CreateSlot(P("slots/a")));
  PendingFlush pending;
  ASSERT_TRUE(WriteThroughSlot(P("slots/a"), R"({"a":1})", P("a.json"), &pending));
  ASSERT_TRUE(pending.Active());
  EXPECT_FALSE(Exists(P("a.json"))) << "named only once on disk";
  ASSERT_TRUE(pending.Wait());
  EXPECT_EQ(*ReadFile(P("a.json")), R"({"a":1})");
  EXPECT_FALSE(Exists(P("slots/a")));

  // Waited for on disk, a slot's file keeps its slot's name until Wait() names it.
  ASSERT_TRUE(CreateSlot(P("slots/b")));
  ASSERT_TRUE(WriteThroughSlot(P("slots/b"), R"({"b":2})", P("b.json"), &pending));
  ASSERT_TRUE(pending.WaitOnDisk());
  EXPECT_TRUE(pending.Active());
  EXPECT_FALSE(Exists(P("b.json")));
  ASSERT_TRUE(pending.Wait());
  EXPECT_FALSE(pending.Active());
  EXPECT_EQ(*ReadFile(P("b.json")), R"({"b":2})");
  EXPECT_FALSE(Exists(P("slots/b")));
}

// True once `cond` holds, polled for up to 20 s (a loaded machine schedules a copy late).
template <typename Cond>
bool SoonTrue(Cond cond) {
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

// The copy a detached start makes takes the slot's cut and rename over and names the file
// first thing: right away when the writer had waited for the data on disk, after flushing the
// data itself when not (the writer went on, or was killed before its wait). The writer then
// only lets go of the slot; a writer that made no copy names the file itself. A hook killed
// before its copy leaves the record in its slot, for EmptySlot to move (the hook's end-to-end
// tests).
TEST_F(FsTest, ACopyNamesAHandedOverSlotAtItsStart) {
  ASSERT_TRUE(MkdirAll(P("slots")));
  // The writer waits before the copy, after it, or is killed without waiting.
  enum class End { kWaitedFirst, kCopyFirst, kWriterKilled };
  for (End end : {End::kWaitedFirst, End::kCopyFirst, End::kWriterKilled}) {
    SCOPED_TRACE(int(end));
    ASSERT_TRUE(CreateSlot(P("slots/a")));
    const std::string record = R"({"n":)" + std::to_string(int(end)) + "}";
    if (end == End::kWriterKilled) {
      // A writer of its own that makes the copy and ends without waiting.
      const pid_t writer = ::fork();
      if (writer == 0) {
        PendingFlush pending;
        if (!WriteThroughSlot(P("slots/a"), record, P("a.json"), &pending)) ::_exit(2);
        if (!RunDetached([] { return 0; })) ::_exit(3);
        ::_exit(0);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(writer, &status, 0), writer);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    } else {
      PendingFlush pending;
      ASSERT_TRUE(WriteThroughSlot(P("slots/a"), record, P("a.json"), &pending));
      if (end == End::kWaitedFirst) {
        ASSERT_TRUE(pending.WaitOnDisk());
        EXPECT_FALSE(Exists(P("a.json"))) << "named by the copy, not by the wait";
      }
      // The body waits until the test ends: the name comes before it runs.
      const std::string hold = P("hold");
      ASSERT_TRUE(WriteFile(hold, ""));
      ASSERT_TRUE(RunDetached([hold] {
        while (Exists(hold)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return 0;
      }));
      EXPECT_TRUE(pending.WaitOnDisk());
      EXPECT_TRUE(pending.Wait());
      EXPECT_FALSE(pending.Active());
      EXPECT_TRUE(pending.Wait()) << "nothing left to wait for";
      EXPECT_TRUE(SoonTrue([&] { return Exists(P("a.json")); })) << "named by the copy";
      ASSERT_TRUE(RemoveFile(hold));
    }
    EXPECT_TRUE(SoonTrue([&] { return Exists(P("a.json")); }));
    EXPECT_EQ(ReadFile(P("a.json")).value_or(""), record);
    EXPECT_FALSE(Exists(P("slots/a")));
    ASSERT_TRUE(RemoveFile(P("a.json")));
  }
}

// The texts spelled out for the commonest failures are the C library's own, first letter lowered.
TEST(ErrnoText, SpelledOutTextsAreTheLibrarys) {
  for (int e : {ENOENT, ENOTDIR}) {
    std::string lib = std::strerror(e);
    lib[0] = char(std::tolower(static_cast<unsigned char>(lib[0])));
    EXPECT_EQ(internal::ErrnoText(e), lib) << e;
  }
}

// A commit that defers the old file's removal answers before that file goes: it goes at
// RemoveDeferredFiles, or in the next detached copy, which takes it over; after a copy the
// next deferred file is the caller's own again.
TEST_F(FsTest, AStagedCommitsOldFileGoesAfterTheAnswer) {
  const std::string target = P("st/s.json");
  ASSERT_TRUE(WriteFileAtomic(target, "v0"));
  auto commit = [&](const std::string& data) {
    auto staged = StageReplace(target, data);
    ASSERT_TRUE(staged);
    ASSERT_TRUE(staged->Commit(true));
    EXPECT_EQ(*ReadFile(target), data);
  };
  // Where the files are swapped (Linux), the old one waits under its hidden name.
  auto waiting = [&] { return Leftovers(P("st"), "s.json").size(); };
  commit("v1");
  const size_t left = waiting();
  EXPECT_LE(left, 1u);
  if (left == 1) {
    EXPECT_TRUE(IsAtomicTempName(Leftovers(P("st"), "s.json").front()));
  }
  RemoveDeferredFiles();
  EXPECT_EQ(waiting(), 0u);

  commit("v2");
  const std::string hold = P("hold");
  ASSERT_TRUE(WriteFile(hold, ""));
  ASSERT_TRUE(RunDetached([hold] {
    while (Exists(hold)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return 0;
  }));
  EXPECT_TRUE(SoonTrue([&] { return waiting() == 0; })) << "removed by the copy, before its body";
  RemoveDeferredFiles();
  ASSERT_TRUE(RemoveFile(hold));

  commit("v3");
  EXPECT_EQ(waiting(), left) << "the caller's own again";
  RemoveDeferredFiles();
  EXPECT_EQ(waiting(), 0u);
  EXPECT_EQ(*ReadFile(target), "v3");
}

TEST_F(FsTest, ASlotIsWrittenOnlyWhenFreeWholeAndBlank) {
  ASSERT_TRUE(MkdirAll(P("slots")));
  struct Case {
    const char* name;
    std::string slot;  // empty: no file
    std::string data;
    bool hold = false;
  };
  const std::string blank(size_t(kSlotSize), ' ');
  const std::vector<Case> cases = {
      {"missing", "", "{}"},
      {"record longer than a slot", blank, std::string(size_t(kSlotSize) + 1, 'x')},
      {"damaged: one byte not blank", std::string(blank).replace(size_t(kSlotSize) - 1, 1, "x"), "{}"},
      {"another writer's record", FilledSlot(R"({"b":2})"), "{}"},
      {"cut short", std::string(100, ' '), "{}"},
      {"held by another writer", blank, "{}", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string slot = P("slots/s");
    (void)RemoveFile(slot);
    if (!c.slot.empty()) {
      ASSERT_TRUE(WriteFile(slot, c.slot));
    }
    int holder = -1;
    if (c.hold) {
      holder = ::open(slot.c_str(), O_RDWR);
      ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    }
    EXPECT_FALSE(WriteThroughSlot(slot, c.data, P("out.json")));
    EXPECT_FALSE(Exists(P("out.json")));
    if (!c.slot.empty()) {
      EXPECT_EQ(*ReadFile(slot), c.slot);
    }
    if (holder >= 0) ::close(holder);
  }
}

TEST_F(FsTest, RacingWritersNeverShareASlot) {
  ASSERT_TRUE(MkdirAll(P("slots")));
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(CreateSlot(P("slots/a")));
    constexpr int kWriters = 4;
    std::vector<std::thread> writers;
    std::atomic<int> won{0};
    for (int i = 0; i < kWriters; ++i) {
      writers.emplace_back([&, i] {
        if (WriteThroughSlot(P("slots/a"), std::string(size_t(100 + i), char('a' + i)), P("w" + std::to_string(i)))) {
          won.fetch_add(1);
        }
      });
    }
    for (auto& w : writers) w.join();
    ASSERT_EQ(won.load(), 1);
    for (int i = 0; i < kWriters; ++i) {
      if (auto data = ReadFile(P("w" + std::to_string(i)))) {
        EXPECT_EQ(*data, std::string(size_t(100 + i), char('a' + i)));
        (void)RemoveFile(P("w" + std::to_string(i)));
      }
    }
  }
}

TEST_F(FsTest, EmptyingASlotMovesOnlyWhatAWriterLeft) {
  ASSERT_TRUE(MkdirAll(P("slots")));
  int calls = 0;
  auto place = [&](std::string_view data) {
    ++calls;
    EXPECT_EQ(data, R"({"c":3})");
    return P("moved.json");
  };
  // Left before the cut, and after it: the record alone arrives.
  for (const std::string& left : {FilledSlot(R"({"c":3})"), std::string(R"({"c":3})")}) {
    ASSERT_TRUE(WriteFile(P("slots/s"), left));
    EXPECT_TRUE(EmptySlot(P("slots/s"), place));
    EXPECT_EQ(*ReadFile(P("moved.json")), R"({"c":3})");
    EXPECT_FALSE(Exists(P("slots/s")));
    ASSERT_TRUE(RemoveFile(P("moved.json")));
  }
  EXPECT_EQ(calls, 2);
  // A whole blank slot and a held one stay; a blank one cut short goes.
  ASSERT_TRUE(CreateSlot(P("slots/blank")));
  EXPECT_FALSE(EmptySlot(P("slots/blank"), place));
  EXPECT_TRUE(Exists(P("slots/blank")));
  ASSERT_TRUE(WriteFile(P("slots/held"), FilledSlot(R"({"c":3})")));
  int holder = ::open(P("slots/held").c_str(), O_RDWR);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  EXPECT_FALSE(EmptySlot(P("slots/held"), place));
  ::close(holder);
  EXPECT_TRUE(Exists(P("slots/held")));
  ASSERT_TRUE(WriteFile(P("slots/short"), std::string(10, ' ')));
  EXPECT_TRUE(EmptySlot(P("slots/short"), place));
  EXPECT_FALSE(Exists(P("slots/short")));
  EXPECT_EQ(calls, 2);
}
#endif

TEST(TempDirTest, RemovedEvenWithLockedSubfolders) {
  std::string root;
  {
    testutil::TempDir dir;
    root = dir.path();
    EXPECT_TRUE(IsAbsPath(root));
    EXPECT_EQ(dir.Path("a/b"), JoinPath(JoinPath(root, "a"), "b"));
    EXPECT_FALSE(Exists(dir.Path("a/b")));
    dir.Write("locked/inner/f.txt", "x");
    ASSERT_TRUE(Chmod(dir.Path("locked/inner"), 0500));
    ASSERT_TRUE(Chmod(dir.Path("locked"), 0500));
  }
  EXPECT_FALSE(Exists(root));
}

struct PathCase {
  std::string in, want;
};

using testutil::Native;

TEST(PathTest, CleanPathAsGoFilepath) {
  const PathCase cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"abc", "abc"},
      {"abc/def/", "abc/def"},
      {"a//b", "a/b"},
#ifdef _WIN32
      {"//abc", "\\\\abc"},  // the start of a share name there
#else
      {"//abc", "/abc"},
#endif
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/..", "."},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/../..", "."},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"../../abc", "../../abc"},
      {"/../abc", "/abc"},
      {"..a/b", "..a/b"},
      {"a/.b/..c", "a/.b/..c"},
      // Longer paths, whose separators are looked at eight bytes a step.
      {"/abcdef//hij", "/abcdef/hij"},
      {"/abc//defghij", "/abc/defghij"},
      {"/abcdefghijklmn/./x", "/abcdefghijklmn/x"},
      {"/abcdefghijklmn/x/..", "/abcdefghijklmn"},
      {"/abcdefghijklmno/x.y/...", "/abcdefghijklmno/x.y/..."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CleanPath(c.in), Native(c.want)) << "CleanPath(" << c.in << ")";
    // The quick test never calls a path clean that cleaning changes.
    if (IsCleanPath(c.in)) {
      EXPECT_EQ(CleanPath(c.in), c.in) << "IsCleanPath(" << c.in << ")";
    }
  }
#ifndef _WIN32
  for (const char* clean : {"/", "abc", "/abcdefghijklmno/x.y/...", "..a/b", "/a/.b/..c"}) {
    EXPECT_TRUE(IsCleanPath(clean)) << clean;
  }
#endif
}

TEST(PathTest, JoinDirBase) {
  struct JoinCase {
    std::string a, b, want;
  } joins[] = {
      {"", "", ""}, {"a", "", "a"}, {"", "b", "b"}, {"a", "b", "a/b"}, {"a/", "/b", "a/b"},
      {"/", "x", "/x"}, {"a/b", "../c", "a/c"}, {"", "/abs", "/abs"},
  };
  for (const auto& c : joins) EXPECT_EQ(JoinPath(c.a, c.b), Native(c.want)) << c.a << " + " << c.b;

  const PathCase dirs[] = {{"", "."}, {"x", "."}, {"/", "/"}, {"/x", "/"}, {"a/b/c", "a/b"}, {"a/b/", "a/b"},
                           {"/a//b", "/a"}};
  for (const auto& c : dirs) EXPECT_EQ(DirName(c.in), Native(c.want)) << "DirName(" << c.in << ")";

  const PathCase bases[] = {{"", "."}, {"/", "/"}, {"///", "/"}, {"a/b.json", "b.json"}, {"a/b/", "b"}, {"x", "x"}};
  for (const auto& c : bases) EXPECT_EQ(BaseName(c.in), Native(c.want)) << "BaseName(" << c.in << ")";

#ifdef _WIN32
  // A rooted path without a drive is relative to the current drive there.
  EXPECT_FALSE(IsAbsPath("/x"));
  EXPECT_TRUE(IsAbsPath("C:\\x"));
  EXPECT_TRUE(IsAbsPath("\\\\server\\share\\x"));
  EXPECT_FALSE(IsAbsPath("C:x"));
#else
  EXPECT_TRUE(IsAbsPath("/x"));
#endif
  EXPECT_FALSE(IsAbsPath("x/y"));
  EXPECT_FALSE(IsAbsPath(""));
}

TEST(PathTest, AbsPathUsesTheWorkingFolder) {
  testutil::TempDir dir;
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  auto rel = AbsPath("sub/../f.txt");
  auto dot = AbsPath("");
  ASSERT_EQ(::chdir(old), 0);
  ASSERT_TRUE(rel);
  EXPECT_EQ(*rel, JoinPath(dir.path(), "f.txt"));
  EXPECT_EQ(*dot, dir.path());
#ifdef _WIN32
  // Rooted without a drive: the working folder's drive.
  auto here = AbsPath("");
  ASSERT_TRUE(here);
  EXPECT_EQ(*AbsPath("/a/./b/"), here->substr(0, 2) + "\\a\\b");
#else
  EXPECT_EQ(*AbsPath("/a/./b/"), "/a/b");
#endif
}

#ifdef __linux__
// The watches held are counted, not the watches ever made: folders that come and go never use
// the allowance up, and one more live folder than it allows is refused.
TEST_F(FsTest, FolderWatchesCountTheLiveOnes) {
  FolderChanges changes(3);
  ASSERT_TRUE(changes.Ok());
  for (int round = 0; round < 4; ++round) {
    std::vector<std::string> dirs;
    for (int i = 0; i < 3; ++i) {
      dirs.push_back(P("w" + std::to_string(round) + "_" + std::to_string(i)));
      ASSERT_TRUE(MkdirAll(dirs.back()));
      EXPECT_GE(changes.Watch(dirs.back()), 0) << "round " << round << ", folder " << i;
    }
    const std::string extra = P("extra" + std::to_string(round));
    ASSERT_TRUE(MkdirAll(extra));
    EXPECT_EQ(changes.Watch(extra), -1) << "a fourth live watch, round " << round;
    EXPECT_GE(changes.Watch(dirs[0]), 0) << "a watched folder again, round " << round;
    for (const auto& d : dirs) ASSERT_TRUE(RemoveAll(d));
    changes.Drain([](int, bool) {}, [] {});
  }
}
#endif

}  // namespace
}  // namespace tl::platform
