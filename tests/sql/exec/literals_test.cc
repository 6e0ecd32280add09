/*
 * Tests constant expression evaluation and SQL string escaping. `parse_expr` builds an expression
 * through the real parser, and `eval_const_expr` must return the expected `SqlValue` for it.
 * `escape_sql_literal` must give the exact escaped text, and that text, quoted, must lex back to
 * the original. Random texts are also checked inside a two-statement script, so the splitter and
 * the tokeniser both see the literal.
 */
#include "sql/exec/literals.h"

#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <string>

#include "sql/parser/lexer.h"
#include "sql/parser/parser.h"
#include "sql/parser/splitter.h"

namespace quenlordb::sql::exec {
namespace {

using eval::SqlValue;

// The first item of `SELECT <expr> FROM t`, as the parser builds it.
parser::Expr parse_expr(std::string_view text) {
  // The parser only takes whole statements, so the expression is wrapped as the first SELECT item.
  auto stmt = parser::parse_sql("SELECT " + std::string(text) + " FROM t");
  EXPECT_TRUE(stmt) << text << ": " << stmt.error().to_string();
  const auto& select = std::get<parser::Statement::Select>(stmt->node());
  return select.items.at(0).get_if<parser::SelectItem::Expr>()->expr;
}

TEST(EvalConstExprTest, LiteralsAndExpressions) {
  struct Case {
    const char* expr;
    SqlValue value;
  };
  // With no row to read, a bare `pk` evaluates to empty text and any other column name to NULL.
  const Case cases[] = {
      {R"('it\'s')", SqlValue::text("it's")},
      {"2.5", SqlValue::number(2.5)},
      {"TRUE", SqlValue::boolean(true)},
      {"NULL", SqlValue::null()},
      {"1 + 2", SqlValue::number(3)},
      {"pk", SqlValue::text("")},
      {"name", SqlValue::null()},
      {"-4", SqlValue::number(-4)},
  };
  for (const Case& c : cases) {
    auto v = eval_const_expr(parse_expr(c.expr));
    ASSERT_TRUE(v) << c.expr << ": " << v.error().to_string();
    EXPECT_EQ(*v, c.value) << c.expr;
  }
  // A string literal is taken as it stands, not evaluated.
  EXPECT_EQ(eval_const_expr(parser::Expr::StringLit{"\xff"}).value(), SqlValue::text("\xff"));
  // An unknown CAST target is an error, not a value.
  EXPECT_FALSE(eval_const_expr(parse_expr("CAST(1 AS NOPE)")));
}

TEST(EscapeSqlLiteralTest, ReadsBackThroughTheLexer) {
  struct Case {
    std::string_view text;
    std::string_view escaped;
  };
  // Only a quote and a backslash gain a leading backslash, e.g. `it's` becomes `it\'s`; newlines,
  // `;` and multibyte UTF-8 pass unchanged.
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"it's", "it\\'s"},
      {"a\\b", "a\\\\b"},
      {"\\'", "\\\\\\'"},
      {"''", "\\'\\'"},
      {"C:\\new\\table", "C:\\\\new\\\\table"},
      {R"({"name": "Jos\u00e9", "q": "\"", "t": "a\tb"})", R"({"name": "Jos\\u00e9", "q": "\\"", "t": "a\\tb"})"},
      {"é€𝄞\n;", "é€𝄞\n;"},
  };
  for (const Case& c : cases) {
    const std::string escaped = escape_sql_literal(c.text);
    EXPECT_EQ(escaped, c.escaped) << c.text;
    // Quoted, the escaped text must lex as exactly one token whose unquoted value is the input.
    const std::string literal = "'" + escaped + "'";
    auto tokens = parser::tokenize(literal);
    ASSERT_TRUE(tokens) << c.text;
    ASSERT_EQ(tokens->size(), 1u) << c.text;
    EXPECT_EQ(parser::quoted_value((*tokens)[0]), c.text) << c.text;
  }
  // Any text, in a script: the splitter keeps the literal whole, and the tokeniser reads it back.
  const std::string_view pieces[] = {"a", "'", "\\", "n", "é", ";", "𝄞", "\n", "u00e9", "\""};
  // A fixed seed makes every run build the same 2000 texts.
  std::mt19937 rng(7);
  for (int n = 0; n < 2000; ++n) {
    std::string text;
    // Each text has from 0 to 11 pieces, so the empty text is covered too.
    for (std::size_t i = rng() % 12; i > 0; --i) text += pieces[rng() % std::size(pieces)];
    // The trailing `SELECT 1` fails the count of two if a `;` or quote inside the literal ends the
    // first statement early.
    const std::string script = "SELECT '" + escape_sql_literal(text) + "' FROM t; SELECT 1";
    auto split = parser::split_sql_statements(script);
    ASSERT_TRUE(split) << text << ": " << split.error().to_string();
    ASSERT_EQ(split->size(), 2u) << text;
    auto tokens = parser::tokenize((*split)[0]);
    ASSERT_TRUE(tokens) << text << ": " << tokens.error().to_string();
    // The four tokens are SELECT, the literal, FROM and t, so the literal is at index 1.
    ASSERT_EQ(tokens->size(), 4u) << text;
    EXPECT_EQ(parser::quoted_value((*tokens)[1]), text);
  }
}

}  // namespace
}  // namespace quenlordb::sql::exec
