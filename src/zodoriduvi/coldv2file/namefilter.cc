/*
 * Builds, publishes and reads a filter that tells a name scan which groups of stem records cannot
 * hold a token. Building walks the stem records in order, sets bits for each group's names in a
 * temporary file, renames it into place and then records it in the manifest. Opening checks the
 * manifest entry's stamps, the header and the file length before any group is used. During a scan,
 * a window loads runs of groups and tests the token's bits; whatever it cannot read or verify
 * counts as a possible match, so damage costs speed and not results.
 */
#include "zodoriduvi/coldv2file/namefilter.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fileinfo.h"
#include "base/files.h"
#include "base/oserror.h"
#include "base/paths.h"
#include "zodoriduvi/coldv2file/itemrange.h"
#include "zodoriduvi/coldv2file/snapshot.h"

namespace zodoriduvi::coldv2file {

namespace {

// The files whose contents the filter is derived from. Their order goes into NameBaseDigest, so
// reordering them changes the digest and existing filters stop matching.
const char* const kBaseFiles[] = {kSNameFile, kSNameItemFile, kExtDictFile};

}  // namespace

// Lays out the header: magic at 0, count at 8, parameter at 16, the raw digest at 24, the
// normalization stamp at 56, and at 60 a CRC of the 60 bytes before it. A digest that is not hex
// leaves its 32 bytes zero.
std::string AcceleratorHeader(uint64_t count, uint64_t parameter,
                              std::string_view digest, std::string_view magic) {
  std::string h(kAcceleratorHeaderSize, '\0');
  std::memcpy(h.data(), magic.data(), std::min<size_t>(magic.size(), 8));
  PutU64(h.data() + 8, count);
  PutU64(h.data() + 16, parameter);
  if (auto raw = base::HexDecode(digest)) {
    std::memcpy(h.data() + 24, raw->data(), std::min<size_t>(raw->size(), 32));
  }
  PutU32(h.data() + 56, NormalizationStamp());
  PutU32(h.data() + 60, base::Crc32(std::string_view(h.data(), 60)));
  return h;
}

// Returns the stored parameter once everything else agrees with what the caller expects; judging
// the parameter is left to the caller. `magic` must be exactly 8 bytes here, since it is compared
// with the whole field.
base::Result<uint64_t> ReadAcceleratorHeader(const InputFile& file,
                                             uint64_t count,
                                             std::string_view digest,
                                             std::string_view magic) {
  char h[kAcceleratorHeaderSize];
  if (base::Error e = file.ReadAt(h, sizeof h, 0)) return base::Fail(e);
  // Tested ahead of the checksum so that a changed normalization gets its own message. Bits set
  // under other normalization rules could rule out names that do match.
  if (GetU32(h + 56) != NormalizationStamp()) {
    return base::Fail(
        UnavailableError("coldv2file: accelerator normalization mismatch"));
  }
  if (std::string_view(h, 8) != magic || GetU64(h + 8) != count ||
      base::HexEncode(std::string_view(h + 24, 32)) != digest ||
      GetU32(h + 60) != base::Crc32(std::string_view(h, 60))) {
    return base::Fail(
        UnavailableError("coldv2file: incompatible name accelerator"));
  }
  return GetU64(h + 16);
}

// Hashes name, size and contents of each base file in turn. With the size ahead of the contents,
// bytes cannot move from one file to the next and still give the same digest.
base::Result<std::string> NameBaseDigest(const std::string& dir) {
  base::Sha256Hasher hash;
  std::string buf(1 << 16, '\0');
  for (const char* name : kBaseFiles) {
    auto f = InputFile::Open(base::PathAppend(dir, name));
    if (!f) return base::Fail(f.error());
    auto size = (*f)->Size();
    if (!size) {
      base::IgnoreError((*f)->Close());
      return base::Fail(size.error());
    }
    char n[8];
    PutU64(n, *size);
    hash.Update(std::string_view(name));
    hash.Update(std::string_view(n, 8));
    uint64_t off = 0;
    while (off < *size) {
      const size_t want = std::min<uint64_t>(buf.size(), *size - off);
      if (base::Error e = (*f)->ReadAt(buf.data(), want, off)) {
        base::IgnoreError((*f)->Close());
        return base::Fail(e);
      }
      hash.Update(std::string_view(buf.data(), want));
      off += want;
    }
    if (base::Error e = (*f)->Close()) return base::Fail(e);
  }
  const base::Sha256Digest d = hash.Finish();
  return base::HexEncode(std::span<const uint8_t>(d));
}

base::Result<std::map<std::string, NameBaseStamp>> NameBaseStamps(
    const std::string& dir) {
  std::map<std::string, NameBaseStamp> out;
  for (const char* name : kBaseFiles) {
    auto st = base::Stat(base::PathAppend(dir, name));
    if (!st) return base::Fail(st.error());
    out[name] = NameBaseStamp{
        st->size, int64_t{st->mtime.tv_sec} * 1000000000 + st->mtime.tv_nsec};
  }
  return out;
}

// Compares stamps alone and reads no contents, which keeps opening a filter fast. A base file
// rewritten with the same bytes but a new time is therefore refused too.
base::Error ValidateNameBase(const std::string& dir,
                             const AcceleratorManifest& entry) {
  auto stamps = NameBaseStamps(dir);
  if (!stamps) return stamps.error();
  if (entry.base_files.size() != stamps->size()) {
    return UnavailableError("coldv2file: accelerator base metadata missing");
  }
  for (const auto& [name, stamp] : *stamps) {
    auto it = entry.base_files.find(name);
    const NameBaseStamp recorded =
        it == entry.base_files.end() ? NameBaseStamp{} : it->second;
    if (recorded != stamp) {
      return UnavailableError(
          fmt::format("coldv2file: accelerator base changed: {}", name));
    }
  }
  return {};
}

// The CRC of the group's number seeds the CRC of its bytes, so an intact group found at the wrong
// position fails as well.
uint32_t FilterChecksum(std::string_view bytes, uint64_t number) {
  char n[8];
  PutU64(n, number);
  return base::Crc32(bytes, base::Crc32(std::string_view(n, 8)));
}

// ---- build ----

base::Result<std::unique_ptr<NameFilterWriter>> NameFilterWriter::Create(
    const std::string& dir, base::Env* env) {
  // Created in the target directory, so the rename in Finish stays within one file system.
  auto tmp = base::CreateTempFile(*env, dir, ".name-filter-*", kFileMode);
  if (!tmp) return base::Fail(tmp.error());
  std::unique_ptr<NameFilterWriter> w(new NameFilterWriter());
  w->env_ = env;
  w->dir_ = dir;
  w->tmp_path_ = tmp->path;
  w->file_ = SequentialFile::Adopt(std::move(tmp->file));
  w->file_->WriteBehind(kWriteBehindBytes);
  // The header's place; Finish writes it once the count and the digest
  // are known.
  w->err_ = w->file_->Write(std::string(kAcceleratorHeaderSize, '\0'));
  return w;
}

// Finish resets file_ and sets done_ only after the rename, so a writer dropped at any earlier
// point removes its temporary file.
NameFilterWriter::~NameFilterWriter() {
  if (file_) base::IgnoreError(file_->Close());
  if (!done_) base::IgnoreError(env_->Remove(tmp_path_));
}

// Seals the group: 32 bytes of byte bitmap, 256 bytes of gram bits, then the checksum at 288. The
// buffer is zeroed afterwards, or the next group would inherit these bits.
base::Error NameFilterWriter::Emit() {
  PutU32(group_ + 288,
         FilterChecksum(std::string_view(group_, 288), group_no_));
  base::Error e = file_->Write(std::string_view(group_, kFilterGroupSize));
  std::memset(group_, 0, sizeof group_);
  ++group_no_;
  return e;
}

// Must be called once per record in record order, because a record's group is its position divided
// by the group size. Stem and extension are joined first, so a token running across the seam finds
// its grams.
base::Error NameFilterWriter::Add(std::string_view stem, std::string_view ext) {
  if (err_) return err_;
  name_.assign(stem);
  name_.append(ext);
  // One bit per byte value: 'a' is 97, which sets bit 1 of byte 12.
  for (unsigned char v : name_) group_[v >> 3] |= 1u << (v & 7);
  GramBits(name_, [&](uint32_t bit) {
    group_[32 + (bit >> 3)] |= 1u << (bit & 7);
    return true;
  });
  if (++added_ % kFilterGroupRecords == 0) err_ = Emit();
  return err_;
}

base::Error NameFilterWriter::Finish(const base::Context& ctx, uint64_t records,
                                     std::string_view digest) {
  base::Error err = err_;
  // The last group may be partly filled: with 64 records a group, 130 records leave 2 for this
  // Emit.
  if (!err && added_ % kFilterGroupRecords != 0) err = Emit();
  if (!err) {
    err = file_->WriteAt(AcceleratorHeader(records, kFilterGroupRecords, digest,
                                           kNameFilterMagic),
                         0);
  }
  // Synced before the manifest can name it: a power cut must not leave a
  // published manifest over an empty filter.
  if (!err) err = file_->Sync();
  base::Error close_err = file_->Close();
  file_.reset();
  if (err) return err;
  if (close_err) return close_err;
  // Last chance to cancel: returning here leaves done_ false, and the destructor deletes the
  // finished temporary file.
  if (base::Error e = ctx.Err()) return e;
  if (base::Error e =
          env_->Rename(tmp_path_, base::PathAppend(dir_, kNameFilterFile))) {
    // The message names the temporary file only, as it always has.
    const int no = base::ErrnoOf(e);
    return no != 0 ? base::NewPathError("rename", tmp_path_, no) : e;
  }
  done_ = true;
  return {};
}

// An empty `*digest` is computed and handed back; one already given is used as it stands, which
// spares reading the base files again.
base::Error WriteNameFilterFile(const base::Context& ctx,
                                const std::string& dir, std::string* digest,
                                base::Env* env) {
  if (base::Error e = ctx.Err()) return e;
  auto sname = SNameReader::Open(dir);
  if (!sname) return sname.error();
  // Read-only: a close error loses nothing.
  base::ScopeExit close_reader([&] { base::IgnoreError((*sname)->Close()); });
  auto files = StemFiles::Open(dir);
  if (!files) return files.error();
  base::ScopeExit close_files([&] { base::IgnoreError(files->Close()); });
  if (digest->empty()) {
    auto d = NameBaseDigest(dir);
    if (!d) return d.error();
    *digest = std::move(*d);
  }
  auto w = NameFilterWriter::Create(dir, env);
  if (!w) return w.error();
  if (base::Error e = WalkNameRecords(
          ctx, **sname, *files,
          [&](uint64_t, uint64_t, std::string_view stem, std::string_view ext,
              uint32_t) { return (*w)->Add(stem, ext); })) {
    return e;
  }
  return (*w)->Finish(ctx, (*sname)->RecordCount(), *digest);
}

// The member pointer selects which accelerator entry of the manifest is replaced, so the same code
// serves any of them.
base::Error RecordNameAccelerator(const std::string& dir,
                                  AcceleratorManifest Manifest::*accelerator,
                                  const std::string& digest, base::Env* env) {
  Manifest options = ManifestOptionsFromExisting(dir);
  auto stamps = NameBaseStamps(dir);
  if (!stamps) return stamps.error();
  options.*accelerator = AcceleratorManifest{true, digest, *stamps};
  auto manifest = BuildManifestFromDir(dir, options);
  if (!manifest) return manifest.error();
  return WriteManifest(dir, *manifest, env);
}

// The filter is in place before the manifest mentions it. Both carry the same digest, which Open
// compares.
base::Error BuildNameFilter(const base::Context& ctx, const std::string& dir,
                            base::Env* env) {
  std::string digest;
  if (base::Error e = WriteNameFilterFile(ctx, dir, &digest, env)) return e;
  return RecordNameAccelerator(dir, &Manifest::name_filter, digest, env);
}

// ---- reader ----

base::Result<std::unique_ptr<NameFilterReader>> NameFilterReader::Open(
    const std::string& dir, const AcceleratorManifest& entry,
    uint64_t records) {
  if (base::Error e = ValidateNameBase(dir, entry)) return base::Fail(e);
  auto f = InputFile::Open(base::PathAppend(dir, kNameFilterFile));
  if (!f) return base::Fail(f.error());
  std::unique_ptr<NameFilterReader> r(new NameFilterReader());
  r->file_ = std::move(*f);
  auto fail = [&](base::Error e) {
    base::IgnoreError(r->file_->Close());
    return base::Fail(std::move(e));
  };
  auto param = ReadAcceleratorHeader(*r->file_, records, entry.base_digest,
                                     kNameFilterMagic);
  if (!param) return fail(param.error());
  if (*param != kFilterGroupRecords) {
    return fail(UnavailableError("coldv2file: incompatible filter group size"));
  }
  // Rounded up: 130 records in groups of 64 give 3 groups, and no records give a file that is the
  // header alone.
  r->groups_ = (records + kFilterGroupRecords - 1) / kFilterGroupRecords;
  auto size = r->file_->Size();
  if (!size) return fail(size.error());
  // An exact length means a truncated file is refused here and not in the middle of a scan.
  if (*size != kAcceleratorHeaderSize + kFilterGroupSize * r->groups_) {
    return fail(CorruptError("coldv2file: invalid name filter length"));
  }
  return r;
}

base::Error NameFilterReader::Close() { return file_->Close(); }

// ---- window ----

bool FilterWindow::CheckGroup(uint64_t g) {
  if (data_.empty() || g < start_ || g >= end_) {
    // Windows start at multiples of kFilterWindowGroups, so a scan in rising order reads each
    // stretch once; the last window is cut at the group count.
    start_ = g / kFilterWindowGroups * kFilterWindowGroups;
    end_ = std::min(start_ + kFilterWindowGroups, reader_->groups());
    if (end_ <= start_) {
      data_.clear();
      return true;
    }
    data_.resize((end_ - start_) * kFilterGroupSize);
    if (base::Error e = reader_->file().ReadAt(
            data_.data(), data_.size(),
            kAcceleratorHeaderSize + kFilterGroupSize * start_)) {
      // Emptying the buffer makes the next group checked try the read again.
      data_ = std::string();
      start_ = end_ = 0;
      if (metrics_) metrics_->reason = "filter read failed; conservative scan";
      return true;
    }
    if (metrics_) {
      ++metrics_->filter_reads;
      metrics_->filter_bytes += data_.size();
    }
  }
  const char* group = data_.data() + (g - start_) * kFilterGroupSize;
  if (GetU32(group + 288) != FilterChecksum(std::string_view(group, 288), g)) {
    if (metrics_)
      metrics_->reason = "filter checksum failed; conservative scan";
    return true;
  }
  // The "bloom" plan skips the byte bitmap and "bitmap" stops after it; other plans need both to
  // pass. One token byte missing from the group settles it: 'z' is 122, bit 2 of byte 15.
  if (plan_ != "bloom") {
    for (unsigned char v : token_) {
      if ((static_cast<uint8_t>(group[v >> 3]) & (1u << (v & 7))) == 0)
        return false;
    }
  }
  if (plan_ == "bitmap") return true;
  // Stops at the first gram bit that is not set. All of them being set proves nothing, as they may
  // come from different names in the group.
  return GramBits(token_, [&](uint32_t bit) {
    return (static_cast<uint8_t>(group[32 + (bit >> 3)]) & (1u << (bit & 7))) !=
           0;
  });
}

// Remembers the last answer, so asking for record after record of one group verifies its checksum
// once.
bool FilterWindow::MayGroup(uint64_t g) {
  if (reader_ == nullptr || token_.empty()) return true;
  if (last_valid_ && last_group_ == g) return last_may_;
  last_may_ = CheckGroup(g);
  last_group_ = g;
  last_valid_ = true;
  return last_may_;
}

// Block edges need not fall on group edges: records 60 to 130 touch groups 0 to 2, and a
// neighbouring block's names can make the answer true.
bool FilterWindow::MayBlock(const SNameBlockRecord& block) {
  // Without this, the count minus one below would wrap for an empty block starting at record 0.
  if (block.record_count == 0) return true;
  const uint64_t first = block.record_start / kFilterGroupRecords;
  const uint64_t last =
      (block.record_start + block.record_count - 1) / kFilterGroupRecords;
  for (uint64_t g = first; g <= last; ++g) {
    if (MayGroup(g)) return true;
  }
  return false;
}

}  // namespace zodoriduvi::coldv2file
