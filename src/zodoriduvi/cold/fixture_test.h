// Test-only writer of first-format cold snapshots. Nothing in the system
// writes these files any more; tests make them from a list of items with
// the byte layouts the reader expects, and damage them by hand.
#ifndef TESSARINE_ZODORIDUVI_COLD_FIXTURE_TEST_H_
#define TESSARINE_ZODORIDUVI_COLD_FIXTURE_TEST_H_

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "base/files.h"
#include "zodoriduvi/cold/records.h"
#include "zodoriduvi/cold/sname.h"

namespace zodoriduvi::cold::testing {

// One entry of the snapshot. The trailing slash of path alone marks a directory: it decides the
// default mode, whether others can name it as parent, and which size table it enters.
struct FixtureItem {
  std::string path;  // result path; a directory's ends with "/"
  uint64_t size = 0;
  uint64_t mod_time = 0;
  bool deleted = false;
  uint32_t mode = 0;  // 0: 0644, or 0x800001ed for a directory
};

struct FixtureOptions {
  bool sname_header = true;  // false: a header-less sname.bin
  // Must be above zero, because the block loop advances by it.
  uint64_t block_records = 4;
  bool bloom = true;
  bool top_files = true;
  bool dir_sizes = true;
  // Order of the stem records inside each bucket (item indexes); item order
  // when unset.
  std::function<bool(uint64_t, uint64_t)> record_less;
};

inline void PutLe(std::string& out, uint64_t v, int bytes) {
  // Bytes past the eighth are written as zero, since shifting a 64-bit value by 64 or more is
  // undefined. Higher bits that do not fit are dropped: 0x1234 in 2 bytes gives 34 12.
  for (int i = 0; i < bytes; ++i) {
    out.push_back(i < 8 ? static_cast<char>(v >> (8 * i)) : '\0');
  }
}

// The 24-byte header: magic with zero fill, version 2, count, record size.
inline std::string FixtureHeader(std::string_view magic, uint64_t count,
                                 uint32_t record_size, uint32_t version = 2) {
  std::string h(magic);
  h.resize(8, '\0');
  PutLe(h, version, 4);
  PutLe(h, count, 8);
  PutLe(h, record_size, 4);
  return h;
}

// One 2048-bit filter with every trigram of the given stems.
inline std::string FixtureBloom(const std::vector<std::string>& stems) {
  std::string f(kBloomBytes, '\0');
  for (const std::string& stem : stems) {
    for (const std::string& t : SNameTrigrams(stem)) {
      for (uint32_t bit : TrigramBits(t)) {
        // Bit 10 lands in byte 1 as bit 2. OR-ing lets stems share bits, so repeated trigrams
        // change nothing.
        f[bit / 8] = static_cast<char>(f[bit / 8] | (1 << (bit % 8)));
      }
    }
  }
  return f;
}

// The files of a snapshot holding `items` (sorted here into path order).
inline std::map<std::string, std::string> FixtureFiles(
    std::vector<FixtureItem> items, const FixtureOptions& opt = {}) {
  // Item indexes everywhere below are positions in this sorted list. The name pass also needs each
  // directory ahead of its children, because it looks parents up among the records already
  // written.
  std::stable_sort(items.begin(), items.end(),
                   [](const FixtureItem& a, const FixtureItem& b) {
                     return PathCompare(a.path, b.path) < 0;
                   });
  std::map<std::string, std::string> files;
  const size_t n = items.size();
  auto is_dir = [&](size_t i) { return items[i].path.ends_with('/'); };
  auto mode = [&](size_t i) {
    if (items[i].mode != 0) return items[i].mode;
    return is_dir(i) ? 0x800001edu : 0644u;
  };

  // name.bin: each record names its parent directory's record.
  std::string names = FixtureHeader("FSNAM2", n, 0);
  std::map<std::string, uint64_t> dir_offsets;
  std::vector<uint64_t> name_pos(n);
  for (size_t i = 0; i < n; ++i) {
    std::string p = items[i].path;
    // Dropping a directory's own slash makes rfind find the one before its name: "/docs/sub/"
    // gives parent "/docs/" and name "sub/". Without any slash, npos + 1 wraps to 0 and the whole
    // path becomes the name.
    std::string trimmed = p.substr(0, p.size() - (is_dir(i) ? 1 : 0));
    const size_t slash = trimmed.rfind('/');
    const std::string parent = trimmed.substr(0, slash + 1);
    const std::string name = p.substr(slash + 1);
    // Stays 0 when the parent is not listed. Otherwise it is the parent's offset plus 1: a
    // directory at offset 24, right after the header, is stored as 25.
    uint64_t parent_value = 0;
    if (auto it = dir_offsets.find(parent); it != dir_offsets.end()) {
      parent_value = it->second + 1;
    }
    // Taken before the record is appended, and counted from the start of the file with its header.
    name_pos[i] = names.size();
    if (is_dir(i)) dir_offsets[p] = names.size();
    base::AppendUvarint(names, parent_value);
    base::AppendUvarint(names, i);
    names += name;
    names.push_back('\0');
  }
  files["name.bin"] = names;

  std::string item_bin = FixtureHeader("FSITM2", n, 32);
  for (size_t i = 0; i < n; ++i) {
    PutLe(item_bin, name_pos[i], 8);
    PutLe(item_bin, items[i].size, 8);
    PutLe(item_bin, items[i].mod_time, 8);
    PutLe(item_bin, mode(i), 4);
    PutLe(item_bin, items[i].deleted ? 1 : 0, 4);
  }
  files["item.bin"] = item_bin;

  // Stem records by bucket.
  std::vector<std::string> stems(n), exts(n);
  std::vector<std::string> ext_table;
  std::vector<uint32_t> ext_ids(n);
  for (size_t i = 0; i < n; ++i) {
    std::tie(stems[i], exts[i]) = SNamePartsForPath(items[i].path);
    auto it = std::find(ext_table.begin(), ext_table.end(), exts[i]);
    // Ids follow first appearance. For a new extension the iterator is at the end, so the id
    // equals the slot that push_back fills next; it has to be computed before push_back
    // invalidates the iterator.
    ext_ids[i] = static_cast<uint32_t>(it - ext_table.begin());
    if (it == ext_table.end()) ext_table.push_back(exts[i]);
  }
  std::vector<uint64_t> order;  // item index per stem record
  std::string text;
  std::string buckets = FixtureHeader("FSBKT2", 8, 32);
  for (uint32_t b = 0; b < 8; ++b) {
    std::vector<uint64_t> in;
    for (size_t i = 0; i < n; ++i) {
      if (SNameBucket(stems[i]) == b) in.push_back(i);
    }
    if (opt.record_less) {
      // The predicate receives item indexes after the path sort, not positions in the caller's
      // list.
      std::stable_sort(in.begin(), in.end(), opt.record_less);
    }
    // Offsets are relative to the stem text, so they are the same with or without the sname.bin
    // header. An empty bucket still gets its entry, with equal start and end and a count of 0.
    PutLe(buckets, text.size(), 8);
    const uint64_t first = order.size();
    for (uint64_t i : in) {
      text += stems[i];
      text.push_back('\0');
      order.push_back(i);
    }
    PutLe(buckets, text.size(), 8);
    PutLe(buckets, first, 8);
    PutLe(buckets, in.size(), 8);
  }
  files["sname.bucket.bin"] = buckets;
  files["sname.bin"] =
      opt.sname_header ? FixtureHeader("FSSNM2", order.size(), 0) + text : text;

  std::string sitem = FixtureHeader("FSIM2", order.size(), 12);
  // The extension table sits between the header and the 12-byte records; each extension has a
  // 2-byte length and no terminator.
  PutLe(sitem, ext_table.size(), 4);
  PutLe(sitem, order.size(), 4);
  for (const std::string& e : ext_table) {
    PutLe(sitem, e.size(), 2);
    sitem += e;
  }
  for (uint64_t i : order) {
    PutLe(sitem, i, 8);
    PutLe(sitem, ext_ids[i], 4);
  }
  files["sname.item.bin"] = sitem;

  // Blocks of block_records records each, with their filters.
  std::string blocks_body, bloom_body;
  uint64_t block_count = 0;
  std::vector<uint64_t> record_offset;
  {
    uint64_t off = 0;
    for (uint64_t i : order) {
      record_offset.push_back(off);
      off += stems[i].size() + 1;
    }
    // The extra entry holds the end of the text, so record_offset[end] exists for the last block
    // too.
    record_offset.push_back(off);
  }
  // Blocks follow record order and may span buckets. Ten records at 4 per block give blocks of 4,
  // 4 and 2.
  for (uint64_t r = 0; r < order.size(); r += opt.block_records) {
    const uint64_t end =
        std::min<uint64_t>(order.size(), r + opt.block_records);
    uint64_t mask = 0, summary = 0;
    std::vector<std::string> block_stems;
    for (uint64_t k = r; k < end; ++k) {
      const uint32_t e = ext_ids[order[k]];
      if (e < 64) {
        mask |= uint64_t{1} << e;
      } else {
        // Ids from 64 up have no mask bit of their own. Bit 0 says that the block has such an id,
        // and bits 1 to 63 are shared: 64 and 127 both set bit 2.
        summary |= 1u | (uint64_t{1} << (e % 63 + 1));
      }
      block_stems.push_back(stems[order[k]]);
    }
    PutLe(blocks_body, record_offset[r], 8);
    PutLe(blocks_body, record_offset[end], 8);
    PutLe(blocks_body, r, 8);
    PutLe(blocks_body, end - r, 8);
    PutLe(blocks_body, mask, 8);
    PutLe(blocks_body, summary, 8);
    bloom_body += FixtureBloom(block_stems);
    ++block_count;
  }
  files["sname.block.bin"] =
      FixtureHeader("FSBLK2", block_count, 48) + blocks_body;
  if (opt.bloom) {
    std::string bloom = FixtureHeader("FSBLM2", block_count, 256);
    // These four numbers stand between the header and the filters, which follow in block order.
    PutLe(bloom, kBloomBlockSize, 4);
    PutLe(bloom, kBloomBytes, 4);
    PutLe(bloom, kBloomHashCount, 4);
    PutLe(bloom, block_count, 4);
    files["sname.bloom.bin"] = bloom + bloom_body;
  }

  // time.bin: one "modtime" category, newest first.
  std::vector<uint64_t> by_time(n);
  for (size_t i = 0; i < n; ++i) by_time[i] = i;
  // The sort is stable, so items with equal times stay in path order.
  std::stable_sort(by_time.begin(), by_time.end(), [&](uint64_t a, uint64_t b) {
    return items[a].mod_time > items[b].mod_time;
  });
  std::string time = FixtureHeader("FSTIM2", n, 16);
  PutLe(time, 1, 4);
  // The length of "modtime", written below; the two must change together.
  PutLe(time, 7, 2);
  PutLe(time, 0, 8);
  PutLe(time, n, 8);
  time += "modtime";
  for (uint64_t i : by_time) {
    PutLe(time, items[i].mod_time, 8);
    PutLe(time, i, 8);
  }
  files["time.bin"] = time;

  if (opt.top_files) {
    std::vector<uint64_t> top;
    for (size_t i = 0; i < n; ++i) {
      // Deleted files are kept here, as only directories are left out.
      if (!is_dir(i)) top.push_back(i);
    }
    std::stable_sort(top.begin(), top.end(), [&](uint64_t a, uint64_t b) {
      return items[a].size > items[b].size;
    });
    std::string f = FixtureHeader("FSTOP2", top.size(), 16);
    for (uint64_t i : top) {
      PutLe(f, items[i].size, 8);
      PutLe(f, i, 4);
      // Fills the record up to the 16 bytes that the header declares.
      PutLe(f, 0, 4);
    }
    files["space.topfile.bin"] = f;
  }
  if (opt.dir_sizes) {
    std::string body;
    uint64_t count = 0;
    for (size_t d = 0; d < n; ++d) {
      if (!is_dir(d)) continue;
      uint64_t total = 0;
      for (size_t i = 0; i < n; ++i) {
        // The prefix covers files at any depth, and its closing slash keeps "/docs/" from matching
        // "/docs2/x". In SampleItems "/docs/" totals 300 + 20 + 900 + 50 = 1270, which includes
        // the 50 of "/docs/sub/".
        if (!is_dir(i) && items[i].path.starts_with(items[d].path)) {
          total += items[i].size;
        }
      }
      PutLe(body, d, 4);
      PutLe(body, 0, 4);
      PutLe(body, total, 8);
      ++count;
    }
    files["space.dirsize.bin"] = FixtureHeader("FSDIR2", count, 16) + body;
  }
  return files;
}

// Takes the map separately so that a test can alter or remove entries of FixtureFiles before
// writing. Stops at the first error and leaves the files already written in place.
inline base::Error WriteFixtureFiles(
    const std::string& dir, const std::map<std::string, std::string>& files) {
  if (base::Error e = base::MkdirAll(dir)) return e;
  for (const auto& [name, data] : files) {
    if (base::Error e = base::WriteFile(dir + "/" + name, data)) return e;
  }
  return {};
}

inline base::Error WriteFixture(const std::string& dir,
                                std::vector<FixtureItem> items,
                                const FixtureOptions& opt = {}) {
  return WriteFixtureFiles(dir, FixtureFiles(std::move(items), opt));
}

// A small library: directories /docs/ and /docs/sub/ and /media/, files of
// several extensions, one newer than the other.
inline std::vector<FixtureItem> SampleItems() {
  // The numbers are size, then modification time. An item's index comes from the path sort in
  // FixtureFiles, not from its place here.
  return {
      {"/docs/", 0, 100},          {"/docs/Report.txt", 300, 500},
      {"/docs/notes.md", 20, 400}, {"/docs/backup.tar.gz", 900, 300},
      {"/docs/sub/", 0, 100},      {"/docs/sub/deep.txt", 50, 600},
      {"/media/", 0, 100},         {"/media/a.jpg", 700, 200},
      {"/media/b.JPG", 10, 250},   {"/readme", 5, 50},
  };
}

}  // namespace zodoriduvi::cold::testing

#endif  // TESSARINE_ZODORIDUVI_COLD_FIXTURE_TEST_H_
