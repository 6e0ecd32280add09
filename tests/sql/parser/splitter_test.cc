/*
 * Tests split_sql_statements(), which cuts a script at semicolons outside single-quoted literals
 * and returns the pieces as views into the script, so the script must outlive them. Each piece is
 * trimmed of Unicode white space and empty pieces are dropped. A script is refused as a whole for
 * an open literal, a bad escape or bad UTF-8, with the same messages the tokenizer gives. The
 * block test moves an escape over each edge of the scan's blocks.
 */
#include "sql/parser/splitter.h"

#include <gtest/gtest.h>

namespace quenlordb::sql::parser {
namespace {

TEST(SplitterTest, CutsAtSemicolonsOutsideLiterals) {
  struct Case {
    const char* name;
    std::string script;
    std::vector<std::string_view> pieces;
  };
  const Case cases[] = {
      {"empty pieces dropped", "SELECT 1 FROM t; ;  SELECT 2 FROM u;", {"SELECT 1 FROM t", "SELECT 2 FROM u"}},
      {"no final semicolon", "BEGIN;COMMIT", {"BEGIN", "COMMIT"}},
      {"semicolon in literal", "INSERT INTO t (pk, doc) VALUES ('a;b', '{}'); SELECT doc FROM t",
       {"INSERT INTO t (pk, doc) VALUES ('a;b', '{}')", "SELECT doc FROM t"}},
      {"doubled quote re-enters", "SELECT 'x''y;z' FROM t; B", {"SELECT 'x''y;z' FROM t", "B"}},
      {"escaped quote stays inside", "SELECT 'it\\';s'; B", {"SELECT 'it\\';s'", "B"}},
      {"escaped backslash ends escape", "SELECT 'a\\\\'; B", {"SELECT 'a\\\\'", "B"}},
      {"backslash outside literal", "a\\;b", {"a\\", "b"}},
      {"double quotes protect nothing", "SELECT \"a;b\"", {"SELECT \"a", "b\""}},
      {"dashes protect nothing", "SELECT 1 -- x; y", {"SELECT 1 -- x", "y"}},
      {"unicode white space trimmed", "\u3000\u00a0 SELECT 1\u2028\u0085;\t\n", {"SELECT 1"}},
      {"inner white space kept", "SELECT\u3000 1", {"SELECT\u3000 1"}},
      {"multi-byte text kept whole", "SELECT 'é;ü'; é", {"SELECT 'é;ü'", "é"}},
      {"literals one after another", "A 'x\\\\';B 'y\\';z' '';C''';';D",
       {"A 'x\\\\'", "B 'y\\';z' ''", "C''';'", "D"}},
  };
  for (const Case& tc : cases) {
    auto r = split_sql_statements(tc.script);
    ASSERT_TRUE(r) << tc.name << ": " << r.error().to_string();
    EXPECT_EQ(*r, tc.pieces) << tc.name;
  }
}

TEST(SplitterTest, Failures) {
  struct Case {
    const char* name;
    std::string script;
    const char* message;
  };
  // A lone quote reports an unterminated literal rather than "no statements". The utf-8 index is a
  // byte offset: "SELECT '" is 8 bytes, so the bad byte sits at index 8, and "SELECT " puts the
  // cut sequence at 7.
  const Case cases[] = {
      {"empty script", "", "sql parse error: no SQL statements found"},
      {"only semicolons and blanks", " ; ;\n; ", "sql parse error: no SQL statements found"},
      {"open literal", "SELECT 1; SELECT 'abc", "sql parse error: unterminated string literal"},
      {"lone quote at the end", "SELECT 1; '", "sql parse error: unterminated string literal"},
      {"escape at the end", "SELECT 'a\\'", "sql parse error: unterminated string literal"},
      {"backslash at the end", "SELECT 'a\\\\\\", "sql parse error: unterminated string literal"},
      // Refused as the tokeniser refuses them, before any statement of the script runs.
      {"unsupported escape", "SELECT 1; INSERT INTO t (pk, doc) VALUES ('C:\\new', '{}'); SELECT 2",
       "sql parse error: unsupported escape \\n in a string literal; write \\\\ for a backslash"},
      {"escape after an escaped backslash", "SELECT 'a\\\\\\t'",
       "sql parse error: unsupported escape \\t in a string literal; write \\\\ for a backslash"},
      {"unsupported escape in an open literal", "SELECT 'a\\é",
       "sql parse error: unsupported escape \\é in a string literal; write \\\\ for a backslash"},
      {"unterminated beats empty", "'", "sql parse error: unterminated string literal"},
      {"invalid utf-8", "SELECT '\xff'", "sql parse error: invalid utf-8 sequence of 1 bytes from index 8"},
      {"cut utf-8", "SELECT \xe2\x82", "sql parse error: incomplete utf-8 byte sequence from index 7"},
  };
  for (const Case& tc : cases) {
    auto r = split_sql_statements(tc.script);
    ASSERT_FALSE(r) << tc.name;
    EXPECT_EQ(r.error().kind(), ErrorKind::SqlParse) << tc.name;
    EXPECT_EQ(r.error().to_string(), tc.message) << tc.name;
  }
}

// The scan takes 64 bytes at a time: an escape whose backslash ends one block and whose escaped
// character starts the next is read as one, wherever it falls.
TEST(SplitterTest, EscapesAcrossBlocks) {
  // "SELECT '" is 8 bytes, so the backslash sits at index 8 + pad, which runs from 58 to 147. It
  // lands on the last byte of a block at pad 55 (index 63) and at pad 119 (index 127).
  for (std::size_t pad = 50; pad < 140; ++pad) {
    const std::string head = "SELECT '" + std::string(pad, 'x');
    // The escaped quote keeps ";y" inside the literal, and the escaped backslash lets the next
    // quote close it, so the only cut is before "B".
    const std::string kept = head + "\\';y\\\\'";
    const std::string script = kept + ";B";  // the pieces view it
    auto r = split_sql_statements(script);
    ASSERT_TRUE(r) << pad << ": " << r.error().to_string();
    EXPECT_EQ(*r, (std::vector<std::string_view>{kept, "B"})) << pad;
    const std::string refused = head + "\\n';B";
    r = split_sql_statements(refused);
    ASSERT_FALSE(r) << pad;
    // message() carries the text without the "sql parse error: " prefix that to_string() adds.
    EXPECT_EQ(r.error().message(), "unsupported escape \\n in a string literal; write \\\\ for a backslash") << pad;
  }
}

}  // namespace
}  // namespace quenlordb::sql::parser
