/*
 * Runs tokenize() over short SQL strings and compares either the exact SqlParse error text or the
 * tokens rendered by show(). The accepted cases fix which operators combine, when a dash, dot or
 * dollar joins a word or number, how literals unescape and end, and which Unicode spacing
 * separates tokens. The refused cases list characters that start no token and the escapes a
 * literal rejects.
 */
#include "sql/parser/lexer.h"

#include <gtest/gtest.h>

namespace quenlordb::sql::parser {
namespace {

// Tokens as a compact line: w:word n:number q:quoted, symbols as themselves, != <= >= for the
// three operator kinds (both spellings of not-equal give !=).
std::string show(const std::vector<Token>& tokens) {
  std::string out;
  for (const Token& t : tokens) {
    if (!out.empty()) out += ' ';
    switch (t.kind) {
      case TokenKind::Word: out.append("w:").append(t.text); break;
      case TokenKind::NumberText: out.append("n:").append(t.text); break;
      // quoted_value() yields the literal's text after escapes are resolved, so q:it's shows the
      // quote that \' stood for.
      case TokenKind::Quoted: out += "q:" + quoted_value(t); break;
      case TokenKind::Symbol: out += t.symbol; break;
      case TokenKind::NotEqualOp: out += "!="; break;
      case TokenKind::LessEqualOp: out += "<="; break;
      case TokenKind::GreaterEqualOp: out += ">="; break;
    }
  }
  return out;
}

TEST(LexerTest, Tokens) {
  struct Case {
    std::string sql;
    const char* tokens;
  };
  // Some results are not obvious. "=<" is two symbols. "--" starts no comment. A dash between
  // letters stays in the word. A number takes at most one dot and no exponent, so "1e5" is n:1
  // then w:e5. A doubled quote closes one literal and opens another. An unclosed literal ends
  // quietly with its text so far. Unicode spaces, including no-break and line separator, only
  // separate tokens.
  const Case cases[] = {
      {"a<>b a!=b", "w:a != w:b w:a != w:b"},
      {"a<=b>=c<d>e", "w:a <= w:b >= w:c < w:d > w:e"},
      {"a=<b", "w:a = < w:b"},
      {"( ) , ; = * . + - / %", "( ) , ; = * . + - / %"},
      {"SeLeCt _x9 a-b a - b", "w:SeLeCt w:_x9 w:a-b w:a - w:b"},
      {"-- note", "- - w:note"},
      {"$1 $12x", "w:$1 w:$12 w:x"},
      {"1.2.3", "n:1.2 . n:3"},
      {"1.", "n:1 ."},
      {"1e5", "n:1 w:e5"},
      {"007 .5", "n:007 . n:5"},
      {"'it\\'s' '\\\\'", "q:it's q:\\"},
      {"'it''s'", "q:it q:s"},
      {"''", "q:"},
      {"'abc", "q:abc"},
      {"'", "q:"},
      {"'a\\'b\\\\c\\'d' 'x\\\\' 'y'", "q:a'b\\c'd q:x\\ q:y"},
      {"'\\'\\'", "q:''"},
      {"SELECT 'é€𝄞', name FROM t", "w:SELECT q:é€𝄞 , w:name w:FROM w:t"},
      {"\u3000a\u00a0\u2028b\t\n\r\v\f", "w:a w:b"},
      {"", ""},
      {" \u205f ", ""},
  };
  for (const Case& tc : cases) {
    auto r = tokenize(tc.sql);
    ASSERT_TRUE(r) << tc.sql << ": " << r.error().to_string();
    EXPECT_EQ(show(*r), tc.tokens) << tc.sql;
  }
}

TEST(LexerTest, Failures) {
  struct Case {
    std::string sql;
    const char* message;
  };
  // "!" is refused unless "=" follows it, and "$" unless a digit does. Double quotes and backticks
  // start no token. A non-ASCII letter is refused outside a literal, though it passes inside one.
  // The utf-8 index counts bytes, so index 1 is the byte right after the opening quote. When a
  // text has two faults, the one that comes first in the text is reported.
  const Case cases[] = {
      {"a!b", "sql parse error: unexpected character !"},
      {"a !", "sql parse error: unexpected character !"},
      {"$x", "sql parse error: unexpected character $"},
      {"\"name\"", "sql parse error: unexpected character \""},
      {"`n`", "sql parse error: unexpected character `"},
      {"a # b", "sql parse error: unexpected character #"},
      {"a ? b", "sql parse error: unexpected character ?"},
      {"a:b", "sql parse error: unexpected character :"},
      {"a[0]", "sql parse error: unexpected character ["},
      {"naïve", "sql parse error: unexpected character ï"},
      {"'x' 𝄞", "sql parse error: unexpected character 𝄞"},
      {"a \x01", "sql parse error: unexpected character \x01"},
      {"'\xc0\x80'", "sql parse error: invalid utf-8 sequence of 1 bytes from index 1"},
      // A backslash escapes only a quote or a backslash; one that ends the text leaves the
      // literal open, and is refused although a literal cut short otherwise ends quietly.
      {"'\\n'", "sql parse error: unsupported escape \\n in a string literal; write \\\\ for a backslash"},
      {"'C:\\new\\table'", "sql parse error: unsupported escape \\n in a string literal; write \\\\ for a backslash"},
      {"'\\\\\\t'", "sql parse error: unsupported escape \\t in a string literal; write \\\\ for a backslash"},
      {"'ok' '\\u00e9", "sql parse error: unsupported escape \\u in a string literal; write \\\\ for a backslash"},
      {"'\\\"'", "sql parse error: unsupported escape \\\" in a string literal; write \\\\ for a backslash"},
      {"'\\é'", "sql parse error: unsupported escape \\é in a string literal; write \\\\ for a backslash"},
      {"'\\ '", "sql parse error: unsupported escape \\  in a string literal; write \\\\ for a backslash"},
      {"'a\\", "sql parse error: unterminated string literal"},
      {"'a\\\\\\", "sql parse error: unterminated string literal"},
      {"a # '\\n'", "sql parse error: unexpected character #"},
      {"'\\n' #", "sql parse error: unsupported escape \\n in a string literal; write \\\\ for a backslash"},
      {"'\xed\xa0\x80'", "sql parse error: invalid utf-8 sequence of 1 bytes from index 1"},
  };
  for (const Case& tc : cases) {
    auto r = tokenize(tc.sql);
    ASSERT_FALSE(r) << tc.sql;
    // The kind is checked apart from the text, since to_string() adds the "sql parse error: "
    // prefix shown in each message.
    EXPECT_EQ(r.error().kind(), ErrorKind::SqlParse);
    EXPECT_EQ(r.error().to_string(), tc.message) << tc.sql;
  }
}

}  // namespace
}  // namespace quenlordb::sql::parser
