// The tokens of one SQL statement and the tokeniser that produces them. No word is reserved:
// keywords are Word tokens that the grammar recognises by comparing without ASCII case.
// A token views the statement text it was cut from, which must outlive it; a string literal keeps
// its text as written, and quoted_value resolves its escapes when the parser takes it, so that
// cutting a statement into tokens copies nothing. Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace quenlordb::sql::parser {

enum class TokenKind : std::uint8_t {
  Word,            // identifier or keyword as written, or a parameter "$" digits
  NumberText,      // unsigned numeric literal exactly as written: digits, optionally "." digits
  Quoted,          // single-quoted literal, quotes removed and escapes resolved
  Symbol,          // one of ( ) , ; = * . < > + - / %
  NotEqualOp,      // != or <>
  LessEqualOp,     // <=
  GreaterEqualOp,  // >=
};

struct Token {
  TokenKind kind;
  char symbol = '\0';   // the character of a Symbol
  bool escaped = false;  // a Quoted text holding a backslash
  // The text of a Word or NumberText as written; of a Quoted, the bytes between its quotes (to the
  // end of the statement when it is not closed), escapes not resolved.
  std::string_view text;


  bool is_symbol(char c) const { return kind == TokenKind::Symbol && symbol == c; }

  friend bool operator==(const Token&, const Token&) = default;
};

// Escapes. Inside a string literal a backslash escapes exactly two characters: a quote (\' gives
// one quote) and a backslash (\\ gives one backslash). A backslash before any other character is
// refused, so that no text reaches a statement other than as written. A backslash that ends the
// text has no character to escape: the literal it stands in cannot be closed, and is refused as
// unterminated, by the tokeniser too (which otherwise lets a literal cut short by the end of the
// text end there). The splitter, the tokeniser and the readers of statements of a fixed form
// (parser.h) agree on where every literal ends and refuse the same literals with the same message.

// The value of a Quoted token: its text with each escape replaced by the character it stands for.
std::string quoted_value(const Token& token);

// The value of a NumberText token (digits with an optional fraction): the nearest double; one too
// large for a double is infinity and one too small is zero.
double number_value(std::string_view text);

// A string literal as the tokeniser reads it, from the byte after its opening quote at `start`:
// the offset of its closing quote, the first one no backslash escapes (sql.size() when it is not
// closed), and whether it holds a backslash; or, when a backslash in it escapes neither a quote nor
// a backslash, the offset of the first such backslash in `refused` (end and escaped then mean
// nothing). sql is valid UTF-8.
struct QuotedEnd {
  std::size_t end;
  bool escaped;
  std::size_t refused = std::string_view::npos;
};
QuotedEnd find_quoted_end(std::string_view sql, std::size_t start);

// The failure of a literal whose backslash at `backslash` escapes neither a quote nor a backslash:
// "unsupported escape \{c} in a string literal; write \\ for a backslash" with the character after it,
// or "unterminated string literal" when the backslash ends the text. SqlParse; sql is valid UTF-8.
QuenlorError refused_escape(std::string_view sql, std::size_t backslash);

// The tokens of one statement text, viewing it. White space separates tokens; a literal cut short by the end
// of the text simply ends there (unless a backslash ends it). Fails (SqlParse) with "unexpected
// character {}" naming a character that starts no token (a lone "!", a "$" without a digit, a double
// quote, a non-ASCII letter, ...), with refused_escape's message for a literal that holds a refused
// escape, and on text that is not valid UTF-8. Only white space gives an empty list.
Result<std::vector<Token>> tokenize(std::string_view sql);
// The same for a text already known to be valid UTF-8 (a piece split_sql_statements gave), which is
// not checked again.
Result<std::vector<Token>> tokenize_valid_utf8(std::string_view sql);
// The same into tokens, whose contents are replaced (and whose room is reused).
Result<void> tokenize_valid_utf8(std::string_view sql, std::vector<Token>& tokens);

}  // namespace quenlordb::sql::parser
