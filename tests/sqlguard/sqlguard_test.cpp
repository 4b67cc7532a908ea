/*
 * Table-driven tests of CheckEngine, the guard that accepts a single read-only query and refuses
 * everything else with a reason. Each case pairs a query with the engine names it runs under and
 * the reason it expects, empty for acceptance. The reason helper checks that the refusal wraps
 * ErrNotReadOnly and strips the shared prefix, and run feeds every case through it once per listed
 * engine. The engines differ on q-quotes, nested comments, the @ sign and names of three or four
 * parts. The last tests check very large queries followed by small ones, and concurrent calls.
 */
#include "sqlguard/sqlguard.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "sqlguard/word_set.h"

namespace durev::sqlguard {
namespace {

// The sentinel's text plus ": "; every refusal is expected to start with it.
const std::string kPrefix = "só consultas de leitura (SELECT) são aceitas: ";

// The refusal reason, "" when accepted. Every refusal must wrap the sentinel.
std::string reason(std::string_view engine, std::string_view query) {
  // CheckEngine returns a false Error when it accepts the query.
  Error err = CheckEngine(engine, query);
  if (!err) return "";
  EXPECT_TRUE(Is(err, ErrNotReadOnly)) << err.text();
  std::string text = err.text();
  // A missing prefix returns a marked string, so the caller's EXPECT_EQ fails and shows the full
  // text.
  if (text.rfind(kPrefix, 0) != 0) return "<bad prefix> " + text;
  return text.substr(kPrefix.size());
}

using Engines = std::vector<std::string>;
// The empty engine name is refused wherever any dialect's reading refuses: it treats nested block
// comments as unclosed, reads q-quotes, refuses @ and limits the parts of a name.
const Engines kAll{"sqlserver", "oracle", "firebird", "", "postgres"};
const Engines kOracleFirebird{"oracle", "firebird"};
// These engines refuse names of three or four parts; "oracle" and "firebird" accept them.
const Engines kLimited{"sqlserver", "", "postgres"};  // multi-part name limit
// Only "oracle" takes MINUS as a set operator; everywhere else it starts a second command.
const Engines kNotOracle{"sqlserver", "firebird", "", "postgres"};

struct guardCase {
  std::string query;
  Engines engines;
  std::string want;  // "" = accepted
};

const char* const kMore = "mais de um comando";

// Checks each query once for every engine it lists; SCOPED_TRACE names the engine and query in any
// failure.
void run(const std::vector<guardCase>& cases) {
  for (const guardCase& c : cases) {
    for (const std::string& e : c.engines) {
      SCOPED_TRACE("engine \"" + e + "\": " + c.query);
      EXPECT_EQ(reason(e, c.query), c.want);
    }
  }
}

TEST(CheckEngine, SentinelText) {
  EXPECT_EQ(ErrNotReadOnly.text(), "só consultas de leitura (SELECT) são aceitas");
  Error err = CheckEngine("sqlserver", "DELETE FROM t");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), "só consultas de leitura (SELECT) são aceitas: começa com DELETE");
  // Wrapping with %w keeps the sentinel reachable through Is.
  EXPECT_TRUE(Is(Wrap("consulta recusada: %w", err), ErrNotReadOnly));
  // Tokenizer refusals are wrapped the same way.
  err = CheckEngine("oracle", "SELECT 'x");
  EXPECT_TRUE(Is(err, ErrNotReadOnly));
  EXPECT_EQ(err.text(), "só consultas de leitura (SELECT) são aceitas: texto entre aspas não fechado");
}

// A single trailing semicolon, even followed by a comment, is accepted. A second semicolon, or any
// code after one, counts as a second command. Semicolons inside strings, quoted names and comments
// are ignored.
TEST(CheckEngine, StatementsAndSeparators) {
  run({
      {"SELECT 1", kAll, ""},
      {"SELECT 1;", kAll, ""},
      {"  select 1 ;  -- fim", kAll, ""},
      {"SELECT 1;;", kAll, kMore},
      {"SELECT 1; SELECT 2", kAll, kMore},
      {"; SELECT 1", kAll, kMore},
      {"SELECT 1 \";\" FROM t", kAll, ""},
      {"select * from t where c = 'DELETE; DROP'", kAll, ""},
      {"SELECT 'it''s; DROP TABLE t' AS x FROM t", kAll, ""},
      {"SELECT 1 -- ; DROP TABLE t\n FROM t", kAll, ""},
      {"SELECT 1 /* ; DELETE */ FROM t", kAll, ""},
  });
}

// A query with no word or parenthesis outside comments and strings is empty. Otherwise the first
// word must be SELECT or WITH, after any opening parentheses. A quoted first word is refused even
// when it reads select, and is reported in upper case.
TEST(CheckEngine, EmptyAndStart) {
  run({
      {"", kAll, "consulta vazia"},
      {" \t\r\n", kAll, "consulta vazia"},
      {"-- SELECT 1", kAll, "consulta vazia"},
      {"/* SELECT 1 */", kAll, "consulta vazia"},
      {"'SELECT 1'", kAll, "consulta vazia"},
      {"\xc2\xa0\xe3\x80\x80", kAll, "consulta vazia"},
      {"+-*,", kAll, "consulta vazia"},
      {"q'[SELECT 1]'", kOracleFirebird, "consulta vazia"},
      {"((", kAll, "começa com ("},
      {"(", kAll, "começa com ("},
      {") SELECT 1", kAll, "começa com )"},
      {"((SELECT 1))", kAll, ""},
      {"WITH a AS (SELECT 1) SELECT * FROM a", kAll, ""},
      {"EXEC sp_who", kAll, "começa com EXEC"},
      {"exec x", kAll, "começa com EXEC"},
      {"DELETE FROM t", kAll, "começa com DELETE"},
      {"INSERT INTO t SELECT 1", kAll, "começa com INSERT"},
      {"1", kAll, "começa com 1"},
      {"0x1f", kAll, "começa com 0x1f"},
      {"\"select\" 1", kAll, "começa com SELECT"},
      {"[select] 1", kAll, "começa com SELECT"},
      {"\"\" 1", kAll, "começa com "},
      {"VALUES (1)", kAll, "começa com VALUES"},
      {"\"\xff\" 1", kAll, "começa com \xef\xbf\xbd"},
      {"\xc5\xbf"
       "elect 1",
       kAll, ""},  // U+017F upper-cases to S
  });
}

// The set sizes are fixed so that adding or removing a word breaks this test until the list below
// is updated. Each word is placed last in an otherwise valid query. Lower case in, upper case out
// shows that matching folds case.
TEST(CheckEngine, RefusedWords) {
  EXPECT_EQ(kRefusedWords.size(), 76u);
  EXPECT_EQ(kRefusedFunctions.size(), 6u);
  EXPECT_EQ(kSetOperators.size(), 3u);
  const char* const words[] = {
      "INSERT",
      "UPDATE",
      "DELETE",
      "MERGE",
      "UPSERT",
      "REPLACE",
      "DROP",
      "ALTER",
      "CREATE",
      "TRUNCATE",
      "RENAME",
      "COMMENT",
      "ADD",
      "GRANT",
      "REVOKE",
      "DENY",
      "INTO",
      "RECREATE",
      "EXEC",
      "EXECUTE",
      "CALL",
      "BEGIN",
      "DECLARE",
      "SET",
      "WHILE",
      "IF",
      "GOTO",
      "RETURN",
      "BREAK",
      "CONTINUE",
      "RAISERROR",
      "THROW",
      "PRINT",
      "RECEIVE",
      "SEND",
      "CONVERSATION",
      "DISABLE",
      "ENABLE",
      "UPDATETEXT",
      "WRITETEXT",
      "READTEXT",
      "OPEN",
      "CLOSE",
      "REVERT",
      "SETUSER",
      "COMMIT",
      "ROLLBACK",
      "SAVEPOINT",
      "SAVE",
      "TRAN",
      "TRANSACTION",
      "ISOLATION",
      "LOCK",
      "TABLOCK",
      "TABLOCKX",
      "XLOCK",
      "UPDLOCK",
      "HOLDLOCK",
      "PAGLOCK",
      "SERIALIZABLE",
      "REPEATABLEREAD",
      "BACKUP",
      "RESTORE",
      "SHUTDOWN",
      "KILL",
      "DBCC",
      "BULK",
      "OPENROWSET",
      "OPENQUERY",
      "OPENDATASOURCE",
      "OPENXML",
      "WAITFOR",
      "USE",
      "RECONFIGURE",
      "CHECKPOINT",
      "POST_EVENT",
  };
  for (const char* w : words) {
    std::string lower = w;
    // The unsigned char cast keeps std::tolower away from negative values, which it does not
    // accept.
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    for (const std::string& e : kAll) {
      SCOPED_TRACE("engine \"" + e + "\": " + w);
      EXPECT_EQ(reason(e, "SELECT a FROM t WHERE x = 1 " + lower), std::string(w) + " não é permitido");
      // Quoted, the same word is a name like any other.
      EXPECT_EQ(reason(e, "SELECT [" + lower + "] FROM t"), "");
      EXPECT_EQ(reason(e, "SELECT \"" + std::string(w) + "\" FROM t"), "");
    }
  }
  // REPLACE is refused even as a function call. A refused word inside a longer name (insert_ok) is
  // not. 0xDELETE is one hex literal, while 1INSERT splits into a number and the word INSERT.
  run({
      {"SELECT [DELETE], [Update] FROM t", kAll, ""},
      {"SELECT REPLACE(a, 'x', 'y') FROM t", kAll, "REPLACE não é permitido"},
      {"SELECT a INTO b FROM t", kAll, "INTO não é permitido"},
      {"SELECT a FROM t WITH (NOLOCK, UPDLOCK)", kAll, "UPDLOCK não é permitido"},
      {"SELECT a FROM t WHERE a = 'x' OR a IN (SELECT b FROM u WHERE c = 1 AND insert_ok = 1)", kAll, ""},
      {"WITH x AS (DELETE FROM t RETURNING *) SELECT * FROM x", kAll, "DELETE não é permitido"},
      // Simple upper-case mapping: dotless i upper-cases to I.
      {"SELECT a \xc4\xb1nto b FROM t", kAll, "INTO não é permitido"},
      // A combining mark is not a word character, so it splits the word.
      {"SELECT DEL\xcc\x81"
       "ETE FROM t",
       kAll, ""},
      {"SELECT 0xDELETE", kAll, ""},
      {"SELECT 1INSERT", kAll, "INSERT não é permitido"},
      // A number's digit runs take any decimal digit, so the word after them stands alone.
      {"SELECT 1\xd9\xa3"
       "DELETE",
       kAll, "DELETE não é permitido"},
      {"SELECT 1.\xd9\xa3"
       "DELETE",
       kAll, "DELETE não é permitido"},
      {"SELECT 1e\xd9\xa3"
       "DELETE",
       kAll, "DELETE não é permitido"},
  });
}

// These phrases are refused only as consecutive bare words: bracketing any part breaks the phrase,
// but "[FOR] UPDATE" still refuses UPDATE on its own.
TEST(CheckEngine, ForUpdateAndNextValueFor) {
  run({
      {"SELECT * FROM t FOR UPDATE", kAll, "FOR UPDATE não é permitido"},
      {"select * from t for update of c", kAll, "FOR UPDATE não é permitido"},
      {"SELECT * FROM t FOR [UPDATE]", kAll, ""},
      {"SELECT * FROM t [FOR] UPDATE", kAll, "UPDATE não é permitido"},
      {"SELECT a FROM t FOR XML PATH", kAll, ""},
      {"SELECT a FROM t FOR XML PATH('r'), ROOT('x')", kAll, ""},
      {"SELECT NEXT VALUE FOR seq", kAll, "NEXT VALUE FOR não é permitido"},
      {"select next value for dbo.seq", kAll, "NEXT VALUE FOR não é permitido"},
      {"SELECT NEXT VALUE", kAll, ""},
      {"SELECT next [value] for s", kAll, ""},
  });
}

// Unlike the plain refused words, these names are refused even when bracketed or quoted. sp_ and
// xp_ prefixes are reported as procedures, and dbms_ and utl_ names as packages. The bare prefixes
// and names inside string literals are accepted.
TEST(CheckEngine, FunctionsProceduresPackages) {
  run({
      {"SELECT [dbms_lock].x FROM t", kAll, "pacote DBMS_LOCK não é permitido"},
      {"SELECT [gen_id](g, 1) FROM t", kAll, "GEN_ID não é permitido"},
      {"SELECT gen_id(g, 1) FROM rdb$database", kAll, "GEN_ID não é permitido"},
      {"SELECT s.nextval FROM dual", kAll, "NEXTVAL não é permitido"},
      {"SELECT \"NextVal\" FROM dual", kAll, "NEXTVAL não é permitido"},
      {"SELECT httpuritype('x').getclob() FROM dual", kAll, "HTTPURITYPE não é permitido"},
      {"SELECT dburitype('x') FROM dual", kAll, "DBURITYPE não é permitido"},
      {"SELECT xdburitype('x') FROM dual", kAll, "XDBURITYPE não é permitido"},
      {"SELECT urifactory.getUri('x') FROM dual", kAll, "URIFACTORY não é permitido"},
      {"SELECT * FROM sys.sp_who", kAll, "procedimento SP_WHO não é permitido"},
      {"SELECT xp_cmdshell", kAll, "procedimento XP_CMDSHELL não é permitido"},
      {"SELECT [sp_x]", kAll, "procedimento SP_X não é permitido"},
      {"SELECT [\xc5\xbfp_x]", kAll, "procedimento SP_X não é permitido"},
      {"SELECT dbms_random.value FROM dual", kAll, "pacote DBMS_RANDOM não é permitido"},
      {"SELECT utl_http.request('x') FROM dual", kAll, "pacote UTL_HTTP não é permitido"},
      {"SELECT sp, xp, a_sp_b, dbms, utl FROM t", kAll, ""},
      {"SELECT 'sp_who', 'gen_id(g,1)' FROM t", kAll, ""},
  });
}

// A set operator joins the next SELECT into the same query. Without one, or with ALL alone or a
// quoted "UNION", the next SELECT is a second command. An unmatched ")" also ends the statement,
// while an unclosed "(" is accepted.
TEST(CheckEngine, SetOperatorsAndSingleQuery) {
  run({
      {"WITH a AS (SELECT 1) SELECT * FROM a", kAll, ""},
      {"WITH a AS (SELECT 1), b AS (SELECT 2) SELECT * FROM a, b", kAll, ""},
      {"WITH a AS (SELECT 1) SELECT 1 SELECT 2", kAll, kMore},
      {"WITH a AS (SELECT 1) SELECT 1 UNION SELECT 2", kAll, ""},
      {"(SELECT 1) UNION ALL (SELECT 2)", kAll, ""},
      {"SELECT 1 UNION SELECT 2", kAll, ""},
      {"SELECT 1 union all SELECT 2", kAll, ""},
      {"SELECT 1 UNION DISTINCT SELECT 2", kAll, ""},
      {"SELECT 1 EXCEPT SELECT 2 INTERSECT SELECT 3", kAll, ""},
      {"SELECT 1 SELECT 2", kAll, kMore},
      {"SELECT 1 ALL SELECT 2", kAll, kMore},
      {"SELECT 1 \"UNION\" SELECT 2", kAll, kMore},
      {"SELECT (SELECT 1), (SELECT 2) FROM t", kAll, ""},
      {"SELECT 1 FROM t) SELECT 2", kAll, kMore},
      {"SELECT 1 FROM (t", kAll, ""},
      {"SELECT 1 FROM dual MINUS SELECT 2 FROM dual", {"oracle"}, ""},
      {"SELECT 1 FROM dual MINUS SELECT 2 FROM dual", kNotOracle, kMore},
      {"SELECT 1 FROM dual MINUS ALL SELECT 2 FROM dual", {"oracle"}, ""},
  });
}

// An empty part, as in db..t, still counts toward the total. Names starting with @ or a digit are
// not counted, while a letter outside ASCII starts one.
TEST(CheckEngine, MultiPartNames) {
  run({
      {"SELECT * FROM db.dbo.t", kLimited, "nome com 3 partes (outro banco ou servidor) não é permitido"},
      {"SELECT * FROM db..t", kLimited, "nome com 3 partes (outro banco ou servidor) não é permitido"},
      {"SELECT * FROM srv.db.dbo.t", kLimited, "nome com 4 partes (outro banco ou servidor) não é permitido"},
      {"SELECT * FROM [srv].[db].\"dbo\".[t]", kLimited, "nome com 4 partes (outro banco ou servidor) não é permitido"},
      {"SELECT dbo.t.* FROM dbo.t", kLimited, "nome com 3 partes (outro banco ou servidor) não é permitido"},
      {"SELECT * FROM dbo.t", kLimited, ""},
      {"SELECT t.a, t.b FROM dbo.t WHERE t.c = 1.5", kLimited, ""},
      {"SELECT _a.#b.c", kLimited, "nome com 3 partes (outro banco ou servidor) não é permitido"},
      {"SELECT @a.b.c", kLimited, ""},
      {"SELECT 1.b.c", kLimited, ""},
      {"SELECT \xc3\xa9.b.c", kLimited, "nome com 3 partes (outro banco ou servidor) não é permitido"},
      {"SELECT * FROM db.dbo.t", kOracleFirebird, ""},
      {"SELECT * FROM srv.db.dbo.t", kOracleFirebird, ""},
      {"SELECT dbo.t.* FROM dbo.t", kOracleFirebird, ""},
  });
}

// For "oracle", "" and "postgres", an @ outside string literals is refused even inside quoted or
// bracketed names. "oracle" refuses @@VERSION too, which the other engines accept.
TEST(CheckEngine, DatabaseLinks) {
  const char* const link = "database link (@) não é permitido";
  run({
      {"SELECT * FROM t@remote", {"oracle", "", "postgres"}, link},
      {"SELECT * FROM t@remote", {"sqlserver", "firebird"}, ""},
      {"SELECT * FROM \"t@remote\"", {"oracle", "", "postgres"}, link},
      {"SELECT @p1, @@VERSION", {"sqlserver", "firebird", "", "postgres"}, ""},
      {"SELECT @@VERSION", {"oracle"}, link},
      {"SELECT [@@a@b]", {"", "postgres"}, link},
      {"SELECT [@@a@b]", {"sqlserver", "firebird"}, ""},
      {"SELECT '@x' FROM t", kAll, ""},
  });
}

// The empty engine name refuses both the nested reading (unclosed in the first case) and the flat
// one (DELETE in the last), as either dialect would.
TEST(CheckEngine, DialectComments) {
  run({
      {"/* a /* b */ SELECT 1", {"sqlserver", ""}, "comentário não fechado"},
      {"/* a /* b */ SELECT 1", {"oracle", "firebird", "postgres"}, ""},
      {"/* a /* b */ */ SELECT 1", kAll, ""},
      {"SELECT 1 /* x", kAll, "comentário não fechado"},
      {"SELECT 1 /*/", kAll, "comentário não fechado"},
      {"SELECT 1 /**/", kAll, ""},
      // Nesting hides the DELETE from SQL Server; without nesting it is code.
      {"SELECT 1 /* /* */ DELETE */", {"sqlserver"}, ""},
      {"SELECT 1 /* /* */ DELETE */", {"oracle", "firebird", "postgres", ""}, "DELETE não é permitido"},
  });
}

// Where q-quotes are on, the text between the chosen delimiters is opaque, and an opening bracket
// closes with its pair. With q-quotes off, the same text is ordinary code and its words are
// checked.
TEST(CheckEngine, DialectQQuotes) {
  run({
      {"SELECT q'[it's]' FROM dual", kOracleFirebird, ""},
      {"SELECT q'[it's]' FROM dual", {"sqlserver", "", "postgres"}, "texto entre aspas não fechado"},
      {"SELECT nq'{DROP}' FROM dual", kOracleFirebird, ""},
      {"SELECT Q'<a>b>' FROM dual", kOracleFirebird, ""},
      {"SELECT q'!DELETE!' FROM dual", kOracleFirebird, ""},
      {"SELECT q'[x' FROM dual", kOracleFirebird, "texto q'' não fechado"},
      // After a word character q' starts no literal.
      {"SELECT 1q'x'DELETE'x'", kOracleFirebird, "DELETE não é permitido"},
      {"SELECT 1 q'x'DELETE'x'", kOracleFirebird, ""},
      {"SELECT 1 q'x'DELETE'x'", {"sqlserver", "", "postgres"}, "DELETE não é permitido"},
      {"SELECT q'", kAll, "texto entre aspas não fechado"},
      // Off, q'[x' reads as the word Q and the string '[x'; on, it is unclosed.
      {"SELECT q'[x' AS a", {"sqlserver", "postgres"}, ""},
      {"SELECT q'[x' AS a", {"", "oracle", "firebird"}, "texto q'' não fechado"},
      {"SELECT 'a' FROM t", kAll, ""},
  });
}

// Refused even inside strings and comments, and before the first word is checked, so "DELETE \x01"
// reports the control character. Tab, CR and LF are allowed.
TEST(CheckEngine, ControlCharacters) {
  run({
      {"SELECT 1\x07", kAll, "caractere de controle U+0007 não é aceito"},
      {"SELECT\t1\r\nFROM t\n", kAll, ""},
      {std::string("SELECT '\0'", 10), kAll, "caractere de controle U+0000 não é aceito"},
      {"SELECT 1 -- \x1f", kAll, "caractere de controle U+001F não é aceito"},
      {"SELECT '\x7f'", kAll, "caractere de controle U+007F não é aceito"},
      {"SELECT 1\xc2\x85", kAll, "caractere de controle U+0085 não é aceito"},
      {"SELECT 1\xe2\x80\xa8", kAll, "caractere de controle U+2028 não é aceito"},
      {"SELECT 1\xe2\x80\xa9", kAll, "caractere de controle U+2029 não é aceito"},
      {"DELETE \x01", kAll, "caractere de controle U+0001 não é aceito"},
      {"SELECT 1\x85", kAll, ""},  // a lone byte is U+FFFD, not NEL
      {"SELECT 1 \xff\xfe", kAll, ""},
  });
}

TEST(CheckEngine, LargeQueriesThenSmallOnes) {
  // Large enough that the reused token space is handed back afterwards.
  std::string big = "SELECT a0";
  for (int i = 1; i < 300000; i++) big += ", a" + std::to_string(i);
  big += " FROM t";
  EXPECT_EQ(reason("sqlserver", big), "");
  // The refusal must hold at the end of a very long token stream.
  EXPECT_EQ(reason("sqlserver", big + " WHERE x IN (SELECT 1); DELETE FROM t"), "mais de um comando");
  EXPECT_EQ(reason("sqlserver", big + " UNION SELECT db.dbo.t"),
            "nome com 3 partes (outro banco ou servidor) não é permitido");
  // Small queries after the large ones must get fresh results, with nothing carried over from the
  // reused space.
  EXPECT_EQ(reason("sqlserver", "SELECT 1 SELECT 2"), "mais de um comando");
  EXPECT_EQ(reason("oracle", "SELECT a FROM t"), "");
}

TEST(CheckEngine, ConcurrentCallsAgree) {
  std::vector<std::thread> threads;
  // Each thread counts in its own element, so no two threads write the same place; the totals are
  // read only after every join.
  std::vector<int> bad(4, 0);
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&bad, t] {
      for (int i = 0; i < 2000; i++) {
        // An accepted query gives a false Error, so any true result is counted as a mismatch.
        if (CheckEngine("sqlserver", "SELECT a FROM dbo.t WHERE b = 'x'")) bad[t]++;
        if (CheckEngine("oracle", "SELECT 1; SELECT 2").text() !=
            "só consultas de leitura (SELECT) são aceitas: mais de um comando") {
          bad[t]++;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int b : bad) EXPECT_EQ(b, 0);
}

}  // namespace
}  // namespace durev::sqlguard
