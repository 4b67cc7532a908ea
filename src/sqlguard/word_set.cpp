/*
 * Defines the three word sets the guard consults: words refused when unquoted, function names
 * refused even when quoted, and the set operators. Each one is built by WordSet's constexpr
 * constructor under constinit. So an empty word, a duplicate or an overfull table reaches a throw
 * during constant initialization and fails the build, not the run.
 */
#include "sqlguard/word_set.h"

namespace durev::sqlguard {

// clang-format off
constinit const WordSet kRefusedWords{
    "INSERT",     "UPDATE",      "DELETE",      "MERGE",         "UPSERT",     "REPLACE",    "DROP",
    "ALTER",      "CREATE",      "TRUNCATE",    "RENAME",        "COMMENT",    "ADD",        "GRANT",
    "REVOKE",     "DENY",        "INTO",        "RECREATE",      "EXEC",       "EXECUTE",    "CALL",
    "BEGIN",      "DECLARE",     "SET",         "WHILE",         "IF",         "GOTO",       "RETURN",
    "BREAK",      "CONTINUE",    "RAISERROR",   "THROW",         "PRINT",      "RECEIVE",    "SEND",
    "CONVERSATION", "DISABLE",   "ENABLE",      "UPDATETEXT",    "WRITETEXT",  "READTEXT",   "OPEN",
    "CLOSE",      "REVERT",      "SETUSER",     "COMMIT",        "ROLLBACK",   "SAVEPOINT",  "SAVE",
    "TRAN",       "TRANSACTION", "ISOLATION",   "LOCK",          "TABLOCK",    "TABLOCKX",   "XLOCK",
    "UPDLOCK",    "HOLDLOCK",    "PAGLOCK",     "SERIALIZABLE",  "REPEATABLEREAD", "BACKUP", "RESTORE",
    "SHUTDOWN",   "KILL",        "DBCC",        "BULK",          "OPENROWSET", "OPENQUERY",  "OPENDATASOURCE",
    "OPENXML",    "WAITFOR",     "USE",         "RECONFIGURE",   "CHECKPOINT", "POST_EVENT",
};
// clang-format on

constinit const WordSet kRefusedFunctions{
    "GEN_ID", "NEXTVAL", "HTTPURITYPE", "DBURITYPE", "XDBURITYPE", "URIFACTORY",
};

// Entries must be upper case, because contains compares bytes exactly and the lexer hands over
// words already upper-cased.
constinit const WordSet kSetOperators{"UNION", "EXCEPT", "INTERSECT"};

}  // namespace durev::sqlguard
