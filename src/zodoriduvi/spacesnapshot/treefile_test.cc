/*
 * Pins down the tree file by its stored bytes: records and keys are compared with literal values,
 * and stored rows with expected ids, parents and contents. The fixture commits one node per
 * transaction into a freshly initialized file, then reads buckets back as sorted maps in a
 * separate read transaction. Expected ids are small constants because a fresh file numbers nodes
 * from 1 in the order they are stored, so reordering the puts in a test changes what it must
 * expect. The largest test replays the same node sequences three ways and requires identical
 * buckets and ids. The validation test damages one thing in a good file at a time and compares the
 * resulting error.
 */
#include "zodoriduvi/spacesnapshot/treefile.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "zodoriduvi/spacesnapshot/testing_test.h"

namespace zodoriduvi::spacesnapshot {
namespace {

using testing::DirNode;
using testing::FileNode;
using testing::TempDir;

// Copies a bucket into a sorted map by walking its cursor from the first key. A missing bucket
// also gives an empty map, so a caller that must tell missing from empty has to look at the bucket
// names instead.
std::map<std::string, std::string> Dump(bs::Tx& tx, std::string_view name) {
  std::map<std::string, std::string> out;
  bs::Bucket* b = tx.GetBucket(name);
  if (b == nullptr) return out;
  bs::Cursor c = b->NewCursor();
  for (bool ok = c.First(); ok; ok = c.Next()) out[c.key()] = c.value();
  return out;
}

// Turns a plain number into the 8-byte form in which ids are stored, so that expectations can say
// 3 instead of spelling out the bytes.
std::string Id(uint64_t n) { return BE64(n); }
// Builds a key of `paths`: one zero byte, then the path. The root's key is therefore that single
// byte, not an empty string. The count-and-character constructor is needed because a plain "\0"
// literal would convert to an empty string.
std::string PK(std::string_view p) {
  return std::string(1, '\0') + std::string(p);
}

// Gives each test its own directory and an initialized tree file. `db_` is declared after `dir_`
// and so destroyed first: the database is gone before its directory object is.
class TreeFileTest : public ::testing::Test {
 protected:
  // A failed ASSERT here ends the setup and keeps the test body from running with a null `db_`.
  void SetUp() override {
    auto db = OpenTreeFile(dir_.Join("tree.db"), false);
    ASSERT_TRUE(db.has_value()) << db.error().Message();
    db_ = std::move(*db);
    ASSERT_TRUE(
        db_->Update([](bs::Tx& tx) { return InitializeCompact(tx); }).ok());
  }
  // Runs one transaction per node, so a later put meets the committed rows of the earlier ones, as
  // the tests of repeated puts need.
  base::Error Put(const Node& n) {
    return db_->Update([&](bs::Tx& tx) { return PutNodeCompact(tx, n); });
  }
  TempDir dir_;
  std::unique_ptr<bs::DB> db_;
};

TEST(NodeRecordTest, LayoutIsFixed) {
  Node n;
  // Eight different bytes make any slip in byte order or offset visible; little-endian storage
  // puts the 08 first.
  n.logical_bytes = 0x0102030405060708;
  n.modified = -1;
  // Octal 0755 is 0x1ed, so the whole value is 0x800001ed and is stored as ed 01 00 80. The top
  // bit shows that the field keeps all 32 bits.
  n.mode = 0x80000000u | 0755;
  n.directory = true;
  n.complete = true;
  std::string r = EncodeNode(n);
  ASSERT_EQ(r.size(), 101u);
  EXPECT_EQ(r.substr(0, 8), std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8));
  // In two's complement, -1 fills the signed field's eight bytes with ff.
  EXPECT_EQ(r.substr(48, 8), std::string(8, '\xff'));
  EXPECT_EQ(r.substr(96, 4), std::string("\xed\x01\x00\x80", 4));
  // Bit 0 of the flags byte is `directory` and bit 1 is `complete`; both set give 3. The value fd
  // used next has bit 0 set and bit 1 clear, hence a directory that is not complete.
  EXPECT_EQ(r[100], '\x03');
  // Bits 2..7 of the flags are ignored when read.
  r[100] = '\xfd';
  auto back = DecodeNode("x", r);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->directory);
  EXPECT_FALSE(back->complete);
  EXPECT_EQ(back->modified, -1);
  EXPECT_EQ(back->mode, n.mode);
  // One byte short of a record must already be refused.
  EXPECT_TRUE(base::Is(DecodeNode("x", r.substr(0, 100)).error(), kErrCorrupt));

  Node p = n;
  p.path = "a/b";
  // The value is 101 bytes of record, 8 of parent id and 3 of path, 112 in all.
  std::string cv = EncodeCompactNode(Id(7), p);
  EXPECT_TRUE(DecodeCompactNode("a/b", cv).has_value());
  // "a/c" is as long as "a/b", so the length fits and just the comparison of the trailing path can
  // refuse it.
  EXPECT_TRUE(base::Is(DecodeCompactNode("a/c", cv).error(), kErrCorrupt));
  // With an empty path the value needs 109 bytes; 108 cuts into the parent id.
  EXPECT_TRUE(
      base::Is(DecodeCompactNode("", cv.substr(0, 108)).error(), kErrCorrupt));
}

TEST(OrderKeyTest, Cases) {
  // "docs" is 64 6f 63 73 in hex and takes the inner kind 5; "a.txt" is 61 2e 74 78 74 and, as a
  // file's last component, takes 1.
  EXPECT_EQ(OrderKey("docs/a.txt", false), "5646f6373!1612e747874!");
  EXPECT_EQ(OrderKey("docs", true), "3646f6373!");
  // The empty path still counts as one component, an empty one, which leaves just the kind and the
  // terminator.
  EXPECT_EQ(OrderKey("", true), "3!");
  EXPECT_EQ(OrderKey("a", false), "161!");
  // Odd names, each written into a buffer a longer key filled before (as
  // the recorder's putter reuses its own): bytes from 0x80 up, empty
  // components, a long path.
  const std::string long_path = std::string(3000, 'x') + "/\xe9t\xe9";
  // Spells out the expected key by hand: an inner component of 3000 times 78 (the letter x), then
  // the file component e9 74 e9.
  std::string long_key = "5";
  for (int i = 0; i < 3000; ++i) long_key += "78";
  long_key += "!1e974e9!";
  struct Odd {
    std::string path;
    bool directory;
    std::string want;
  };
  // Each slash ends a component even when nothing stands between: "a//b" has three, the middle one
  // being a bare "5!".
  for (const Odd& c : std::vector<Odd>{
           {"\xff/\x80", false, "5ff!180!"},
           {"", false, "1!"},
           {"a/", true, "561!3!"},
           {"/b", false, "5!162!"},
           {"a//b", true, "561!5!362!"},
           {long_path, false, long_key},
       }) {
    // The buffer starts with a key longer than any wanted here, so leftover bytes from it would
    // show in the comparison.
    std::string buf = OrderKey(long_path + "/" + long_path, true);
    OrderKeyTo(c.path, c.directory, &buf);
    EXPECT_EQ(buf, c.want) << c.path.substr(0, 8);
  }
  // In path order: files of a directory, then its subdirectories, then their
  // contents; a name that is a prefix of another first.
  std::vector<std::pair<std::string, bool>> want = {
      {"b", false},   {"bc", false}, {"a", true},      {"ab", true},
      {"a/x", false}, {"a/b", true}, {"a/b/c", false}, {"ab/c", false},
  };
  // Sorting works on plain bytes. Kinds order as 1, 3, 5, which puts files before subdirectories
  // and both before deeper contents. The terminator "!" is below every hex digit, so "162!" (b)
  // sorts before "16263!" (bc), and everything inside "a" ("561!...") before the contents of "ab"
  // ("56162!...").
  std::vector<std::string> keys;
  for (auto& [p, d] : want) keys.push_back(OrderKey(p, d));
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
}

TEST_F(TreeFileTest, InitializeCreatesTheSchemaOnce) {
  // SetUp has initialized the file once already; this second run must succeed and leave the same
  // 15 buckets and version.
  ASSERT_TRUE(
      db_->Update([](bs::Tx& tx) { return InitializeCompact(tx); }).ok());
  ASSERT_TRUE(
      db_->View([](bs::Tx& tx) -> base::Error {
           auto names = tx.BucketNames();
           std::vector<std::string> want(kCoreBuckets.begin(),
                                         kCoreBuckets.end());
           for (auto n : {kPaths, kNames, kCapacityFormat, kPathRanks}) {
             want.emplace_back(n);
           }
           // The constants are in creation order, while the names read back are expected in byte
           // order.
           std::sort(want.begin(), want.end());
           EXPECT_EQ(names.value_or(std::vector<std::string>{}), want);
           EXPECT_EQ(StorageVersion(tx), 2);
           EXPECT_EQ(Dump(tx, kCapacityFormat),
                     (std::map<std::string, std::string>{{"version", "\x02"}}));
           return {};
         })
          .ok());
}

TEST_F(TreeFileTest, AncestorsComeFirstWithZeroRecords) {
  // Nothing is stored yet, so this single put also stores the root, "a" and "a/b", outermost
  // first: ids 1, 2 and 3, with 4 for the file itself.
  ASSERT_TRUE(Put(FileNode("a/b/c", 10)).ok());
  ASSERT_TRUE(db_->View([&](bs::Tx& tx) -> base::Error {
                   auto paths = Dump(tx, kPaths);
                   EXPECT_EQ(paths.size(), 4u);
                   EXPECT_EQ(paths[PK("")], Id(1) + std::string(101, '\0'));
                   EXPECT_EQ(paths[PK("a")], Id(2) + std::string(101, '\0'));
                   EXPECT_EQ(paths[PK("a/b")], Id(3) + std::string(101, '\0'));
                   EXPECT_EQ(paths[PK("a/b/c")].substr(0, 8), Id(4));
                   auto names = Dump(tx, kNames);
                   // A `names` row holds the parent's id followed by the base name. The root has
                   // an empty name and parent id 0, leaving eight zero bytes. The file that was
                   // put has no such row; its path is in its `nodes` value.
                   EXPECT_EQ(names[Id(1)], std::string(8, '\0'));
                   EXPECT_EQ(names[Id(2)], Id(1) + "a");
                   EXPECT_EQ(names[Id(3)], Id(2) + "b");
                   EXPECT_EQ(names.count(Id(4)), 0u);
                   auto nodes = Dump(tx, kNodes);
                   // Ancestors stored on the way get no `nodes` row, and below no `children` row
                   // either, until they are put themselves.
                   EXPECT_EQ(nodes.size(), 1u);
                   EXPECT_EQ(Dump(tx, kChildren),
                             (std::map<std::string, std::string>{
                                 {Id(3) + "c", Id(4)}}));
                   return {};
                 })
                  .ok());
  // Putting a known ancestor must keep the id it was given on the way: "a/b" stays 3 and the root
  // stays 1.
  ASSERT_TRUE(Put(DirNode("a/b")).ok());
  ASSERT_TRUE(Put(DirNode("")).ok());
  ASSERT_TRUE(db_->View([&](bs::Tx& tx) -> base::Error {
                   auto nodes = Dump(tx, kNodes);
                   EXPECT_EQ(nodes.count(Id(3)), 1u);
                   // The parent id starts right after the 101-byte record.
                   EXPECT_EQ(nodes[Id(3)].substr(101, 8), Id(2));
                   auto children = Dump(tx, kChildren);
                   EXPECT_EQ(children[Id(2) + "b"], Id(3));
                   // The root has no children, order or inode-paths entry.
                   EXPECT_EQ(children.size(), 2u);
                   // Taken to the end of the value: parent id 0 and an empty path leave exactly
                   // eight zero bytes.
                   EXPECT_EQ(nodes[Id(1)].substr(101), std::string(8, '\0'));
                   auto root = GetNodeCompact(tx, "");
                   EXPECT_TRUE(root.has_value() && root->directory);
                   return {};
                 })
                  .ok());
}

TEST_F(TreeFileTest, HardLinkEntriesFollowTheStoredValues) {
  // Link count 2 and inode 77. The three puts change one fact at a time, so that each stale row
  // has to be found from the values stored before.
  ASSERT_TRUE(Put(FileNode("f", 10, 2, 77)).ok());
  // Looks up the rows of "f" after a put. An `inode-paths` key is device, inode and node id;
  // requiring exactly one row as well as the right key proves that a row under a former inode was
  // removed.
  auto check = [&](bool order, uint64_t inode) {
    ASSERT_TRUE(db_->View([&](bs::Tx& tx) -> base::Error {
                     auto o = Dump(tx, kOrder);
                     EXPECT_EQ(o.count(OrderKey("f", false)), order ? 1u : 0u);
                     auto ip = Dump(tx, kInodePaths);
                     EXPECT_EQ(ip.size(), 1u);
                     std::string id = CompactRef(tx, "f").value_or("");
                     EXPECT_EQ(ip.count(InodeKey(1, inode) + id), 1u);
                     return {};
                   })
                    .ok());
  };
  check(true, 77);
  ASSERT_TRUE(Put(FileNode("f", 10, 1, 77)).ok());
  // Dropping to a single link removes the `order` row but leaves the `inode-paths` row where it
  // was.
  check(false, 77);
  ASSERT_TRUE(Put(FileNode("f", 10, 1, 78)).ok());
  check(false, 78);
}

// Every bucket of a tree file, key by key.
std::map<std::string, std::map<std::string, std::string>> DumpFile(bs::DB& db) {
  std::map<std::string, std::map<std::string, std::string>> out;
  EXPECT_TRUE(db.View([&](bs::Tx& tx) -> base::Error {
                  auto names = tx.BucketNames();
                  if (!names) return names.error();
                  // An empty bucket still becomes a key of the outer map, so comparing two dumps
                  // also catches a bucket that exists in one file alone.
                  for (const auto& n : *names) out[n] = Dump(tx, n);
                  return {};
                }).ok());
  return out;
}

// Compares three ways of storing the same nodes: one PutNodeCompact per transaction as the
// reference, one putter without a frontier, and putters sharing a frontier across small
// transactions. All must leave the same buckets and hand out the same ids, whether or not the
// frontier breaks on the way.
TEST(NodePutterTest, LeavesWhatPutNodeCompactLeaves) {
  // The second report of "d" carries other numbers than the first, so it must replace the stored
  // record and not merely be accepted.
  Node finished_d = DirNode("d");
  finished_d.files = 3;
  finished_d.attributed_bytes = 3 * 4096;
  // The name starts with byte ff, which is greatest when bytes compare unsigned. With signed
  // characters it would sort before "s" and break the frontier in the case that puts it after
  // "d/s".
  Node odd(FileNode("d/\xff\x01name", 5, 3, 9));
  Node f_dir = DirNode("f");
  Node e_file = FileNode("e", 3, 2, 2);
  struct Case {
    const char* name;
    std::vector<Node> nodes;
    // Where the putter with a frontier leaves it: the index of the node,
    // or -1 for none.
    int broken_at;
  };
  // Indexes count from 0. In "subdirectories named before the files", "zz" at 5 passes because it
  // follows "z", the greatest name so far; "b" at 6 follows neither "zz" nor the last subdirectory
  // "n", so the frontier breaks there. A second report takes a directory off the waiting list,
  // which is why a third one, or a new entry below a finished root, breaks it. Sequences that do
  // not begin with the root break at 0.
  std::vector<Case> cases = {
      {"depth first, directories put again when finished",
       {DirNode(""), DirNode("d"), FileNode("d/a", 1, 1, 1),
        FileNode("d/b", 1, 2, 2), odd, DirNode("d/s"),
        FileNode("d/s/x", 9, 2, 2), DirNode("d/s"), finished_d, DirNode("")},
       -1},
      // A walk's order: a directory's files by name, then its
      // subdirectories by name.
      {"subdirectories named before the files",
       {DirNode(""), FileNode("m", 1), FileNode("z", 1), DirNode("a"),
        DirNode("n"), FileNode("zz", 1), DirNode("b"), DirNode("a/x"),
        DirNode("a"), DirNode("")},
       6},
      {"a subdirectory named like a file put before it",
       {DirNode(""), FileNode("a", 1), FileNode("c", 1), DirNode("b"),
        DirNode("c")},
       4},
      {"subdirectories out of order after the files",
       {DirNode(""), FileNode("z", 1), DirNode("b"), DirNode("a")},
       3},
      {"a file out of order after the subdirectories",
       {DirNode(""), FileNode("m", 1), DirNode("a"), FileNode("b", 1)},
       3},
      {"runs of entries, directories put again when finished",
       {DirNode(""), DirNode("d"), FileNode("e", 1, 1, 3), DirNode("f"),
        FileNode("d/a", 1, 1, 1), FileNode("d/b", 1, 2, 2), DirNode("d/s"), odd,
        FileNode("d/s/x", 9, 2, 2), DirNode("d/s"), finished_d, DirNode("f/g"),
        DirNode("f/g"), DirNode("f"), DirNode("")},
       -1},
      {"the entries of two directories interleaved",
       {DirNode(""), DirNode("d"), DirNode("e"), FileNode("d/a", 1, 1, 1),
        FileNode("e/b", 1), FileNode("d/c", 1, 1, 4)},
       -1},
      {"a name out of order after another directory's entries",
       {DirNode(""), DirNode("d"), DirNode("e"), FileNode("d/b", 1, 1, 1),
        FileNode("e/x", 1), FileNode("d/a", 1, 1, 4)},
       5},
      {"a name out of order in a run",
       {DirNode(""), FileNode("b", 1), FileNode("a", 1)},
       2},
      {"an entry below a file", {DirNode(""), e_file, FileNode("e/x", 1)}, 2},
      {"a path put again as a file",
       {DirNode(""), DirNode("d"), FileNode("d/x", 1), FileNode("d", 1)},
       3},
      {"a directory put a third time",
       {DirNode(""), DirNode("d"), DirNode("d"), DirNode("d")},
       3},
      {"ancestors stored on the way, put later",
       {FileNode("a/b/c", 1, 2, 4), DirNode("a/b"), DirNode(""),
        FileNode("a/b/c", 1, 2, 4), DirNode("a")},
       0},
      {"kind, inode and link count change",
       {DirNode(""), FileNode("f", 1, 2, 5), FileNode("f", 1, 1, 6),
        FileNode("f", 1, 3, 6), f_dir, FileNode("f", 2, 2, 7), f_dir},
       2},
      {"the root alone, twice", {DirNode(""), DirNode("")}, -1},
      {"the root, then nothing new below it",
       {DirNode(""), DirNode(""), DirNode("x")},
       2},
      {"a file first put as an ancestor",
       {FileNode("g/h", 1), FileNode("g", 4, 2, 8)},
       0},
  };
  TempDir dir;
  // Runs on across the cases, which share one directory, so that no file name is used twice.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // In order: the reference, the putter without a frontier, the putters with one. All start
    // freshly initialized, without which their ids could not agree.
    std::unique_ptr<bs::DB> files[3];
    for (auto& f : files) {
      auto db = OpenTreeFile(dir.Join("t" + std::to_string(n++)), false);
      ASSERT_TRUE(db.has_value()) << db.error().Message();
      f = std::move(*db);
      ASSERT_TRUE(
          f->Update([](bs::Tx& tx) { return InitializeCompact(tx); }).ok());
    }
    // One node per transaction the old way; one transaction through a
    // putter, with `nodes` staged so that a read of it fails.
    for (const Node& node : c.nodes) {
      ASSERT_TRUE(
          files[0]
              ->Update([&](bs::Tx& tx) { return PutNodeCompact(tx, node); })
              .ok());
    }
    auto staged = files[1]->Stage({kNodes});
    ASSERT_TRUE(staged.has_value() && staged->size() == 1u);
    std::vector<std::string> ids;
    ASSERT_TRUE(files[1]
                    ->Update([&](bs::Tx& tx) -> base::Error {
                      NodePutter putter(tx);
                      for (const Node& node : c.nodes) {
                        if (base::Error err = putter.Put(node)) return err;
                        // The view points into the putter's own buffer, which the next Put
                        // rewrites, so the id is copied at once.
                        ids.emplace_back(putter.id());
                      }
                      return {};
                    })
                    .ok());
    // Staging has to end before the dump, which reads `nodes` too.
    ASSERT_TRUE(files[1]->Unstage().ok());
    EXPECT_EQ(DumpFile(*files[1]), DumpFile(*files[0]));
    // Two nodes per transaction through putters sharing a frontier, with
    // `paths` staged as well, as a build's recorder writes its batches:
    // once the frontier breaks, the transaction is rolled back, the staging
    // of `paths` ended and the rest put without it (`nodes` stays staged).
    staged = files[2]->Stage({kNodes, kPaths});
    ASSERT_TRUE(staged.has_value() && staged->size() == 2u);
    // Lives outside the transactions because it carries the knowledge of stored directories from
    // one putter to the next. It describes this one file and must not be shared with another.
    PathFrontier frontier;
    int broken_at = -1;
    std::vector<std::string> frontier_ids;
    for (size_t i = 0; i < c.nodes.size(); i += 2) {
      size_t end = std::min(c.nodes.size(), i + 2);
      // Puts the nodes from `i` up to `end` in one transaction. It can run twice for the same
      // range, so what it records outside the transaction must tolerate a repeat.
      auto put = [&](bool with_frontier) {
        return files[2]->Update([&](bs::Tx& tx) -> base::Error {
          NodePutter putter(tx, with_frontier ? &frontier : nullptr);
          for (size_t j = i; j < end; ++j) {
            base::Error err = putter.Put(c.nodes[j]);
            // Notes just the first break: `broken` stays set afterwards, and a later failure must
            // not overwrite the index.
            if (err && frontier.broken && broken_at < 0) {
              broken_at = static_cast<int>(j);
            }
            if (err) return err;
            // Storing by index lets a repeated batch overwrite the ids of the attempt that was
            // rolled back. With a break at 3, the batch of 2 and 3 is undone, and both are put and
            // recorded again.
            frontier_ids.resize(j + 1);
            frontier_ids[j] = putter.id();
          }
          return {};
        });
      };
      // Once broken, the frontier is left out for all remaining batches.
      base::Error err = put(!frontier.broken);
      if (err && base::Is(err, kErrFrontierBroken)) {
        // Must come between the failed attempt and the retry: without a frontier the putter reads
        // `paths`, which it cannot do while that bucket is staged.
        ASSERT_TRUE(files[2]->Unstage(kPaths).ok());
        err = put(false);
      }
      ASSERT_TRUE(err.ok()) << err.Message();
    }
    EXPECT_EQ(broken_at, c.broken_at);
    ASSERT_TRUE(files[2]->Unstage().ok());
    EXPECT_EQ(DumpFile(*files[2]), DumpFile(*files[0]));
    // Equal ids also mean that the rolled-back attempt used up no number of the sequence.
    EXPECT_EQ(frontier_ids, ids);
    ASSERT_TRUE(
        files[0]
            ->View([&](bs::Tx& tx) -> base::Error {
              // A path put several times must have been given the same id each time, the one the
              // reference file holds. The fallback "missing" has seven bytes and so cannot equal
              // an 8-byte id.
              for (size_t i = 0; i < ids.size(); ++i) {
                EXPECT_EQ(ids[i],
                          CompactRef(tx, c.nodes[i].path).value_or("missing"));
              }
              return {};
            })
            .ok());
  }
}

// Ids here are 1 for the root, 2 for "d" and 3 for "d/f". Deleting "d" leaves its child in place,
// with the child's row still filed under parent id 2.
TEST_F(TreeFileTest, DeleteRemovesExactlyTheNodesEntries) {
  ASSERT_TRUE(Put(DirNode("")).ok());
  ASSERT_TRUE(Put(DirNode("d")).ok());
  ASSERT_TRUE(Put(FileNode("d/f", 1, 2, 5)).ok());
  Node d = DirNode("d");
  ASSERT_TRUE(db_->Update([&](bs::Tx& tx) -> base::Error {
                   return DeleteNodeCompact(tx, d);
                 })
                  .ok());
  ASSERT_TRUE(db_->View([&](bs::Tx& tx) -> base::Error {
                   auto paths = Dump(tx, kPaths);
                   EXPECT_EQ(paths.count(PK("d")), 0u);
                   EXPECT_EQ(paths.count(PK("d/f")), 1u);
                   EXPECT_EQ(Dump(tx, kNames).count(Id(2)), 0u);
                   EXPECT_EQ(Dump(tx, kNodes).count(Id(2)), 0u);
                   auto children = Dump(tx, kChildren);
                   EXPECT_EQ(children.count(Id(1) + "d"), 0u);
                   EXPECT_EQ(children.count(Id(2) + "f"), 1u);
                   // The one row left in each of these two buckets belongs to "d/f"; the root has
                   // none.
                   EXPECT_EQ(Dump(tx, kOrder).size(), 1u);
                   EXPECT_EQ(Dump(tx, kInodePaths).size(), 1u);
                   EXPECT_TRUE(base::Is(GetNodeCompact(tx, "d").error(),
                                        kErrEntryNotFound));
                   return {};
                 })
                  .ok());
  // A path stored again gets a new id.
  ASSERT_TRUE(Put(DirNode("d")).ok());
  ASSERT_TRUE(db_->View([&](bs::Tx& tx) -> base::Error {
                   // Ids 1 to 3 have been drawn, so the path gets 4; the freed 2 is not handed out
                   // again.
                   EXPECT_EQ(CompactRef(tx, "d").value_or(""), Id(4));
                   return {};
                 })
                  .ok());
}

TEST_F(TreeFileTest, LookupErrors) {
  ASSERT_TRUE(Put(DirNode("")).ok());
  ASSERT_TRUE(db_->View([&](bs::Tx& tx) -> base::Error {
                   // The line break in the path shows that the message quotes the name with
                   // escapes and stays on one line.
                   auto missing = GetNodeCompact(tx, "no\nne");
                   EXPECT_EQ(missing.error().Message(),
                             "capacity snapshot entry not found: entry "
                             "\"no\\nne\"");
                   EXPECT_TRUE(base::Is(missing.error(), kErrEntryNotFound));
                   // Seven bytes cannot be a node id. The next check uses a well-formed id that no
                   // node has: that is corruption too, unlike a path that is not stored, which is
                   // an ordinary "not found".
                   EXPECT_TRUE(base::Is(
                       GetReferencedNode(tx, "1234567").error(), kErrCorrupt));
                   EXPECT_TRUE(base::Is(GetReferencedNode(tx, Id(99)).error(),
                                        kErrCorrupt));
                   return {};
                 })
                  .ok());
}

// One way to spoil a good file: `apply` runs in the transaction that has just stored the root, and
// `want` is the error validation must then give, empty for a file that should pass.
struct Damage {
  std::string name;
  std::function<base::Error(bs::Tx&)> apply;
  base::Error want;
};

TEST(ValidateDBTest, Table) {
  std::vector<Damage> cases = {
      {"intact", [](bs::Tx&) { return base::Error(); }, base::Error()},
      {"no format bucket",
       [](bs::Tx& tx) { return tx.DeleteBucket(kCapacityFormat); },
       kErrRebuildRequired},
      {"version 1",
       [](bs::Tx& tx) {
         return tx.GetBucket(kCapacityFormat)->Put("version", "\x01");
       },
       kErrCorrupt},
      {"version two bytes",
       [](bs::Tx& tx) {
         // The first byte is right, so this fails unless the length of the value is checked as
         // well.
         return tx.GetBucket(kCapacityFormat)->Put("version", "\x02\x02");
       },
       kErrCorrupt},
      {"core bucket missing",
       [](bs::Tx& tx) { return tx.DeleteBucket(kChildTime); }, kErrCorrupt},
      {"root a file",
       [](bs::Tx& tx) {
         Node r = FileNode("", 0);
         // The kind differs from the stored one, which PutMetadata's contract rules out. The
         // update is still expected to succeed, leaving it to validation to report the root.
         return PutMetadata(tx, r);
       },
       kErrCorrupt},
      {"root copies differ",
       [](bs::Tx& tx) {
         Node r = DirNode("");
         r.files = 1;
         // Rewrites the root's record in `paths` alone, with `files` at 1, while the copy in
         // `nodes` still says otherwise.
         std::string v = Id(1) + EncodeNode(r);
         return tx.GetBucket(kPaths)->Put(PK(""), v);
       },
       kErrCorrupt},
      {"root parent not 0",
       [](bs::Tx& tx) {
         // Keeps the record and path intact and changes just the parent id, which must be 0 for
         // the root.
         return tx.GetBucket(kNodes)->Put(
             Id(1), EncodeCompactNode(Id(5), DirNode("")));
       },
       kErrCorrupt},
      {"root missing",
       [](bs::Tx& tx) { return tx.GetBucket(kPaths)->Delete(PK("")); },
       kErrEntryNotFound},
  };
  for (const Damage& c : cases) {
    TempDir dir;
    auto db = OpenTreeFile(dir.Join("tree.db"), false);
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE((*db)
                    ->Update([&](bs::Tx& tx) -> base::Error {
                      if (auto e = InitializeCompact(tx)) return e;
                      if (auto e = PutNodeCompact(tx, DirNode(""))) return e;
                      return c.apply(tx);
                    })
                    .ok())
        << c.name;
    // Runs after the update has committed, since validation opens a read transaction of its own.
    base::Error err = ValidateDB(**db);
    if (!c.want) {
      EXPECT_TRUE(err.ok()) << c.name << ": " << err.Message();
    } else {
      EXPECT_TRUE(base::Is(err, c.want)) << c.name << ": " << err.Message();
    }
  }
  base::Error advice = FormatError(kErrRebuildRequired, "home");
  EXPECT_EQ(advice.Message(),
            "capacity snapshot format requires a full rebuild; run vevezuza "
            "space snapshot refresh --snapshot home without --dir");
  // The wrapped error must still match the sentinel, so callers can test for it despite the added
  // advice.
  EXPECT_TRUE(base::Is(advice, kErrRebuildRequired));
  EXPECT_EQ(FormatError(kErrCorrupt, "home"), kErrCorrupt);
}

}  // namespace
}  // namespace zodoriduvi::spacesnapshot
