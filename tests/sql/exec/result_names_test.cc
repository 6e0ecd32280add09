// The output names of a SELECT list, in every form that names result columns: two items that
// would write one member are refused before any row is returned, unless they give the same value.
#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "facet/relational/keys.h"
#include "sql/exec/exec_fixture.h"

namespace quenlordb::sql::exec::testing {
namespace {

using Rows = std::vector<std::string>;

class ResultNamesTest : public ExecFixture {
 protected:
  void SetUp() override {
    ExecFixture::SetUp();
    create_table("t");
    put_row("t", "k1", R"({"a":1,"b":2,"name":"x"})");
    put_row("t", "k2", R"({"a":3,"b":2,"name":"y"})");
    create_table("u");
    put_row("u", "k1", R"({"c":5})");
    must(run("CREATE VIEW v AS SELECT doc FROM t WHERE pk = 'k1'"));
    must(run("CREATE TABLE typed (id TEXT PRIMARY KEY, n INT)"));
  }

  static std::string clash(std::string_view name) {
    return "sql execution error: two result columns are named " + std::string(name) +
           "; give one of them another name with AS";
  }
};

TEST_F(ResultNamesTest, ItemsThatShareANameAreRefusedInEveryForm) {
  struct Case {
    const char* sql;
    const char* name;  // the name the message gives
  };
  const Case cases[] = {
      // Plain: on a scan, a point read, ORDER BY with LIMIT, and an aliased item beside `*`.
      {"SELECT a + 1, a * 2 FROM t", "?"},
      {"SELECT coalesce(a, 'x'), coalesce(a, 'y') FROM t", "coalesce(a, ?)"},
      {"SELECT a AS x, b AS x FROM t", "x"},
      {"SELECT a, b AS a FROM t WHERE pk = 'k1'", "a"},
      {"SELECT a + 1, b + 1 FROM t ORDER BY a LIMIT 1", "?"},
      {"SELECT *, a AS pk FROM t", "pk"},
      {"SELECT *, doc.a AS doc FROM t", "doc"},
      {"SELECT a + 1, b + 1 FROM t WHERE a > 100", "?"},  // also when no row would be returned
      // Grouped, with and without GROUP BY; count(*) and COUNT(*) are not written alike.
      {"SELECT sum(a), max(a) AS sum_a FROM t", "sum_a"},
      {"SELECT b, count(*), count(a) AS count FROM t GROUP BY b", "count"},
      {"SELECT max(a) + 1, min(a) + 1 FROM t", "?"},
      {"SELECT count(*), COUNT(*) FROM t GROUP BY b", "count"},
      // Windowed.
      {"SELECT row_number() OVER (ORDER BY a), row_number() OVER (ORDER BY b) FROM t", "row_number()"},
      {"SELECT pk, rank() OVER (ORDER BY a) AS pk FROM t", "pk"},
      // Joined, and joined and grouped; `*` there names left_doc, pk and right_doc.
      {"SELECT t.a + 1, u.c + 1 FROM t JOIN u ON t.pk = u.pk", "?"},
      {"SELECT *, u.c AS right_doc FROM t JOIN u ON t.pk = u.pk", "right_doc"},
      {"SELECT *, left_doc FROM t JOIN u ON t.pk = u.pk", "left_doc"},
      {"SELECT count(*) AS n, sum(t.a) AS n FROM t JOIN u ON t.pk = u.pk", "n"},
      // Over a view, a CTE and a subquery, inside and outside; either side of a set operation.
      {"SELECT a + 1, b + 1 FROM v", "?"},
      {"WITH c AS (SELECT a + 1, a + 2 FROM t) SELECT * FROM c", "?"},
      {"WITH c AS (SELECT a FROM t) SELECT a AS z, a + 1 AS z FROM c", "z"},
      {"SELECT * FROM (SELECT a AS x, b AS x FROM t) AS s", "x"},
      {"SELECT x AS y, x + 1 AS y FROM (SELECT a AS x FROM t) AS s", "y"},
      {"SELECT a FROM t UNION SELECT a AS x, b AS x FROM t", "x"},
      // The statements that run a query.
      {"EXPLAIN ANALYZE SELECT a + 1, a + 2 FROM t", "?"},
      {"CREATE TABLE copied AS SELECT a AS x, b AS x FROM t", "x"},
      // RETURNING, where `*` names the listed columns; the row is not written.
      {"INSERT INTO typed (id, n) VALUES ('r1', 1) RETURNING n + 1, n + 2", "?"},
      {"INSERT INTO typed (id, n) VALUES ('r2', 1) RETURNING *, n AS id", "id"},
      {"INSERT INTO typed (id, pk) VALUES ('r3', 'x') RETURNING *, pk", "pk"},
  };
  for (const Case& c : cases) EXPECT_EQ(error(c.sql), clash(c.name)) << c.sql;
  EXPECT_EQ(rows("SHOW TABLES"), (Rows{"t", "typed", "u"}));
  EXPECT_EQ(scan(facet::relational::row_key("typed", "")), std::vector<LiveEntry>{});
}

TEST_F(ResultNamesTest, ItemsThatGiveOneValueUnderANameAreLetBe) {
  struct Case {
    const char* sql;
    Rows want;
  };
  const Case cases[] = {
      {"SELECT a, a FROM t WHERE pk = 'k1'", {R"({"a":1.0})"}},
      {"SELECT a, a AS a, a+1, a + 1 FROM t WHERE pk = 'k1'", {R"({"?":2.0,"a":1.0})"}},
      {"SELECT *, name FROM t WHERE pk = 'k1'", {R"({"doc":{"a":1,"b":2,"name":"x"},"name":"x","pk":"k1"})"}},
      {"SELECT *, pk, * FROM t WHERE pk = 'k1'", {R"({"doc":{"a":1,"b":2,"name":"x"},"pk":"k1"})"}},
      // Names differ in letter case: no clash.
      {"SELECT PK, *, Doc FROM v",
       {R"({"Doc":"{\"a\":1,\"b\":2,\"name\":\"x\"}","PK":"k1","doc":{"a":1,"b":2,"name":"x"},"pk":"k1"})"}},
      {"SELECT sum(a), sum(a) AS sum_a FROM t", {R"({"sum_a":4.0})"}},
      {"SELECT *, count(*) FROM t GROUP BY b", {R"({"a":1,"b":2,"count":2.0,"name":"x"})"}},
      // A join's `*` has no member doc: the item doc is the joined document.
      {"SELECT *, pk, doc FROM t JOIN u ON t.pk = u.pk",
       {R"({"doc":"{\"left_doc\":{\"a\":1,\"b\":2,\"name\":\"x\"},\"right_doc\":{\"c\":5}}",)"
        R"("left_doc":{"a":1,"b":2,"name":"x"},"pk":"k1","right_doc":{"c":5}})"}},
      {"SELECT row_number() OVER (ORDER BY a), row_number() OVER (ORDER BY a) FROM t",
       {R"j({"row_number()":1.0})j", R"j({"row_number()":2.0})j"}},
      {"INSERT INTO typed (id, n) VALUES ('ok', 1) RETURNING *, id AS key, n AS n, n, doc",
       {R"({"doc":"{\"id\":\"ok\",\"n\":1.0}","id":"ok","key":"ok","n":1.0})"}},
  };
  for (const Case& c : cases) EXPECT_EQ(rows(c.sql), c.want) << c.sql;
  // EXPLAIN does not run the statement, and shows its plan as for any other failure it would meet.
  Result<SqlResult> explained = run("EXPLAIN SELECT a + 1, a * 2 FROM t");
  ASSERT_TRUE(explained) << explained.error().to_string();
  EXPECT_TRUE(std::holds_alternative<SqlResult::Explain>(explained->value));
}

}  // namespace
}  // namespace quenlordb::sql::exec::testing
