/*
 * Times CheckEngine on fixed queries for several engines and reports bytes of query text checked
 * per second. run() refuses to time a query the guard rejects, then calls CheckEngine repeatedly.
 * The two short queries differ only in their parameter marker. The long ones come from longQuery,
 * built once per benchmark in a function-local static, with or without accented text. One case
 * passes an empty engine name over the same long text.
 */
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "sqlguard/sqlguard.h"

namespace {

using durev::sqlguard::CheckEngine;

const std::string kShort =
    "SELECT p.id, p.numero, c.nome AS cliente, p.total, p.criado_em\n"
    "FROM dbo.pedidos p\n"
    "JOIN dbo.clientes c ON c.id = p.cliente_id\n"
    "WHERE p.situacao = 'aberto' AND p.criado_em >= @p1 -- só o mês corrente\n"
    "ORDER BY p.criado_em DESC";

// The same with an Oracle bind variable (an "@" would read as a database link).
const std::string kShortOracle =
    "SELECT p.id, p.numero, c.nome AS cliente, p.total, p.criado_em\n"
    "FROM vendas.pedidos p\n"
    "JOIN vendas.clientes c ON c.id = p.cliente_id\n"
    "WHERE p.situacao = 'aberto' AND p.criado_em >= :1 -- só o mês corrente\n"
    "ORDER BY p.criado_em DESC";

// A generated report query of about 100 KB: many computed columns, literals
// with accents, comments, and a long IN list, all one SELECT.
std::string longQuery(bool accents) {
  std::string q = "SELECT p.id,\n";
  int i = 0;
  // Adds two numbered lines per index until the text reaches 100 KiB, so the final size overshoots
  // slightly. The IN list and the tail are appended after that.
  while (q.size() < 100 * 1024) {
    std::string n = std::to_string(i++);
    q += "  CASE WHEN p.situacao_" + n + " = 'A' THEN '" + (accents ? "Ação concluída" : "Acao concluida") +
         "' WHEN p.valor_" + n + " > 1500.25 THEN 'alto' ELSE 'baixo' END AS c" + n + ", /* coluna " + n + " */\n";
    q += "  COALESCE(SUM(i.quantidade * i.preco_unitario), 0) AS total_" + n + ", [" +
         (accents ? "Descrição " : "Descricao ") + n + "], -- ajuste\n";
  }
  q += "  p.total\nFROM dbo.pedidos p\nLEFT JOIN dbo.itens i ON i.pedido_id = p.id\nWHERE p.cliente_id IN (";
  // 400 comma-separated values, from 100000 to 100399.
  for (int k = 0; k < 400; k++) q += (k ? ", " : "") + std::to_string(100000 + k);
  q += ")\nGROUP BY p.id, p.total\nORDER BY p.id";
  return q;
}

void run(benchmark::State& state, const char* engine, const std::string& q) {
  // A refused query would only time the refusal path, so the benchmark is skipped with an error
  // instead.
  if (CheckEngine(engine, q)) {
    state.SkipWithError("query refused");
    return;
  }
  for (auto _ : state) {
    auto err = CheckEngine(engine, q);
    // DoNotOptimize keeps the call from being removed as unused.
    benchmark::DoNotOptimize(err);
  }
  // Each call counts the full query text.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(q.size()));
  state.counters["query_bytes"] = static_cast<double>(q.size());
}

void BM_Short_SQLServer(benchmark::State& s) { run(s, "sqlserver", kShort); }
void BM_Short_Oracle(benchmark::State& s) { run(s, "oracle", kShortOracle); }
void BM_Long_SQLServer(benchmark::State& s) {
  static const std::string q = longQuery(false);
  run(s, "sqlserver", q);
}
void BM_Long_Oracle(benchmark::State& s) {
  static const std::string q = longQuery(false);
  run(s, "oracle", q);
}
void BM_LongAccents_SQLServer(benchmark::State& s) {
  static const std::string q = longQuery(true);
  run(s, "sqlserver", q);
}
void BM_LongAccents_Firebird(benchmark::State& s) {
  static const std::string q = longQuery(true);
  run(s, "firebird", q);
}
// Three passes: about a third of the single-engine figure is expected.
void BM_Long_EmptyEngine(benchmark::State& s) {
  static const std::string q = longQuery(false);
  run(s, "", q);
}

BENCHMARK(BM_Short_SQLServer);
BENCHMARK(BM_Short_Oracle);
BENCHMARK(BM_Long_SQLServer);
BENCHMARK(BM_Long_Oracle);
BENCHMARK(BM_LongAccents_SQLServer);
BENCHMARK(BM_LongAccents_Firebird);
BENCHMARK(BM_Long_EmptyEngine);

}  // namespace
