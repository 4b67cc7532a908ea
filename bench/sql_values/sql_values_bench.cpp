// encodeRow over 100,000 rows of eight mixed columns, as a result streams
// them: rows per second and megabytes of JSON per second.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "sql/values.h"

namespace {

using namespace durev::sql;

// Only 1,000 distinct rows are built, and the timed loop cycles through them 100 times per
// iteration.
constexpr int kDistinct = 1000;
constexpr int kRows = 100000;

// One ColPlan per column, in row order. The third field is false everywhere except the last, the
// UNIQUEIDENTIFIER column.
std::vector<ColPlan> plans() {
  return {
      {Kind::kInteger, 0, false},         // BIGINT
      {Kind::kDecimal, 2, false},         // DECIMAL(18,2), scanned as text
      {Kind::kFloat, 0, false},           // FLOAT
      {Kind::kText, 0, false},            // NVARCHAR with accents
      {Kind::kDateTimeOffset, 0, false},  // DATETIMEOFFSET
      {Kind::kBinary, 0, false},          // VARBINARY
      {Kind::kText, 0, false},            // a NULL
      {Kind::kText, 0, true},             // UNIQUEIDENTIFIER
  };
}

// Values vary with i, so encoded sizes differ from row to row. Decimals and text arrive as
// ScannedString, and the rest as NativeValue. Column seven is a default-constructed ScannedString,
// for the plan's NULL column.
std::vector<std::vector<Scanned>> rows() {
  std::vector<std::vector<Scanned>> out;
  out.reserve(kDistinct);
  for (int i = 0; i < kDistinct; i++) {
    std::vector<Scanned> r;
    r.emplace_back(NativeValue{int64_t{1000000007} * (i + 1)});
    // For example, i = 12 gives "1572.2".
    r.emplace_back(ScannedString{std::to_string(i * 131) + "." + std::to_string(i % 10)});
    r.emplace_back(NativeValue{i * 3.14159265358979 + 0.001});
    r.emplace_back(ScannedString{"Razão social nº " + std::to_string(i) + " — São João & Cia"});
    // For example, i = 13 gives 2024-02-14 13:13:13 with fraction 16049371 and offset -180.
    r.emplace_back(NativeValue{
        DateTimeOffset{{2024, 1 + i % 12, 1 + i % 28}, i % 24, i % 60, i % 60, (i * 1234567) % 1000000000, -180}});
    std::string bin(24, '\0');
    // Each byte is masked to 0..255 so it fits a char.
    for (size_t k = 0; k < bin.size(); k++) bin[k] = static_cast<char>((i * 7 + static_cast<int>(k) * 13) & 0xFF);
    r.emplace_back(NativeValue{Bytes{bin}});
    r.emplace_back(ScannedString{});
    std::string guid(16, '\0');
    for (size_t k = 0; k < guid.size(); k++) guid[k] = static_cast<char>((i * 31 + static_cast<int>(k) * 17) & 0xFF);
    r.emplace_back(NativeValue{Bytes{guid}});
    out.push_back(std::move(r));
  }
  return out;
}

void BM_EncodeRow(benchmark::State& state) {
  const auto p = plans();
  const auto data = rows();
  int64_t bytes = 0;
  for (auto _ : state) {
    for (int i = 0; i < kRows; i++) {
      // i % kDistinct picks the row, so each distinct row is encoded 100 times per iteration.
      auto row = encodeRow(p, data[static_cast<size_t>(i % kDistinct)]);
      if (!row.ok()) {
        state.SkipWithError(row.error().text().c_str());
        return;
      }
      // Sums the encoded size of every row, which feeds both bytes per second and bytes per row.
      bytes += row->size;
      benchmark::DoNotOptimize(row->values.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  state.SetBytesProcessed(bytes);
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kRows), benchmark::Counter::kIsRate);
  // The average encoded size over all timed rows.
  state.counters["bytes/row"] = static_cast<double>(bytes) / static_cast<double>(state.iterations() * kRows);
}
BENCHMARK(BM_EncodeRow)->Unit(benchmark::kMillisecond);

}  // namespace
