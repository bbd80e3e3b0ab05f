// Runtime status of the open libraries and hot changes to their stores.
#include "base/gofmt.h"
#include "zodoriduvi/multilib/aggregator.h"

namespace zodoriduvi::multilib {

namespace {

// Fills the fields that do not depend on a hot store. An empty scope shows up as the library id.
// The item count comes from the cold index alone, so hot changes are not in it; with neither index
// open it keeps its default.
LibraryRuntimeStatus BaseLibraryRuntimeStatus(const Shard& s) {
  LibraryRuntimeStatus st;
  st.library_id = s.library_id;
  st.generation = s.generation;
  st.scope = s.EffectiveScope();
  st.display_name = s.display_name;
  st.root_path = s.root_path;
  st.cold_dir = s.cold_dir;
  st.hot_dir = s.hot_dir;
  st.cold_format = s.cold_format;
  st.hot_format = s.hot_format;
  if (s.cold_v2_file) {
    st.item_count = s.cold_v2_file->Stats().entry_count;
    st.cold_v2_file_space_dir_size_present =
        s.cold_v2_file->SpaceDirSizePresent();
  } else if (s.cold) {
    st.item_count = s.cold->ItemCount();
  }
  return st;
}

}  // namespace

// Returns one status per shard, in shard order. A shard without a hot-v2 store keeps the default
// hot statistics and rebuild flag; otherwise the limits passed in decide whether its changes call
// for a cold rebuild.
std::vector<LibraryRuntimeStatus> Aggregator::RuntimeStatus(
    const hotv2::DeltaLimitOptions& limits) const {
  std::vector<LibraryRuntimeStatus> out;
  for (const auto& s : shards_) {
    LibraryRuntimeStatus st = BaseLibraryRuntimeStatus(*s);
    if (s->runtime && s->runtime->hot_v2) {
      st.hot_v2_stats = s->runtime->hot_v2->stats();
      st.hot_v2_needs_cold_rebuild = st.hot_v2_stats.NeedsColdRebuild(limits);
    }
    out.push_back(std::move(st));
  }
  return out;
}

// Cuts the slashes that normalising leaves at either end, so "docs/" becomes "docs". Whether it is
// a directory must then travel separately, as the entry kind or the choice of delete call. A path
// of slashes alone becomes empty.
std::string V2MutationPath(std::string_view path, bool is_dir) {
  std::string p = cold::NormalizePath(path, is_dir);
  size_t b = 0, e = p.size();
  while (b < e && p[b] == '/') ++b;
  while (e > b && p[e - 1] == '/') --e;
  return p.substr(b, e - b);
}

// Applies the mutations in order and stops at the first error. Each is validated only when its
// turn comes, so if the third is bad, the first two have already reached the store.
base::Result<hotmutation::Stats> ApplyHotV2Mutations(
    hotv2::Store& store, const std::vector<hotmutation::Mutation>& mutations) {
  for (const hotmutation::Mutation& m : mutations) {
    if (base::Error e = m.Validate()) return base::Fail(e);
    base::Error err;
    if (m.kind == hotmutation::kKindUpsert) {
      err = store.Upsert({V2MutationPath(m.path, m.is_dir),
                          m.is_dir ? pathorder::kKindDir : pathorder::kKindFile,
                          m.size, m.mod_time, m.mode});
    } else if (m.kind == hotmutation::kKindDeleteExact) {
      err = store.Delete(V2MutationPath(m.path, false));
    } else {
      err = store.DeleteSubtree(V2MutationPath(m.path, true));
    }
    if (err) return base::Fail(err);
  }
  // Read after the whole batch, so the numbers describe the store and not just this call. The
  // result is filled by position and must follow the field order of hotmutation::Stats.
  const hotv2::Stats s = store.stats();
  return hotmutation::Stats{
      s.mutations,        s.mutations,          s.upserts,        s.tombstones,
      s.exact_tombstones, s.subtree_tombstones, s.estimated_bytes};
}

// This store has no delete call: a deletion is written as a record with the deleted mark, and
// is_dir tells a subtree from a single path. Errors stop the batch as in the hot-v2 form.
base::Result<hotmutation::Stats> ApplyHotV1Mutations(
    FirstFormatHot& store,
    const std::vector<hotmutation::Mutation>& mutations) {
  for (const hotmutation::Mutation& m : mutations) {
    if (base::Error e = m.Validate()) return base::Fail(e);
    HotMetadata rec;
    rec.path = m.path;
    rec.is_dir = m.is_dir;
    rec.size = m.size;
    rec.mod_time = m.mod_time;
    rec.mode = m.mode;
    // The kind overrides the mutation's own is_dir, since a marker with is_dir set is read back as
    // a subtree deletion.
    if (m.kind == hotmutation::kKindDeleteExact) {
      rec.deleted = true;
      rec.is_dir = false;
    } else if (m.kind == hotmutation::kKindDeleteSubtree) {
      rec.deleted = true;
      rec.is_dir = true;
    }
    if (base::Error e = store.Upsert(rec)) return base::Fail(e);
  }
  // The scan includes deletion markers, so they count as items.
  auto all = store.ScanAll();
  if (!all) return base::Fail(all.error());
  hotmutation::Stats st;
  st.item_count = all->size();
  return st;
}

std::vector<hotmutation::Mutation> MutationsFromHotMetadata(
    const std::vector<HotMetadata>& records) {
  std::vector<hotmutation::Mutation> out;
  out.reserve(records.size());
  for (const HotMetadata& r : records) {
    hotmutation::Mutation m;
    m.path = r.path;
    m.is_dir = r.is_dir;
    m.size = r.size;
    m.mod_time = r.mod_time;
    m.mode = r.mode;
    // A deleted record whose path ends in "/" removes a subtree even when is_dir is false. For a
    // live record the slash has no effect on the kind.
    if (!r.deleted) {
      m.kind = std::string(hotmutation::kKindUpsert);
    } else if (r.is_dir || r.path.ends_with('/')) {
      m.kind = std::string(hotmutation::kKindDeleteSubtree);
    } else {
      m.kind = std::string(hotmutation::kKindDeleteExact);
    }
    out.push_back(std::move(m));
  }
  return out;
}

// Uses the hot-v2 store when there is one, else the first-format store. An open library with
// neither gives a plain error, while an unknown id gives a not-found error, so callers can tell
// the two apart.
base::Result<hotmutation::Stats> Aggregator::ApplyHotMutations(
    const LibraryID& library_id,
    const std::vector<hotmutation::Mutation>& mutations) {
  for (const auto& s : shards_) {
    if (s->library_id != library_id) continue;
    if (s->runtime && s->runtime->hot_v2) {
      return ApplyHotV2Mutations(*s->runtime->hot_v2, mutations);
    }
    if (s->runtime && s->runtime->hot) {
      return ApplyHotV1Mutations(*s->runtime->hot, mutations);
    }
    return base::Fail(base::NewError("library " + base::Quote(library_id) +
                                     " has no hot store"));
  }
  return base::Fail(
      base::NewError("library " + base::Quote(library_id) + " is not open",
                     base::Category::kNotFound));
}

base::Result<hotmutation::Stats> Aggregator::ApplyHotMetadata(
    const LibraryID& library_id, const std::vector<HotMetadata>& records) {
  return ApplyHotMutations(library_id, MutationsFromHotMetadata(records));
}

}  // namespace zodoriduvi::multilib
