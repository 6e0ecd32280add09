#include "sql/exec/executor.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "sql/exec/exec_fixture.h"

namespace quenlordb::sql::exec {
namespace {

using testing::affected;
using testing::kMax;
using testing::must;

class ExecutorTest : public testing::ExecFixture {};

TEST_F(ExecutorTest, TransactionResultsAndMessages) {
  EXPECT_EQ(must(execute_sql(*db, "BEGIN; COMMIT")), affected(0, std::nullopt, "COMMIT (0 writes)"));
  EXPECT_EQ(must(execute_sql(*db, "begin; rollback;")), affected(0, std::nullopt, "ROLLBACK (0 staged writes discarded)"));
  struct Case {
    const char* script;
    const char* message;
  };
  const Case errors[] = {
      {"BEGIN", "transaction left open; issue COMMIT or ROLLBACK"},
      {"BEGIN; BEGIN", "nested BEGIN is not supported"},
      {"COMMIT", "COMMIT requires an active transaction"},
      {"ROLLBACK", "ROLLBACK requires an active transaction"},
      {"BEGIN; COMMIT; COMMIT", "COMMIT requires an active transaction"},
      {"BEGIN; ROLLBACK; ROLLBACK", "ROLLBACK requires an active transaction"},
  };
  for (const Case& c : errors) {
    auto r = execute_sql(*db, c.script);
    ASSERT_FALSE(r) << c.script;
    EXPECT_EQ(r.error(), QuenlorError::sql_execution(c.message)) << c.script;
  }
}

TEST_F(ExecutorTest, CommitAppliesStagedWritesOldestFirst) {
  EXPECT_EQ(must(run("BEGIN")), affected(0, std::nullopt, "BEGIN"));
  must(write_put(*db, session, "t/a", "1"));
  must(write_put(*db, session, "t/b", "2"));
  must(write_put(*db, session, "t/a", "3"));
  SqlResult result = must(run("COMMIT"));
  const auto& commit = std::get<SqlResult::Affected>(result.value);
  EXPECT_EQ(commit.rows, 3u);
  EXPECT_EQ(commit.message, "COMMIT (3 writes)");
  EXPECT_FALSE(session.in_transaction());
  EXPECT_EQ(session.staged_count(), 0u);
  // The newer write to t/a was applied after the older one, and the reported timestamp is that of
  // the last put: t/a's version at it holds "3", the one before it "1".
  ASSERT_TRUE(commit.commit_ts);
  EXPECT_EQ(must(db->get("t/a")), "3");
  EXPECT_EQ(must(db->get("t/a", *commit.commit_ts)), "3");
  EXPECT_EQ(must(db->get("t/a", *commit.commit_ts - 1)), "1");
  EXPECT_EQ(must(db->get("t/b")), "2");
  // Applied with the SQL bounds.
  EXPECT_EQ(must(db->get("t/b", std::nullopt, kMax)), std::nullopt);
}

TEST_F(ExecutorTest, RollbackDiscardsStagedWrites) {
  must(run("BEGIN"));
  must(write_put(*db, session, "t/a", "1"));
  must(write_put(*db, session, "t/a", "2"));
  EXPECT_EQ(must(run("ROLLBACK")), affected(2, std::nullopt, "ROLLBACK (2 staged writes discarded)"));
  EXPECT_EQ(must(db->get("t/a")), std::nullopt);
  EXPECT_EQ(must(read_live_key(*db, session, "t/a")), std::nullopt);
  // The session leaves no trace of the discarded writes in a next transaction.
  must(run("BEGIN"));
  EXPECT_EQ(must(collect_visible_by_prefix(*db, session, "t/")), std::vector<LiveEntry>{});
}

TEST_F(ExecutorTest, FirstFailureEndsTheScript) {
  // Statements after a failure are not even parsed: the parse error of the third is not reported.
  auto r = execute_sql(*db, "BEGIN; BEGIN; this is not sql");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), QuenlorError::sql_execution("nested BEGIN is not supported"));
  r = execute_sql(*db, "BEGIN; COMMIT; this is not sql; COMMIT");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::SqlParse);
  r = execute_sql(*db, "'unterminated");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::SqlParse);
  r = execute_sql(*db, " ; ");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::SqlParse);
  r = execute_sql(*db, "BEGIN; SELECT '\xff'");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().kind(), ErrorKind::SqlExecution);
}

// Every kind of statement reaches the code of its kind: the result has the form that kind returns,
// and for the affected-rows form the message that code writes.
TEST_F(ExecutorTest, EveryStatementKindIsDispatched) {
  enum Form { kAffected, kRows, kExplain };
  struct Case {
    std::string sql;
    Form form;
    std::string message;  // the start of an Affected result's message
  };
  const std::string file = dir.file("t.csv");
  const std::vector<Case> cases = {
      {"BEGIN", kAffected, "BEGIN"},
      {"COMMIT", kAffected, "COMMIT (0 writes)"},
      {"BEGIN", kAffected, "BEGIN"},
      {"ROLLBACK", kAffected, "ROLLBACK (0 staged writes discarded)"},
      {"CREATE TABLE t (id TEXT PRIMARY KEY, n INT)", kAffected, "created table t"},
      {"CREATE VIEW v AS SELECT doc FROM t WHERE pk = 'a'", kAffected, "created view v"},
      {"CREATE INDEX i ON t (n)", kAffected, "created index i"},
      {"CREATE FULLTEXT INDEX f ON t (doc)", kAffected, "created fulltext index f"},
      {"DROP FULLTEXT INDEX f ON t", kAffected, "dropped fulltext index f"},
      {"CREATE TIMESERIES TABLE m (id TEXT PRIMARY KEY, ts INT, v REAL)", kAffected, "created timeseries table m"},
      {"ALTER TABLE t ADD COLUMN c TEXT", kAffected, "altered table t"},
      {"INSERT INTO t (pk, doc) VALUES ('a', '{}')", kAffected, "inserted 1 row"},
      {"INSERT INTO t (id, n) VALUES ('b', 1)", kAffected, "inserted 1 row"},
      {"UPDATE t SET n = 2 WHERE pk = 'b'", kAffected, "updated 1 row(s)"},
      {"DELETE FROM t WHERE pk = 'a'", kAffected, "deleted 1 row(s)"},
      {"SELECT * FROM t", kRows, ""},
      {"COPY t TO '" + file + "'", kAffected, "exported 1 rows"},
      {"COPY t FROM '" + file + "'", kAffected, "imported 1 rows"},
      {"SHOW TABLES", kRows, ""},
      {"DESCRIBE t", kRows, ""},
      {"SELECT pk FROM t UNION SELECT pk FROM m", kRows, ""},
      {"INSERT INTO t (id) VALUES ('c') RETURNING pk", kRows, ""},
      {"CREATE TABLE u AS SELECT * FROM t", kAffected, "created table u with"},
      {"EXPLAIN SELECT * FROM t", kExplain, ""},
      {"EXPLAIN ANALYZE SELECT * FROM t", kExplain, ""},
      {"EXPLAIN AI 'k'", kExplain, ""},
      {"ANALYZE t", kAffected, "ANALYZE t:"},
      {"DROP INDEX i ON t", kAffected, "dropped index i"},
      {"DROP VIEW v", kAffected, "dropped view v"},
      {"DROP TABLE u", kAffected, "dropped table u"},
  };
  std::vector<bool> seen(std::variant_size_v<parser::Statement::Node>);
  for (const Case& c : cases) {
    parser::Statement stmt = must(parser::parse_sql(c.sql));
    seen[stmt.node().index()] = true;
    Result<SqlResult> r = execute_stmt(*db, session, std::move(stmt));
    ASSERT_TRUE(r) << c.sql << ": " << r.error().to_string();
    EXPECT_EQ(r->value.index(), static_cast<std::size_t>(c.form)) << c.sql;
    if (c.form == kAffected) {
      EXPECT_TRUE(std::get<SqlResult::Affected>(r->value).message.starts_with(c.message)) << c.sql;
    }
  }
  for (std::size_t kind = 0; kind < seen.size(); ++kind) EXPECT_TRUE(seen[kind]) << "no case of kind " << kind;
}

// What a statement gave, as one comparable line: the rows (each parsed and written again, so that
// JSON spelt two ways compares equal), the affected count, or the error.
std::string outcome(const Result<SqlResult>& r) {
  if (!r) return "error: " + r.error().to_string();
  if (const auto* rows = std::get_if<SqlResult::Rows>(&r->value)) {
    std::string out = "rows:";
    for (const std::string& row : rows->rows.strings()) out += " " + nlohmann::json::parse(row).dump();
    return out;
  }
  if (const auto* a = std::get_if<SqlResult::Affected>(&r->value)) return "affected " + std::to_string(a->rows);
  return "explain";
}

// A string literal reaches the statement as written, or the statement fails, the same way on every
// path a statement takes: a script (split, then read straight from its text when it is a (pk, doc)
// INSERT, a point SELECT or a point UPDATE), one statement through parse_sql (which tries the same
// readers), and one statement through the token list and the grammar alone. A backslash escapes
// only a quote or a backslash.
TEST_F(ExecutorTest, StringLiteralsReachStatementsAsWrittenOnEveryPath) {
  struct Case {
    const char* written;               // between the quotes
    std::optional<std::string> value;  // none: refused, naming the escape
    const char* escape = "";
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"it\\'s", "it's"},
      {"a\\\\b", "a\\b"},
      {"\\\\\\'", "\\'"},
      {"C:\\\\new\\\\table", "C:\\new\\table"},
      {"é€𝄞 \\\\u00e9", "é€𝄞 \\u00e9"},
      {"a;b", "a;b"},
      {"C:\\new", std::nullopt, "n"},
      {"Jos\\u00e9", std::nullopt, "u"},
      {"a\\tb", std::nullopt, "t"},
      {"\\\"q\\\"", std::nullopt, "\""},
      {"\\\\\\é", std::nullopt, "é"},
  };
  // Each form, with {} for the literal; the first three have readers of their own.
  const std::vector<std::string> forms = {
      "INSERT INTO {t} (pk, doc) VALUES ('{}', '{\"n\": 1}')",
      "UPDATE {t} SET v = '{}' WHERE pk = '{}'",
      "SELECT * FROM {t} WHERE pk = '{}'",
      "SELECT v FROM {t} WHERE v = '{}'",
      "INSERT INTO {t} (pk, v) VALUES ('typed', '{}')",
      "SELECT count(*) FROM {t} WHERE v = '{}'",
  };
  const auto fill = [](std::string form, std::string_view table, std::string_view literal) {
    form.replace(form.find("{t}"), 3, table);
    for (std::size_t at; (at = form.find("{}")) != std::string::npos;) form.replace(at, 2, literal);
    return form;
  };
  const auto by_grammar = [&](std::string_view sql) -> Result<SqlResult> {
    std::vector<parser::Token> tokens;
    parser::Statement stmt = TRY(parser::parse_valid_utf8_sql_by_grammar(sql, tokens));
    const std::optional<std::uint64_t> mark = deferred_mark(session, stmt);
    return finish_script(*db, session, execute_stmt(*db, session, std::move(stmt)), mark);
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string script_table = "s" + std::to_string(n), parsed_table = "p" + std::to_string(n),
                      grammar_table = "g" + std::to_string(n);
    ++n;
    for (const std::string& table : {script_table, parsed_table, grammar_table}) create_table(table);
    std::vector<std::string> want;
    if (c.value) {
      const nlohmann::json v = *c.value;
      want = {"affected 1", "affected 1",
              "rows: " + nlohmann::json{{"doc", {{"n", 1}, {"v", v}}}, {"pk", v}}.dump(),
              "rows: " + nlohmann::json{{"v", v}}.dump(), "affected 1", "rows: 2"};
      EXPECT_TRUE(parser::parse_row_insert(fill(forms[0], "t", c.written))) << c.written;
      EXPECT_TRUE(parser::read_pk_update(fill(forms[1], "t", c.written))) << c.written;
      EXPECT_TRUE(parser::read_pk_select(fill(forms[2], "t", c.written))) << c.written;
    } else {
      const std::string refused = "error: sql parse error: unsupported escape \\" + std::string(c.escape) +
                                  " in a string literal; write \\\\ for a backslash";
      want.assign(forms.size(), refused);
    }
    std::vector<std::string> script, parsed, grammar;
    for (const std::string& form : forms) {
      script.push_back(outcome(execute_sql(*db, fill(form, script_table, c.written))));
      parsed.push_back(outcome(run(fill(form, parsed_table, c.written))));
      grammar.push_back(outcome(by_grammar(fill(form, grammar_table, c.written))));
    }
    EXPECT_EQ(script, want) << c.written;
    EXPECT_EQ(parsed, want) << c.written;
    EXPECT_EQ(grammar, want) << c.written;
    if (!c.value) {
      // A refused literal stops the whole script before its first statement runs.
      const std::string first = "INSERT INTO " + script_table + " (pk, doc) VALUES ('first', '{}'); ";
      EXPECT_EQ(outcome(execute_sql(*db, first + fill(forms[0], script_table, c.written))), want[0]);
      EXPECT_EQ(scan(facet::relational::row_key(script_table, "")), std::vector<LiveEntry>{}) << c.written;
    }
  }
}

}  // namespace
}  // namespace quenlordb::sql::exec
