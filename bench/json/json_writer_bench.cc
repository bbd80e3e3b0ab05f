// Lines per second of the JSON writer for a typical search result record,
// compact, streamed through a JsonEncoder into a discarding sink.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/json_writer.h"

namespace {

// Measures the JSON writer at three levels: a whole record sent through a JsonEncoder, with
// WriteJson laying out the fields of an Item, and then one string and one double appended straight
// to a reused buffer.
struct Item {
  std::string path;
  std::string name;
  int64_t size;
  uint64_t inode;
  double score;
  bool is_dir;
  std::vector<std::string> tags;
};

void WriteJson(base::JsonWriter& w, const Item& it) {
  w.BeginObject();
  w.Field("path", it.path);
  w.Field("name", it.name);
  w.Field("size", base::JsonQuoted(it.size));
  w.Field("inode", it.inode);
  w.Field("score", it.score);
  // In the record used below is_dir is false and tags has two values, so the two omit-empty calls
  // see one empty and one filled value.
  w.FieldOmitEmpty("isDir", it.is_dir);
  w.FieldOmitEmpty("tags", it.tags);
  w.EndObject();
}

void BM_EncodeLines(benchmark::State& state) {
  Item item{"/srv/media/photos/2023/Summer & friends/IMG_0042.jpg",
            "IMG_0042.jpg",
            4'718'592,
            18'446'744'073'709'551'000ull,
            0.8125,
            false,
            {"photo", "summer"}};
  std::size_t bytes = 0;
  base::JsonEncoder enc([&](std::string_view s) {
    bytes += s.size();
    return base::Error();
  });
  for (auto _ : state) {
    base::Error err = enc.Encode(item);
    benchmark::DoNotOptimize(err);
  }
  (void)enc.Flush();
  state.SetItemsProcessed(state.iterations());
  // The sink adds up bytes over the whole run, so the total is not multiplied by the iteration
  // count, as it is in BM_EscapeString.
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_EncodeLines);

void BM_EscapeString(benchmark::State& state) {
  // Nothing in this string needs escaping, so this times the plain path.
  const std::string s(256, 'a');
  std::string out;
  for (auto _ : state) {
    out.clear();
    base::AppendJsonString(&out, s);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * 256);
}
BENCHMARK(BM_EscapeString);

void BM_Float(benchmark::State& state) {
  std::string out;
  double v = 1.2345678901234568e20;
  for (auto _ : state) {
    out.clear();
    base::AppendJsonFloat(&out, v);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Float);

}  // namespace

BENCHMARK_MAIN();
