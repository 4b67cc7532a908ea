// Column kinds from the type names the engine clients report.

#include <gtest/gtest.h>

#include "sql/values.h"

namespace durev::sql {
namespace {

// A column description with only a type name set; the column name is a fixed placeholder.
ColumnDesc col(std::string type) {
  ColumnDesc c;
  c.name = "c";
  c.typeName = std::move(type);
  return c;
}

// Adds precision and scale, which the numeric rules in columnKind read.
ColumnDesc colPS(std::string type, int64_t precision, int64_t scale) {
  ColumnDesc c = col(std::move(type));
  c.precision = precision;
  c.scale = scale;
  return c;
}

// Returns the kind's name, so that the tables compare plain strings.
std::string kindOf(std::string_view engine, const ColumnDesc& c) {
  return std::string(KindName(columnKind(engine, c)));
}

struct NameCase {
  std::string type;
  std::string kind;
};

// Each SQL Server name maps to one kind. MONEY types are decimal, UNIQUEIDENTIFIER and XML are
// text, SQL_VARIANT is other, and the three DATETIME variants are datetime.
TEST(ColumnKind, EverySQLServerTypeName) {
  const NameCase cases[] = {
      {"BIGINT", "integer"},
      {"BINARY", "binary"},
      {"BIT", "boolean"},
      {"CHAR", "text"},
      {"DATE", "date"},
      {"DATETIME", "datetime"},
      {"DATETIME2", "datetime"},
      {"DATETIMEOFFSET", "datetimeoffset"},
      {"DECIMAL", "decimal"},
      {"FLOAT", "float"},
      {"IMAGE", "binary"},
      {"INT", "integer"},
      {"MONEY", "decimal"},
      {"NCHAR", "text"},
      {"NTEXT", "text"},
      {"NVARCHAR", "text"},
      {"REAL", "float"},
      {"SMALLDATETIME", "datetime"},
      {"SMALLINT", "integer"},
      {"SMALLMONEY", "decimal"},
      {"SQL_VARIANT", "other"},
      {"TEXT", "text"},
      {"TIME", "time"},
      {"TINYINT", "integer"},
      {"UNIQUEIDENTIFIER", "text"},
      {"VARBINARY", "binary"},
      {"VARCHAR", "text"},
      {"XML", "text"},
  };
  for (const auto& c : cases) EXPECT_EQ(kindOf("sqlserver", col(c.type)), c.kind) << c.type;
}

struct CodeCase {
  int code;
  std::string name;
  std::string kind;
};

// FirebirdTypeName maps a type code to a name, and the same code with its low bit set gives the
// same name. The name then goes through columnKind. Because the kind comes from the name, LONG
// gives text, SHORT gives other and INT64 gives integer.
TEST(ColumnKind, EveryFirebirdTypeCode) {
  const CodeCase cases[] = {
      {452, "TEXT", "text"},
      {448, "VARYING", "text"},
      {500, "SHORT", "other"},
      {496, "LONG", "text"},
      {482, "FLOAT", "float"},
      {480, "DOUBLE", "float"},
      {560, "TIME", "time"},
      {570, "DATE", "date"},
      {510, "TIMESTAMP", "datetime"},
      {520, "BLOB", "binary"},
      {540, "ARRAY", "other"},
      {550, "QUAD", "other"},
      {580, "INT64", "integer"},
      {32752, "INT128", "decimal"},
      {32754, "TIMESTAMP WITH TIMEZONE", "datetime"},
      {32756, "TIME WITH TIMEZONE", "other"},
      {32758, "DECFIXED", "other"},
      {32760, "DECFLOAT(16)", "float"},
      {32762, "DECFLOAT(34)", "float"},
      {32764, "BOOLEAN", "boolean"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FirebirdTypeName(c.code), c.name) << c.code;
    EXPECT_EQ(FirebirdTypeName(c.code | 1), c.name) << "nullable " << c.code;
    EXPECT_EQ(kindOf("firebird", col(c.name)), c.kind) << c.name;
  }
  // An unknown code gives an empty name.
  EXPECT_EQ(FirebirdTypeName(0), "");
  // NUMERIC(18,2) comes as INT64 with scale -2; INTEGER as LONG.
  EXPECT_EQ(kindOf("firebird", colPS("INT64", 18, -2)), "decimal");
  EXPECT_EQ(kindOf("firebird", colPS("INT64", 18, 0)), "integer");
  EXPECT_EQ(kindOf("firebird", colPS("INT128", 38, 0)), "decimal");
}

// Oracle type codes map to names, and the names map to kinds through columnKind. Code 7 is absent
// from the table and gives an empty name.
TEST(ColumnKind, EveryOracleTypeCode) {
  const CodeCase cases[] = {
      {1, "NCHAR", "text"},
      {2, "NUMBER", "decimal"},
      {3, "SB1", "other"},
      {4, "FLOAT", "float"},
      {5, "NullStr", "other"},
      {6, "VarNum", "other"},
      {8, "LONG", "text"},
      {9, "VARCHAR", "text"},
      {11, "ROWID", "other"},
      {12, "DATE", "datetime"},
      {15, "VarRaw", "other"},
      {21, "BFloat", "float"},
      {22, "BDouble", "float"},
      {23, "RAW", "binary"},
      {24, "LongRaw", "other"},
      {68, "UINT", "integer"},
      {94, "LongVarChar", "text"},
      {95, "LongVarRaw", "other"},
      {96, "CHAR", "text"},
      {97, "CHARZ", "text"},
      {100, "IBFloat", "float"},
      {101, "IBDouble", "float"},
      {102, "REFCURSOR", "other"},
      {108, "OCIXMLType", "other"},
      {109, "XMLType", "other"},
      {110, "OCIRef", "other"},
      {112, "OCIClobLocator", "text"},
      {113, "OCIBlobLocator", "binary"},
      {114, "OCIFileLocator", "other"},
      {116, "ResultSet", "other"},
      {155, "OCIString", "other"},
      {156, "OCIDate", "other"},
      {180, "TimeStampDTY", "datetime"},
      {181, "TimeStampTZ_DTY", "datetimeoffset"},
      {182, "IntervalYM_DTY", "other"},
      {183, "IntervalDS_DTY", "other"},
      {186, "TimeTZ", "time"},
      {187, "TIMESTAMP", "datetime"},
      {188, "TimeStampTZ", "datetimeoffset"},
      {189, "IntervalYM", "other"},
      {190, "IntervalDS", "other"},
      {208, "UROWID", "other"},
      {231, "TimeStampLTZ_DTY", "datetimeoffset"},
      {232, "TimeStampeLTZ", "datetimeoffset"},
  };
  // Pins the table at 44 rows, so a row that is dropped or duplicated is caught.
  EXPECT_EQ(std::size(cases), 44u);
  for (const auto& c : cases) {
    EXPECT_EQ(OracleTypeName(c.code), c.name) << c.code;
    EXPECT_EQ(kindOf("oracle", col(c.name)), c.kind) << c.name;
  }
  EXPECT_EQ(OracleTypeName(7), "");
}

struct DescCase {
  std::string engine;
  ColumnDesc desc;
  std::string kind;
};

// Names containing INT become decimal when the scale magnitude is 1 to 38: Firebird's -38 is
// decimal and -39 is integer. NUMBER is an integer only with precision 1 to 18 and scale 0. Names
// are trimmed and case-insensitive, and an empty or blank name is other. An INTERVAL name gives
// other alone but decimal when it carries precision and scale.
TEST(ColumnKind, PrecisionScaleAndNameRules) {
  const DescCase cases[] = {
      // A scale of 1..38 makes an integer type decimal.
      {"sqlserver", col("INT"), "integer"},
      {"sqlserver", colPS("INT", 10, 0), "integer"},
      {"sqlserver", colPS("INT", 10, 2), "decimal"},
      {"firebird", colPS("INT64", 18, -38), "decimal"},
      {"firebird", colPS("INT64", 18, -39), "integer"},
      // Only names with INT take the scale into account.
      {"firebird", colPS("LONG", 9, -2), "text"},
      {"firebird", colPS("SHORT", 4, -1), "other"},
      // NUMBER: integer only with precision 1..18 and scale 0.
      {"oracle", colPS("NUMBER", 10, 0), "integer"},
      {"oracle", colPS("NUMBER", 18, 0), "integer"},
      {"oracle", colPS("NUMBER", 19, 0), "decimal"},
      {"oracle", colPS("NUMBER", 20, 0), "decimal"},
      {"oracle", colPS("NUMBER", 0, -127), "decimal"},
      {"oracle", colPS("NUMBER", 10, 2), "decimal"},
      {"oracle", col("NUMBER"), "decimal"},
      {"oracle", col("BINARY_FLOAT"), "float"},
      {"oracle", col("BINARY_DOUBLE"), "float"},
      {"oracle", col("VARCHAR2"), "text"},
      {"oracle", col("NVARCHAR2"), "text"},
      {"oracle", col("CLOB"), "text"},
      {"oracle", col("NCLOB"), "text"},
      {"oracle", col("BLOB"), "binary"},
      {"oracle", col("BFILE"), "binary"},
      {"oracle", col("LONG RAW"), "binary"},
      {"oracle", col("LONG"), "text"},
      {"oracle", col("DATE"), "datetime"},
      {"oracle", col("TIMESTAMP(6)"), "datetime"},
      {"oracle", col("TIMESTAMP(6) WITH TIME ZONE"), "datetimeoffset"},
      {"oracle", col("TIMESTAMP WITH LOCAL TIME ZONE"), "datetime"},
      {"oracle", col("INTERVAL DAY TO SECOND"), "other"},
      {"oracle", colPS("INTERVAL DAY(2) TO SECOND(6)", 2, 6), "decimal"},
      {"sqlserver", col("SMALLMONEY"), "decimal"},
      {"sqlserver", col("DATE"), "date"},
      {"firebird", col("DATE"), "date"},
      {"sqlserver", col("GEOGRAPHY"), "other"},
      {"sqlserver", col("GEOMETRY"), "other"},
      {"sqlserver", col("HIERARCHYID"), "other"},
      {"sqlserver", col("POINT"), "other"},
      {"sqlserver", col(""), "other"},
      {"sqlserver", col("   "), "other"},
      {"sqlserver", col(" nvarchar "), "text"},
      {"sqlserver", col("datetimeoffset"), "datetimeoffset"},
      {"sqlserver", col("BOOL"), "boolean"},
      {"sqlserver", col("NUMERIC"), "decimal"},
      {"sqlserver", col("DECFLOAT"), "decimal"},
      {"sqlserver", col("DOUBLE PRECISION"), "float"},
      {"sqlserver", col("STRING"), "text"},
      {"sqlserver", col("TIME WITH TIME ZONE"), "time"},
      {"sqlserver", col("TIMETZ"), "time"},
      {"sqlserver", col("TIMESTAMPTZ"), "datetimeoffset"},
      {"sqlserver", col("TIMESTAMP WITH TIME ZONE"), "datetimeoffset"},
  };
  for (const auto& c : cases) EXPECT_EQ(kindOf(c.engine, c.desc), c.kind) << c.engine << " " << c.desc.typeName;
}

// containsAny is a substring test, so NVARCHAR matches CHAR and an empty list never matches.
// numericKind gives nothing for text names and for INTERVAL without a scale. DATE is a datetime on
// Oracle and a date on Firebird.
TEST(ColumnKind, Helpers) {
  EXPECT_TRUE(containsAny("NVARCHAR", {"BINARY", "CHAR"}));
  EXPECT_FALSE(containsAny("NVARCHAR", {"BINARY", "CLOB"}));
  EXPECT_FALSE(containsAny("X", {}));
  EXPECT_EQ(numericKind("NVARCHAR", col("NVARCHAR")), std::nullopt);
  EXPECT_EQ(numericKind("INTERVAL", col("INTERVAL")), std::nullopt);
  EXPECT_EQ(numericKind("INT", col("INT")), Kind::kInteger);
  EXPECT_EQ(temporalKind("oracle", "DATE"), Kind::kDateTime);
  EXPECT_EQ(temporalKind("firebird", "DATE"), Kind::kDate);
  EXPECT_EQ(temporalKind("sqlserver", "VARCHAR"), std::nullopt);
}

// planColumns returns two vectors parallel to the input. One holds the contract column (name, kind
// name, raw type name with its spaces kept); the other holds the ColPlan. A Firebird scale of -2
// becomes a decimal scale of 2, and -127 becomes 0. A lowercase uniqueidentifier on SQL Server
// sets uuid.
TEST(PlanColumns, ColumnsAndPlans) {
  auto named = [](std::string name, ColumnDesc c) {
    c.name = std::move(name);
    return c;
  };
  std::vector<ColumnDesc> cols = {
      named("price", colPS("INT64", 18, -2)),   named("id", col("INT")),
      named("g", col("uniqueidentifier")),      named("n", colPS("NUMBER", 0, -127)),
      named("amount", colPS("DECIMAL", 10, 3)), named("big", col(" bigint ")),
  };
  auto p = planColumns("sqlserver", cols);
  ASSERT_EQ(p.columns.size(), cols.size());
  ASSERT_EQ(p.plans.size(), cols.size());
  const contract::Column want[] = {
      {"price", "decimal", "INT64"}, {"id", "integer", "INT"},         {"g", "text", "uniqueidentifier"},
      {"n", "decimal", "NUMBER"},    {"amount", "decimal", "DECIMAL"}, {"big", "integer", " bigint "},
  };
  const ColPlan plans[] = {
      {Kind::kDecimal, 2, false}, {Kind::kInteger, 0, false},
      {Kind::kText, 0, true},     {Kind::kDecimal, 0, false},  // scale -127 is no scale
      {Kind::kDecimal, 3, false}, {Kind::kInteger, 0, false},
  };
  for (size_t k = 0; k < cols.size(); k++) {
    EXPECT_EQ(p.columns[k], want[k]) << k;
    EXPECT_EQ(p.plans[k], plans[k]) << k;
  }
  // Decimal columns are scanned as strings, while GUID and integer columns are not.
  EXPECT_FALSE(ScansAsString(p.plans[2]));  // GUIDs keep their bytes
  EXPECT_TRUE(ScansAsString(p.plans[0]));
  EXPECT_FALSE(ScansAsString(p.plans[1]));
  // Only SQL Server GUIDs have the swapped byte order.
  auto o = planColumns("oracle", {col("UNIQUEIDENTIFIER")});
  EXPECT_FALSE(o.plans[0].uuid);
  // A scale on a non-decimal column pads nothing.
  auto f = planColumns("firebird", {colPS("INT64", 18, 0), colPS("DOUBLE", 15, 4)});
  EXPECT_EQ(f.plans[0].scale, 0);
  EXPECT_EQ(f.plans[1].scale, 0);
  // No input columns give an empty plan.
  EXPECT_EQ(planColumns("oracle", {}).columns.size(), 0u);
}

}  // namespace
}  // namespace durev::sql
