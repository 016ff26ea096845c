// The snapshot container as written in pieces.
#include "base/snapshot.hpp"

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/support.hpp"

namespace {

namespace fs = std::filesystem;

// A list of strings whose encoding can be made to throw half way, to test a save that fails after
// part of the payload was written.
struct SnapTestItems {
  std::vector<std::string> items;
  bool fail_after_half = false;  // the encoding throws half way
};

}  // namespace

// The kind, the version and Count are passed unchanged to WriteSnapshotFile below, so both files
// can match byte for byte.
template <>
struct base::SnapshotCodec<SnapTestItems> {
  static constexpr std::string_view kKind = "test.SnapTestItems";
  static constexpr uint32_t kVersion = 3;
  static size_t Count(const SnapTestItems& v) { return v.items.size(); }
  static void Encode(const SnapTestItems& v, SnapWriter& w) {
    w.U64(v.items.size());
    for (size_t i = 0; i < v.items.size(); ++i) {
      // With the 30000 items of ManyItems, this throws at index 15000.
      if (v.fail_after_half && i == v.items.size() / 2) throw std::runtime_error("no more");
      w.Str(v.items[i]);
    }
  }
  static SnapTestItems Decode(SnapReader& r) {
    SnapTestItems v;
    // Reads the count that Encode wrote first, then that many strings.
    for (size_t n = r.Count(4); n > 0; --n) v.items.push_back(r.Str());
    return v;
  }
};

namespace {

SnapTestItems ManyItems() {
  SnapTestItems v;
  // About 3 MB: the payload goes to the file in several pieces.
  for (int i = 0; i < 30000; ++i)
    v.items.push_back(std::string(90, static_cast<char>('a' + i % 26)) + std::to_string(i));
  return v;
}

std::string FileText(const fs::path& p) {
  std::string s;
  EXPECT_TRUE(base::ReadFile(p, s));
  return s;
}

TEST(SnapshotFile, WrittenInPiecesIsTheFileWrittenWhole) {
  testsupport::TempDir dir;
  const SnapTestItems v = ManyItems();
  ASSERT_TRUE(base::SaveSnapshot(v, "SnapTestItems", dir.path()));
  // The same payload written whole: byte for byte the same file.
  std::string payload;
  base::SnapWriter w(payload);
  base::SnapshotCodec<SnapTestItems>::Encode(v, w);
  // More than 2 MiB, so SaveSnapshot writes it to the file in more than one piece.
  ASSERT_GT(payload.size(), size_t{2} << 20);
  base::WriteSnapshotFile(dir.path() / "Whole.pkl", "test.SnapTestItems", 3, v.items.size(),
                          payload);
  // The byte comparison also covers the header with its kind, version and count, so the piecewise
  // and whole writers must agree on it too.
  EXPECT_EQ(FileText(dir.path() / "SnapTestItems.pkl"), FileText(dir.path() / "Whole.pkl"));
  const auto back = base::LoadSnapshot<SnapTestItems>("SnapTestItems", dir.path());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->items, v.items);
}

TEST(SnapshotFile, AFailedSaveLeavesTheOldFileAndNoTemporaryFile) {
  testsupport::TempDir dir;
  SnapTestItems old;
  old.items = {"kept"};
  ASSERT_TRUE(base::SaveSnapshot(old, "SnapTestItems", dir.path()));
  SnapTestItems v = ManyItems();
  v.fail_after_half = true;  // pieces already went to the temporary file
  // The codec's exception comes out of SaveSnapshot after the temporary file was already started.
  EXPECT_THROW(base::SaveSnapshot(v, "SnapTestItems", dir.path()), std::runtime_error);
  const auto back = base::LoadSnapshot<SnapTestItems>("SnapTestItems", dir.path());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->items, old.items);
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++files;
  // Only the old SnapTestItems.pkl remains: the partly written temporary file was removed.
  EXPECT_EQ(files, 1u);
  // A folder that is not there: the save says so.
  EXPECT_THROW(base::SaveSnapshot(old, "SnapTestItems", dir.path() / "missing"),
               std::runtime_error);
}

}  // namespace
