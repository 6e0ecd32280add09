/*
 * Tests the SQL statement parser in two ways. Table-driven cases pair a SQL text with the outcome
 * text expected, either a statement's debug text or "error: " and the message. Randomized cases
 * assemble INSERT, SELECT and UPDATE texts from fragment lists and check that
 * testing::parse_outcome agrees with by_grammar. by_grammar runs the tokenizer,
 * Parser::parse_statement, try_parse_set_op and a check for trailing tokens, in that order. When
 * parse_pk_select or parse_pk_update reads a text directly, the tests also require the exact
 * statement the grammar builds.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "parse_outcome.h"

namespace quenlordb::sql::parser {
namespace {

using testing::expect_outcomes;
using testing::select_text;

// Keywords match in any case and a single trailing ";" is accepted. BEGIN takes no TRANSACTION
// word, and ANALYZE and DESCRIBE need a bare identifier, so a quoted name fails.
TEST(StatementParserTest, TransactionWordsAnalyzeShowDescribe) {
  expect_outcomes({
      {"begin", "Begin"},
      {"Commit", "Commit"},
      {"ROLLBACK;", "Rollback"},
      {"BEGIN TRANSACTION", "error: unexpected trailing tokens"},
      {"ANALYZE Events", R"(Analyze { table: "Events" })"},
      {"ANALYZE 't'", "error: expected identifier"},
      {"SHOW TABLES", "ShowTables"},
      {"show tables x", "error: unexpected trailing tokens"},
      {"SHOW VIEWS", "error: expected keyword TABLES"},
      {"DESCRIBE t", R"(Describe { table: "t" })"},
      {"DESCRIBE", "error: expected identifier"},
  });
}

// A first token that starts no known statement is rejected as unsupported. That includes a string
// literal, an opening parenthesis and a lone ";".
TEST(StatementParserTest, UnknownFirstTokenIsUnsupported) {
  expect_outcomes({
      {"MERGE INTO t", "error: unsupported SQL statement"},
      {"'SELECT'", "error: unsupported SQL statement"},
      {"(SELECT * FROM t)", "error: unsupported SQL statement"},
      {";", "error: unsupported SQL statement"},
  });
}

// EXPLAIN AI takes only a string-literal key. EXPLAIN ANALYZE wraps a whole statement, so "ANALYZE
// t" after it is the ANALYZE statement. EXPLAIN nests to any depth, each level wrapping the next.
TEST(StatementParserTest, ExplainForms) {
  expect_outcomes({
      {"EXPLAIN AI 'k'", R"(ExplainAi { key: "k" })"},
      {"explain ai 'k' 'l'", "error: unexpected trailing tokens"},
      {"EXPLAIN AI k", "error: expected string literal"},
      {"EXPLAIN ANALYZE SELECT * FROM t", "ExplainAnalyze(" + select_text({}) + ")"},
      {"EXPLAIN ANALYZE t", "error: unsupported SQL statement"},
      {"EXPLAIN ANALYZE ANALYZE t", R"(ExplainAnalyze(Analyze { table: "t" }))"},
      {"EXPLAIN EXPLAIN EXPLAIN ANALYZE SHOW TABLES", "Explain(Explain(ExplainAnalyze(ShowTables)))"},
      {"EXPLAIN", "error: unsupported SQL statement"},
      // A set operation after EXPLAIN attaches outside it.
      {"EXPLAIN SHOW TABLES UNION SELECT * FROM t",
       "SetOp { op: Union, left: Explain(ShowTables), right: " + select_text({}) + " }"},
  });
}

// The column type is any identifier and is not checked ("NOPE" passes). Table and column names
// keep the case they were written in.
TEST(StatementParserTest, AlterTableAddColumn) {
  expect_outcomes({
      {"ALTER TABLE t ADD COLUMN c NOPE", R"(AlterTableAddColumn { table: "t", column: "c", column_type: "NOPE" })"},
      {"alter table T add column C int", R"(AlterTableAddColumn { table: "T", column: "C", column_type: "int" })"},
      {"ALTER t ADD COLUMN c INT", "error: expected keyword TABLE"},
      {"ALTER TABLE 't'", "error: expected identifier"},
      {"ALTER TABLE t DROP COLUMN c", "error: expected keyword ADD"},
      {"ALTER TABLE t ADD c INT", "error: expected keyword COLUMN"},
      {"ALTER TABLE t ADD COLUMN c", "error: expected identifier"},
  });
}

// What the token list and the grammar read from sql (a trailing ";" dropped, then one statement, a
// set operation's tail and nothing more), or their failure.
Result<Statement> by_grammar(std::string_view sql) {
  // A tokenizer failure is returned as this function's own error before any parsing.
  std::vector<Token> tokens = TRY(tokenize(sql));
  std::span<const Token> list = tokens;
  // Only one trailing ";" is dropped. With ";;" the list keeps one ";", which the check for
  // trailing tokens then rejects.
  if (!list.empty() && list.back().is_symbol(';')) list = list.first(list.size() - 1);
  Parser p(list);
  Statement stmt = TRY(p.parse_statement());
  // The set-operation tail is offered after every kind of statement, which is why "BEGIN EXCEPT
  // SELECT ..." parses below.
  stmt = TRY(p.try_parse_set_op(std::move(stmt)));
  // Whatever the statement and its tail leave unread is an error. For example, "BEGIN TRANSACTION"
  // stops after BEGIN.
  if (!p.at_end()) return fail(QuenlorError::sql_parse("unexpected trailing tokens"));
  return stmt;
}

// The debug text of by_grammar's statement, or "error: " and its message.
std::string outcome_by_grammar(std::string_view sql) {
  Result<Statement> stmt = by_grammar(sql);
  // A failed Result converts to false, so the error branch takes the message.
  return stmt ? debug_text(*stmt) : "error: " + stmt.error().message();
}

// The (pk, doc) INSERT is read straight from its text; every text must parse as the token list
// and the grammar read it, to the same statement or the same error. Spelt with every spacing,
// case, name, literal and ending that the two ways could read differently.

TEST(StatementParserTest, RowInsertReadFromTheTextAgreesWithTheGrammar) {
  // Besides ASCII blanks, the list holds multibyte spacing characters, which a text reader and the
  // tokenizer could classify differently.
  const std::vector<std::string> space = {"", " ", "  ", "\t", "\n ", "\u00a0", "\u3000"};
  const std::vector<std::string> insert = {"INSERT", "insert", "InSeRt", "INSERTS", "INSER"};
  const std::vector<std::string> into = {"INTO", "into", "INTOx", "IN"};
  // Names that are not plain identifiers, such as a keyword, a dotted or quoted name, a leading
  // digit or an empty string, must fail the same way on both paths.
  const std::vector<std::string> table = {"users", "t-1", "_t9", "$1", "1t", "VALUES", "t.x", "'t'", ""};
  const std::vector<std::string> pk = {"pk", "PK", "pkx", "doc", "p-k"};
  const std::vector<std::string> doc = {"doc", "DOC", "docs", "pk", "doc,x"};
  const std::vector<std::string> values = {"VALUES", "values", "VALUE", "VALUES("};
  // Escaped quotes and backslashes, doubled quotes, multibyte text, unterminated literals, a
  // double-quoted string, a number and two adjacent literals probe where the direct reader's
  // literal scanning could diverge.
  const std::vector<std::string> literal = {
      "'a'", "'{\"k\":1}'", "''", "'it\\'s'", "'a\\\\'", "'\\n\\\\\\''", "'é€'", "'\\é'", "'a''b'", "'a", "'a\\",
      "'a;b'", "\"a\"", "5", "'a' 'b'",
  };
  // Endings cover repeated or spaced semicolons, a comment after ";", a set operation, stray
  // tokens and a trailing non-ASCII space.
  const std::vector<std::string> ending = {"", ";", " ;", "; ", ";;", "; ;", " UNION SELECT * FROM t", " x", ")",
                                           "\u00a0", " ; -- x"};
  // A fixed seed makes all 6000 texts the same on every run, so a failing text can be reproduced.
  std::mt19937 rng(3);
  const auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
  // rng() % 3 is nonzero two times in three, so the first (valid) entry is chosen with chance 2/3
  // + 1/(3n). For the five INSERT spellings that is 11/15, which keeps most texts close to the
  // valid form.
  const auto pick_mostly = [&](const std::vector<std::string>& from) { return rng() % 3 ? from[0] : pick(from); };
  for (int n = 0; n < 6000; ++n) {
    // Each gap is one plain space half the time and an entry of the spacing list otherwise.
    const auto s = [&] { return rng() % 2 ? std::string(" ") : pick(space); };
    // The parentheses and comma are always present, so the variation lies in words, names,
    // literals, spacing and the ending.
    const std::string sql = s() + pick_mostly(insert) + " " + s() + pick_mostly(into) + " " + s() + pick_mostly(table) + s() +
                            "(" + s() + pick_mostly(pk) + s() + "," + s() + pick_mostly(doc) + s() + ")" + s() +
                            pick_mostly(values) + s() + "(" + s() + pick(literal) + s() + "," + s() + pick(literal) + s() +
                            ")" + pick_mostly(ending);
    // Streaming sql into the assertion prints the offending text when the outcomes differ.
    EXPECT_EQ(testing::parse_outcome(sql), outcome_by_grammar(sql)) << sql;
  }
}

// The point SELECT is read straight from its text too, to the statement the grammar reads or to
// nothing (the grammar then reads it, or fails as it fails).
TEST(StatementParserTest, PkSelectReadFromTheTextAgreesWithTheGrammar) {
  const std::vector<std::string> space = {"", " ", "  ", "\t", "\n ", "\u00a0"};
  const std::vector<std::string> select = {"SELECT", "select", "SeLeCt", "SELECTS", "SELEC"};
  // Column lists include aliases, several items, a function call, literals and a qualified name.
  // The direct reader must decline all of these unless the grammar reads the same statement.
  const std::vector<std::string> item = {"doc", "DOC", "pk", "Pk", "*", "docs", "d-oc", "doc AS x", "doc x", "doc, pk",
                                         "count(*)", "true", "null", "t.doc", "'doc'", "* , doc", ""};
  const std::vector<std::string> from = {"FROM", "from", "FROMx", "FRO"};
  // Table forms include keywords, a table function, aliases and a join, none of which a
  // single-table point read can represent.
  const std::vector<std::string> table = {"users", "t-1", "_t9", "$1", "1t", "WHERE", "JOIN", "AS", "t.x", "'t'",
                                          "read_csv('f')", "t AS u", "t u", "t JOIN u ON t.pk = u.pk", ""};
  const std::vector<std::string> where = {"WHERE", "where", "WHEREx", "WHER"};
  const std::vector<std::string> pk = {"pk", "PK", "pkx", "doc", "p-k", "t.pk", "'pk'", "pk.x"};
  // Operators other than a single "=" must send the text to the grammar.
  const std::vector<std::string> op = {"=", "==", "!=", "<", "= =", "IS", "LIKE"};
  const std::vector<std::string> literal = {"'a'", "''", "'it\\'s'", "'a\\\\'", "'é€'", "'a''b'", "'a",
                                            "'a;b'", "\"a\"", "5", "'a' 'b'", "x", "'a' || 'b'", "'C:\\new'",
                                            "'\\é'", "'a\\"};
  // Extra conditions, LIMIT, AS OF, ORDER BY and set operations are clauses the direct read must
  // either reproduce exactly or decline.
  const std::vector<std::string> ending = {"", ";", " ;", "; ", ";;", " AND x = 1", " OR pk = 'b'", " LIMIT 1",
                                           " AS OF 3", " ORDER BY pk", " UNION SELECT * FROM t", " x", ")",
                                           "\u00a0", " ; -- x", " -- x"};
  std::mt19937 rng(4);
  const auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
  const auto pick_mostly = [&](const std::vector<std::string>& from) { return rng() % 3 ? from[0] : pick(from); };
  // Counts the texts the direct reader accepted. This shows the equality check below was actually
  // exercised.
  int fast = 0;
  for (int n = 0; n < 6000; ++n) {
    const auto s = [&] { return rng() % 2 ? std::string(" ") : pick(space); };
    const std::string sql = s() + pick_mostly(select) + " " + s() + pick_mostly(item) + " " + s() + pick_mostly(from) +
                            " " + s() + pick_mostly(table) + " " + s() + pick_mostly(where) + " " + s() +
                            pick_mostly(pk) + s() + pick_mostly(op) + s() + pick(literal) + pick_mostly(ending);
    EXPECT_EQ(testing::parse_outcome(sql), outcome_by_grammar(sql)) << sql;
    // An empty optional means the direct reader declined, and only the outcome comparison above
    // applies.
    const std::optional<Statement> read = parse_pk_select(sql);
    if (!read) continue;
    ++fast;
    const Result<Statement> grammar = by_grammar(sql);
    // A directly read text that the grammar rejects ends the test here, since comparing against a
    // failed Result is meaningless.
    ASSERT_TRUE(grammar) << sql << ": " << grammar.error().message();
    EXPECT_EQ(*read, *grammar) << sql;
  }
  // At least 100 of the 6000 texts must take the direct path.
  EXPECT_GT(fast, 100);
  // Anchors both sides: the plain point read is taken directly, and one extra AND condition makes
  // the reader decline.
  EXPECT_TRUE(parse_pk_select("SELECT doc FROM users WHERE pk = 'u1'"));
  EXPECT_FALSE(parse_pk_select("SELECT doc FROM users WHERE pk = 'u1' AND 1 = 1"));
}

// The point UPDATE is read straight from its text too, to the statement the grammar reads or to
// nothing (the grammar then reads it, or fails as it fails).
TEST(StatementParserTest, PkUpdateReadFromTheTextAgreesWithTheGrammar) {
  const std::vector<std::string> space = {"", " ", "  ", "\t", "\n ", "\u00a0"};
  const std::vector<std::string> update = {"UPDATE", "update", "UpDaTe", "UPDATES", "UPDAT"};
  const std::vector<std::string> table = {"users", "t-1", "_t9", "$1", "1t", "SET", "WHERE", "t.x", "'t'", "t AS u", ""};
  const std::vector<std::string> set = {"SET", "set", "SETS", "SE"};
  const std::vector<std::string> column = {"status", "doc", "DOC", "pk", "WHERE", "a-b", "t.x", "'a'", "a.b", "", "1a"};
  // Values the text form reads, then others.
  const std::vector<std::string> value = {"'x'", "''", "'it\\'s'", "'a\\\\'", "'é€'", "'{\"k\":1}'", "7", "007",
                                          "2.5", "99999999999999999999999999", "1.0000000000000001", "'a''b'", "'a",
                                          "2.", "2.x", ".5", "1e5", "5x", "-1", "1 + 1", "NULL", "true", "x",
                                          "'a' || 'b'", "'a' 'b'", "'C:\\new'", "'\\\\\\t'", "'\\é'"};
  // The first 11 values are the ones the direct form accepts. Each assignment draws from them
  // three times in four, because rng() % 4 is zero only once in four.
  const std::vector<std::string> read_values(value.begin(), value.begin() + 11);
  const std::vector<std::string> where = {"WHERE", "where", "WHEREx", "WHER"};
  const std::vector<std::string> pk = {"pk", "PK", "pkx", "doc", "p-k", "t.pk", "'pk'"};
  const std::vector<std::string> op = {"=", "==", "!=", "<", "= =", "IS"};
  // Besides valid literals, the list holds an unterminated string, a double-quoted string, a bare
  // identifier and a concatenation.
  const std::vector<std::string> literal = {"'a'", "''", "'it\\'s'", "'é€'", "'a''b'", "'a", "\"a\"", "5", "x",
                                            "'a' || 'b'", "'C:\\new'", "'a\\"};
  // VALID AT and AS OF endings are clauses the grammar accepts after WHERE, so the direct reader
  // must either include them or decline.
  const std::vector<std::string> ending = {"", ";", " ;", "; ", ";;", " AND x = 1", " OR pk = 'b'", " AS OF 3",
                                           " VALID AT 3", " x", ")", "\u00a0", " ; -- x", " -- x"};
  std::mt19937 rng(5);
  const auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
  const auto pick_mostly = [&](const std::vector<std::string>& from) { return rng() % 3 ? from[0] : pick(from); };
  int fast = 0;
  // There are more iterations than for SELECT because each text carries one to three assignments
  // to vary.
  for (int n = 0; n < 8000; ++n) {
    const auto s = [&] { return rng() % 2 ? std::string(" ") : pick(space); };
    std::string sql = s() + pick_mostly(update) + " " + s() + pick_mostly(table) + " " + s() + pick_mostly(set);
    // count is 1 to 3. The first assignment follows a space, and each later one is preceded by a
    // comma.
    for (std::size_t i = 0, count = 1 + rng() % 3; i < count; ++i) {
      sql += (i ? s() + "," : std::string(" ")) + s() + pick_mostly(column) + s() + "=" + s() +
             pick(rng() % 4 ? read_values : value);
    }
    sql += " " + s() + pick_mostly(where) + " " + s() + pick_mostly(pk) + s() + pick_mostly(op) + s() + pick(literal) +
           pick_mostly(ending);
    EXPECT_EQ(testing::parse_outcome(sql), outcome_by_grammar(sql)) << sql;
    const std::optional<Statement> read = parse_pk_update(sql);
    if (!read) continue;
    ++fast;
    const Result<Statement> grammar = by_grammar(sql);
    ASSERT_TRUE(grammar) << sql << ": " << grammar.error().message();
    EXPECT_EQ(*read, *grammar) << sql;
  }
  EXPECT_GT(fast, 100) << "texts read straight";
  EXPECT_TRUE(parse_pk_update("UPDATE users SET status = 'x' WHERE pk = 'u1'"));
  // The direct path accepts several assignments, doc assigned twice, a decimal number, "PK" in
  // upper case and a trailing ";".
  EXPECT_TRUE(parse_pk_update("UPDATE users SET doc = '{}', doc = 'x', n = 2.5 WHERE PK = 'u1';"));
  EXPECT_FALSE(parse_pk_update("UPDATE users SET status = 'x' WHERE pk = 'u1' AND 1 = 1"));
}

// Only the columns (pk, doc), in that order and in any case, with two string literals, give the
// plain Insert form. Other column lists give InsertTyped, or InsertReturning when RETURNING
// follows. A single VALUES row is read, and the column and value counts must match.
TEST(StatementParserTest, InsertForms) {
  expect_outcomes({
      {"INSERT INTO t (PK, Doc) VALUES ('a', '{}')", R"(Insert { table: "t", pk: "a", doc: "{}" })"},
      {"INSERT INTO t (doc, pk) VALUES ('{}', 'a')",
       R"(InsertTyped { table: "t", columns: ["doc", "pk"], values: [StringLit("{}"), StringLit("a")] })"},
      {"INSERT INTO t (a) VALUES (1) RETURNING *, a AS x",
       R"(InsertReturning { table: "t", columns: ["a"], values: [NumberLit(1.0)], )"
       R"(returning: [AllColumns, Expr { expr: Column("a"), alias: Some("x") }] })"},
      {"INSERT INTO t (pk, doc, n) VALUES ('a', '{}', 2)",
       R"(InsertTyped { table: "t", columns: ["pk", "doc", "n"], values: [StringLit("a"), StringLit("{}"), NumberLit(2.0)] })"},
      // The pk/doc form takes literals only and reads no RETURNING.
      {"INSERT INTO t (pk, doc) VALUES ('a', 5)", "error: expected string literal"},
      {"INSERT INTO t (pk, doc) VALUES ('a' '{}')", "error: expected symbol ,"},
      {"INSERT INTO t (pk, doc) VALUES ('a', '{}') RETURNING *", "error: unexpected trailing tokens"},
      {"INSERT INTO t (a, b) VALUES (1)", "error: column count does not match value count"},
      {"INSERT INTO t (a) VALUES (1, 2)", "error: column count does not match value count"},
      {"INSERT INTO t (a) VALUES (1), (2)", "error: unexpected trailing tokens"},
      {"INSERT t (a) VALUES (1)", "error: expected keyword INTO"},
      {"INSERT INTO (a) VALUES (1)", "error: expected identifier"},
      {"INSERT INTO t a VALUES (1)", "error: expected symbol ("},
      {"INSERT INTO t () VALUES ()", "error: expected identifier"},
      {"INSERT INTO t (a b) VALUES (1)", "error: expected symbol )"},
      {"INSERT INTO t (a) (1)", "error: expected keyword VALUES"},
      {"INSERT INTO t (a) VALUES 1", "error: expected symbol ("},
      {"INSERT INTO t (a) VALUES (1", "error: expected symbol )"},
      {"INSERT INTO t (a) VALUES (1) RETURNING a AS", "error: expected identifier"},
  });
}

// set_doc is taken only when the first assignment names doc, and that assignment then leaves the
// assignment list. Temporal clauses may follow WHERE in either order, and a WHERE after them is
// trailing. VALID AT and AS OF need an integer literal.
TEST(StatementParserTest, UpdateAssignmentsAndClauses) {
  expect_outcomes({
      {"UPDATE t SET a = 1",
       R"(Update { table: "t", set_doc: Null, set_assignments: [("a", NumberLit(1.0))], filter: None, as_of: None, valid_at: None })"},
      {"UPDATE t SET doc = '{}', a = 1",
       R"(Update { table: "t", set_doc: StringLit("{}"), set_assignments: [("a", NumberLit(1.0))], filter: None, as_of: None, valid_at: None })"},
      // Only the first assignment is looked at for doc.
      {"UPDATE t SET a = 1, DOC = '{}'",
       R"(Update { table: "t", set_doc: Null, set_assignments: [("a", NumberLit(1.0)), ("DOC", StringLit("{}"))], filter: None, as_of: None, valid_at: None })"},
      {"UPDATE t SET a = 1 WHERE pk = 'x' VALID AT 10 AS OF 20",
       R"(Update { table: "t", set_doc: Null, set_assignments: [("a", NumberLit(1.0))], )"
       R"(filter: Some(BinOp { left: Column("pk"), op: Eq, right: StringLit("x") }), as_of: Some(20), valid_at: Some(10) })"},
      // Temporal clauses repeat and the last of each wins.
      {"UPDATE t SET a = 1 AS OF 5 VALID AT 1 AS OF 7",
       R"(Update { table: "t", set_doc: Null, set_assignments: [("a", NumberLit(1.0))], filter: None, as_of: Some(7), valid_at: Some(1) })"},
      {"UPDATE t SET a = 1 AS OF 5 WHERE x", "error: unexpected trailing tokens"},
      {"UPDATE t SET a = 1 AS 5", "error: unexpected trailing tokens"},
      {"UPDATE t SET a = 1 VALID 5", "error: expected keyword AT"},
      {"UPDATE t SET a = 1 AS OF x", "error: expected numeric literal"},
      {"UPDATE t SET a = 1 VALID AT 2.5", "error: invalid number"},
      {"UPDATE t SET a = 1 FOR SYSTEM_TIME ALL", "error: unexpected trailing tokens"},
      {"UPDATE t a = 1", "error: expected keyword SET"},
      {"UPDATE t SET a 1", "error: expected symbol ="},
      {"UPDATE t SET a = 1,", "error: expected identifier"},
      {"UPDATE t SET 'a' = 1", "error: expected identifier"},
  });
}

// DELETE reads its filter and temporal clauses the way UPDATE does, and repeated VALID AT keeps
// the last value.
TEST(StatementParserTest, DeleteForms) {
  expect_outcomes({
      {"DELETE FROM t", R"(Delete { table: "t", filter: None, as_of: None, valid_at: None })"},
      {"delete from t where pk = 'a' as of 3 valid at 4 valid at 5",
       R"(Delete { table: "t", filter: Some(BinOp { left: Column("pk"), op: Eq, right: StringLit("a") }), as_of: Some(3), valid_at: Some(5) })"},
      {"DELETE t", "error: expected keyword FROM"},
      {"DELETE FROM", "error: expected identifier"},
      {"DELETE FROM t VALID AT 1 WHERE x", "error: unexpected trailing tokens"},
  });
}

// DROP requires ON for both index forms and reads no IF EXISTS.
TEST(StatementParserTest, DropForms) {
  expect_outcomes({
      {"DROP TABLE t", R"(DropTable { table: "t" })"},
      {"DROP VIEW v", R"(DropView { view: "v" })"},
      {"DROP INDEX i ON t", R"(DropIndex { index: "i", table: "t" })"},
      {"drop fulltext index f on t", R"(DropFulltextIndex { index: "f", table: "t" })"},
      {"DROP INDEX i", "error: expected keyword ON"},
      {"DROP FULLTEXT f ON t", "error: expected keyword INDEX"},
      {"DROP FULLTEXT INDEX f ON", "error: expected identifier"},
      {"DROP SCHEMA s", "error: expected TABLE, VIEW, FULLTEXT INDEX, or INDEX after DROP"},
      {"DROP", "error: expected TABLE, VIEW, FULLTEXT INDEX, or INDEX after DROP"},
      {"DROP TABLE IF EXISTS t", "error: unexpected trailing tokens"},
      {"DROP TABLE", "error: expected identifier"},
  });
}

// The format may come after FORMAT, WITH, WITH FORMAT or on its own, in any case. With no format,
// or a bare WITH, it defaults to Csv, and an unknown format word is left over as trailing tokens.
TEST(StatementParserTest, CopyFormsAndFormats) {
  expect_outcomes({
      {"COPY t TO '/tmp/a.json' FORMAT json", R"(CopyTo { table: "t", path: "/tmp/a.json", format: Json })"},
      {"COPY t TO '/tmp/a.json' WITH json", R"(CopyTo { table: "t", path: "/tmp/a.json", format: Json })"},
      {"COPY t TO '/tmp/a.json' json", R"(CopyTo { table: "t", path: "/tmp/a.json", format: Json })"},
      {"COPY t TO '/tmp/a' WITH FORMAT NDJSON", R"(CopyTo { table: "t", path: "/tmp/a", format: Ndjson })"},
      {"COPY t FROM '/tmp/a' Parquet", R"(CopyFrom { table: "t", path: "/tmp/a", format: Parquet })"},
      {"COPY t FROM '/tmp/a' WITH FORMAT csv", R"(CopyFrom { table: "t", path: "/tmp/a", format: Csv })"},
      {"COPY t TO '/tmp/a'", R"(CopyTo { table: "t", path: "/tmp/a", format: Csv })"},
      {"COPY t TO '/tmp/a' WITH", R"(CopyTo { table: "t", path: "/tmp/a", format: Csv })"},
      {"COPY t TO '/tmp/a' WITH FORMAT xml", "error: unexpected trailing tokens"},
      {"COPY t TO '/tmp/a' FORMAT WITH json", "error: unexpected trailing tokens"},
      {"COPY t INTO '/tmp/a'", "error: expected TO or FROM after COPY table"},
      {"COPY t", "error: expected TO or FROM after COPY table"},
      {"COPY t TO a", "error: expected string literal"},
      {"COPY '/tmp/a' TO t", "error: expected identifier"},
  });
}

// parse_sql offers a set operation after every statement, not only after queries.
TEST(StatementParserTest, SetOperationTailAttachesToAnyStatement) {
  // The right side of a set operation must be a SELECT, so "COMMIT UNION ROLLBACK" fails at the
  // keyword check.
  expect_outcomes({
      {"INSERT INTO t (pk, doc) VALUES ('a', '{}') UNION SELECT * FROM t",
       R"(SetOp { op: Union, left: Insert { table: "t", pk: "a", doc: "{}" }, right: )" + select_text({}) + " }"},
      {"BEGIN EXCEPT SELECT * FROM t", "SetOp { op: Except, left: Begin, right: " + select_text({}) + " }"},
      {"COMMIT UNION ROLLBACK", "error: expected keyword SELECT"},
  });
}

}  // namespace
}  // namespace quenlordb::sql::parser
