#include <benchmark/benchmark.h>

#include "base/json_writer.h"
#include "contract/contract.h"

namespace {

using durev::JsonWriter;
using durev::contract::SQLRows;

std::string jsonString(std::string_view s) {
  std::string out;
  JsonWriter::appendString(out, s);
  return out;
}

// 500 rows of five columns as the row encoder hands them over: an integer,
// a decimal as text, a text that sometimes needs escapes, a null and a
// boolean.
SQLRows sampleRows() {
  SQLRows r;
  r.id = "7f1c2a9e-3b4d-4c5e-8f60-718293a4b5c6";
  r.rows.reserve(500);
  for (int i = 0; i < 500; i++) {
    std::vector<std::string> row;
    row.push_back(std::to_string(1000000 + i * 37));
    row.push_back(jsonString(std::to_string(i * 13) + "." + std::to_string(10 + i % 90)));
    std::string text = "Cliente " + std::to_string(i) + " Ltda";
    if (i % 4 == 0) text += " <matriz> & \"filial\"\tação";
    row.push_back(jsonString(text));
    row.push_back("null");
    row.push_back(i % 2 ? "true" : "false");
    r.rows.push_back(std::move(row));
  }
  return r;
}

void BM_EncodeSQLRows(benchmark::State& state) {
  const SQLRows rows = sampleRows();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = durev::contract::Encode(rows);
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["frame_bytes"] = static_cast<double>(durev::contract::Encode(rows).size());
}
BENCHMARK(BM_EncodeSQLRows);

// The same frame checked against the size limit, as the session sends it.
void BM_EncodeSQLRowsFrame(benchmark::State& state) {
  const SQLRows rows = sampleRows();
  size_t bytes = 0;
  for (auto _ : state) {
    auto frame = durev::contract::EncodeFrame(rows);
    bytes += frame->size();
    benchmark::DoNotOptimize(frame->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_EncodeSQLRowsFrame);

}  // namespace
