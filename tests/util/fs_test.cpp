#include "util/fs.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

#include "support/test_env.h"

namespace quillory {
namespace {

using test::mode_of;

class FsTest : public ::testing::Test {
 protected:
  fs::path dir;
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "quillory-fs-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { fs::remove_all(dir); }
  size_t entries() { return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator())); }
};

TEST_F(FsTest, AtomicWriteReplacesWholeFileWithItsMode) {
  fs::path f = dir / "console_config.json";
  std::ofstream(f) << "old contents that are longer than the new ones";
  ::chmod(f.c_str(), 0644);
  ASSERT_TRUE(write_file_atomic(f, "{\"a\": 1}", 0600));
  EXPECT_EQ(read_file(f), "{\"a\": 1}");
  EXPECT_EQ(mode_of(f), 0600);
  EXPECT_EQ(entries(), 1u);  // no temporary file left behind

  // A stale temporary file from an earlier crash is left alone and does not get in the way.
  std::ofstream(dir / ".console_config.json.tmp42") << "half";
  ASSERT_TRUE(write_file_atomic(f, "second", 0600));
  EXPECT_EQ(read_file(f), "second");
  EXPECT_EQ(entries(), 2u);

  // Failures report false and leave the old file and no temporary file.
  EXPECT_FALSE(write_file_atomic(dir / "missing-folder" / "x.json", "data"));
  fs::create_directories(dir / "a-folder");
  EXPECT_FALSE(write_file_atomic(dir / "a-folder", "data"));
  EXPECT_TRUE(fs::is_directory(dir / "a-folder"));
  EXPECT_EQ(entries(), 3u);
}

TEST_F(FsTest, AtomicWriteWithoutReplaceKeepsWhatIsThere) {
  fs::path f = dir / "upload_abc123.png";
  std::ofstream(f) << "first";
  errno = 0;
  EXPECT_FALSE(write_file_atomic(f, "second", 0600, false));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(read_file(f), "first");
  // A link at the name is an entry too: neither replaced nor written through.
  fs::create_symlink(dir / "target.txt", dir / "link.png");
  EXPECT_FALSE(write_file_atomic(dir / "link.png", "x", 0600, false));
  EXPECT_FALSE(fs::exists(dir / "target.txt"));
  EXPECT_TRUE(fs::is_symlink(dir / "link.png"));

  ASSERT_TRUE(write_file_atomic(dir / "new.png", "fresh", 0600, false));
  EXPECT_EQ(read_file(dir / "new.png"), "fresh");
  EXPECT_EQ(mode_of(dir / "new.png"), 0600);
  EXPECT_EQ(entries(), 3u);  // no temporary file left behind
}

TEST_F(FsTest, ReadFileLimitsAndRefusals) {
  fs::path f = dir / "f.bin";
  std::string data(200000, 'x');
  data[5] = '\0';
  std::ofstream(f, std::ios::binary) << data;
  EXPECT_EQ(read_file(f), data);
  EXPECT_EQ(read_file(f, 10), data.substr(0, 10));
  EXPECT_EQ(read_file(dir / "nope"), std::nullopt);
  EXPECT_EQ(read_file(dir), std::nullopt);  // a folder is not a file
}

TEST(FsPaths, StrictlyInside) {
  struct Case {
    const char* child;
    const char* root;
    bool inside;
  };
  for (const Case& c : {Case{"/w/a/b", "/w/a", true}, Case{"/w/a/b", "/w/a/", true}, Case{"/w/a", "/w/a", false},
                        Case{"/w/ab", "/w/a", false}, Case{"/w/a/", "/w/a", false}, Case{"/x", "/", true},
                        Case{"/", "/", false}, Case{"/w/a/b", "", false}, Case{"", "/w", false}}) {
    EXPECT_EQ(path_strictly_inside(c.child, c.root), c.inside) << c.child << " in " << c.root;
  }
}

}  // namespace
}  // namespace quillory
