// Registry costs at catalogue sizes a busy share reaches: every operation
// the handlers use must stay flat (or linear for a full listing) in the size.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "server/registry.hpp"
#include "support/temp_dir.hpp"

namespace {

using harbolite::FileRecord;
using harbolite::Registry;

std::vector<FileRecord> make_records(std::int64_t n) {
  std::vector<FileRecord> out;
  out.reserve(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    FileRecord r;
    r.id = "file-" + std::to_string(i) + "-abcdefgh";
    r.name = "holiday photo " + std::to_string(i) + ".jpg";
    r.size = 1'234'567;
    r.mime = "image/jpeg";
    r.uploader_ip = "192.168.1.20";
    r.created_at = 1'700'000'000 + i;
    r.path = "/srv/share/" + r.id + "/" + r.name;
    out.push_back(std::move(r));
  }
  return out;
}

std::shared_ptr<Registry> filled(const std::vector<FileRecord>& recs) {
  auto reg = Registry::open(std::nullopt);
  for (const auto& r : recs) reg->add_file(r);
  return reg;
}

// Filling an empty in-memory catalogue with n files.
void BM_AddFiles(benchmark::State& state) {
  auto recs = make_records(state.range(0));
  for (auto _ : state) {
    auto reg = Registry::open(std::nullopt);
    for (const auto& r : recs) reg->add_file(r);
    benchmark::DoNotOptimize(reg);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AddFiles)->Arg(1'000)->Arg(10'000);

// Removing the file in the middle (and adding it back, so the size stays n).
void BM_RemoveMiddle(benchmark::State& state) {
  auto recs = make_records(state.range(0));
  auto reg = filled(recs);
  const auto& mid = recs[recs.size() / 2];
  for (auto _ : state) {
    auto gone = reg->remove_file(mid.id);
    benchmark::DoNotOptimize(gone);
    reg->add_file(mid);
  }
}
BENCHMARK(BM_RemoveMiddle)->Arg(1'000)->Arg(10'000);

void BM_FindFile(benchmark::State& state) {
  auto recs = make_records(state.range(0));
  auto reg = filled(recs);
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(reg->find_file(recs[i].id));
    i = (i + 7919) % recs.size();
  }
}
BENCHMARK(BM_FindFile)->Arg(10'000);

// The snapshot every listing answer starts from.
void BM_ListFiles(benchmark::State& state) {
  auto reg = filled(make_records(state.range(0)));
  for (auto _ : state) {
    auto snapshot = reg->files();
    benchmark::DoNotOptimize(snapshot.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ListFiles)->Arg(1'000)->Arg(10'000);

// With the database: one committed row per call, as the handlers run it.
void BM_AddFileDb(benchmark::State& state) {
  harbolite::testing::TempDir tmp("harbolite-bench");
  auto reg = Registry::open(tmp / "harbolite.db");
  auto recs = make_records(10'000);
  std::size_t i = 0;
  for (auto _ : state) {
    reg->add_file(recs[i]);
    i = (i + 1) % recs.size();
  }
}
BENCHMARK(BM_AddFileDb);

void BM_RecordAuditDb(benchmark::State& state) {
  harbolite::testing::TempDir tmp("harbolite-bench");
  auto reg = Registry::open(tmp / "harbolite.db");
  for (auto _ : state) reg->record_audit("download", "192.168.1.20", "holiday photo.jpg");
}
BENCHMARK(BM_RecordAuditDb);

// Opening a database of 10,000 file rows: load in created order plus reconcile.
void BM_OpenWith10000Files(benchmark::State& state) {
  harbolite::testing::TempDir tmp("harbolite-bench");
  auto db = tmp / "harbolite.db";
  {
    auto reg = Registry::open(db);
    // The files do not exist; point every row at the database itself so the
    // reconcile keeps them.
    for (auto r : make_records(10'000)) {
      r.path = db;
      reg->add_file(std::move(r));
    }
  }
  for (auto _ : state) {
    auto reg = Registry::open(db);
    benchmark::DoNotOptimize(reg);
  }
}
BENCHMARK(BM_OpenWith10000Files)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
