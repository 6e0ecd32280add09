/*
 * Turns one SQL statement text into a Statement. Three straight readers first try the common
 * INSERT row, point SELECT and point UPDATE forms over the raw text through TextReader, which
 * moves a byte cursor and classifies bytes with a lookup table. Any text they do not take is
 * tokenised and handed to the recursive-descent Parser. The Parser's depth_ and peak_ are shared
 * by nest/enter_level and OperatorChain: a chain resets peak_ when it is built, moves depth_ in
 * grow(), and restores both when it is destroyed, so chains and guards must nest in scope order.
 */
#include "sql/parser/parser.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "sql/parser/text.h"

namespace quenlordb::sql::parser {

namespace {

// The class of each byte, looked up once per byte of a statement read from its text.
enum ByteClass : unsigned char { kOther = 0, kWordStart = 1, kWordByte = 2, kWhiteSpace = 4 };
// Built at compile time by ORing bits, so a letter is both a word start and a word byte, while
// digits and '-' are word bytes only. For example 'a' gives 3, '7' gives 2, '-' gives 2 and tab
// (0x09) gives 4.
constexpr std::array<unsigned char, 256> kByteClass = [] {
  std::array<unsigned char, 256> table{};
  for (int c = 0; c < 256; ++c) {
    const bool start = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (start) table[c] |= kWordStart;
    if (start || (c >= '0' && c <= '9') || c == '-') table[c] |= kWordByte;
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) table[c] |= kWhiteSpace;
  }
  return table;
}();
// The cast makes bytes above 0x7F index 128..255 instead of going negative. Those entries are 0,
// so a non-ASCII byte is never a word byte or white space.
bool is_word_start(char c) { return kByteClass[static_cast<unsigned char>(c)] & kWordStart; }
bool is_word_byte(char c) { return kByteClass[static_cast<unsigned char>(c)] & kWordByte; }
bool is_ascii_white_space(char c) { return kByteClass[static_cast<unsigned char>(c)] & kWhiteSpace; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

namespace {

// Reads the words, symbols and quoted literals of a statement of a fixed form from its text, each
// after ASCII white space, as the tokeniser would read them there.
class TextReader {
 public:
  explicit TextReader(std::string_view sql) : sql_(sql) {}

  // Gives an empty view without moving when the next byte cannot start a word, and callers treat
  // empty as a mismatch. For "t1-x y" the result is "t1-x".
  std::string_view word() {
    skip_white_space();
    const std::size_t start = i_;
    if (i_ < sql_.size() && is_word_start(sql_[i_])) {
      while (++i_ < sql_.size() && is_word_byte(sql_[i_])) {
      }
    }
    return sql_.substr(start, i_ - start);
  }
  // The word is consumed even when it does not match; every reader gives up on the first mismatch,
  // so no rewind is needed.
  bool keyword(std::string_view kw) { return eq_ignore_ascii_case(word(), kw); }
  bool symbol(char c) {
    skip_white_space();
    if (i_ >= sql_.size() || sql_[i_] != c) return false;
    ++i_;
    return true;
  }
  // The token's text excludes both quotes and keeps any escapes raw, with escaped recorded for
  // quoted_value. An end at or past the text's size means the literal was never closed.
  bool literal(Token& out) {
    skip_white_space();
    if (i_ >= sql_.size() || sql_[i_] != '\'') return false;
    const QuotedEnd end = find_quoted_end(sql_, i_ + 1);
    // A refused escape is left to the tokeniser, which fails on it.
    if (end.refused != std::string_view::npos || end.end >= sql_.size()) return false;
    out.kind = TokenKind::Quoted;
    out.escaped = end.escaped;
    out.text = sql_.substr(i_ + 1, end.end - i_ - 1);
    i_ = end.end + 1;
    return true;
  }
  // Digits with an optional fraction, as the tokeniser reads a number there.
  bool number(std::string_view& out) {
    skip_white_space();
    const std::size_t start = i_;
    while (i_ < sql_.size() && is_digit(sql_[i_])) ++i_;
    if (i_ == start) return false;
    // A fraction is taken only when a digit follows the dot. "3.25" reads as "3.25", but "3.x"
    // reads as "3" and leaves ".x" for the caller to reject.
    if (i_ + 1 < sql_.size() && sql_[i_] == '.' && is_digit(sql_[i_ + 1])) {
      ++i_;
      while (i_ < sql_.size() && is_digit(sql_[i_])) ++i_;
    }
    out = sql_.substr(start, i_ - start);
    return true;
  }
  // A quoted literal or a number, as the expression the grammar makes of it.
  bool constant(Expr& out) {
    Token quoted;
    if (literal(quoted)) {
      out = Expr::StringLit{quoted_value(quoted)};
      return true;
    }
    std::string_view digits;
    if (!number(digits)) return false;
    out = Expr::NumberLit{number_value(digits)};
    return true;
  }
  // At most one ";", then nothing but white space.
  bool at_statement_end() {
    // The result is ignored because the ';' is optional. In "...;;" the second ';' is not white
    // space, so the statement is refused.
    symbol(';');
    skip_white_space();
    return i_ == sql_.size();
  }

 private:
  void skip_white_space() {
    while (i_ < sql_.size() && is_ascii_white_space(sql_[i_])) ++i_;
  }

  std::string_view sql_;
  std::size_t i_ = 0;
};

}  // namespace

std::optional<RowInsert> parse_row_insert(std::string_view sql) {
  TextReader r(sql);
  if (!r.keyword("INSERT") || !r.keyword("INTO")) return std::nullopt;
  // The table word is read before any check; an empty view means the next byte could not start a
  // word.
  RowInsert row{r.word(), Token{}, Token{}};
  if (row.table.empty() || !r.symbol('(') || !r.keyword("pk") || !r.symbol(',') || !r.keyword("doc") ||
      !r.symbol(')') || !r.keyword("VALUES") || !r.symbol('(') || !r.literal(row.pk) || !r.symbol(',') ||
      !r.literal(row.doc) || !r.symbol(')')) {
    return std::nullopt;
  }
  // The tokens are exactly those of this form, so this is the Insert the grammar reads.
  if (!r.at_statement_end()) return std::nullopt;
  return row;
}

std::optional<PkSelect> read_pk_select(std::string_view sql) {
  TextReader r(sql);
  if (!r.keyword("SELECT")) return std::nullopt;
  PkSelect out;
  // For "*" the column stays empty, which select_of turns into a default SelectItem.
  if (!r.symbol('*')) {
    const std::string_view column = r.word();
    if (!eq_ignore_ascii_case(column, "doc") && !eq_ignore_ascii_case(column, "pk")) return std::nullopt;
    out.column = column;
  }
  if (!r.keyword("FROM")) return std::nullopt;
  out.table = r.word();
  const std::string_view where = r.word();
  if (out.table.empty() || !eq_ignore_ascii_case(where, "WHERE")) return std::nullopt;
  out.pk_column = r.word();
  if (!eq_ignore_ascii_case(out.pk_column, "pk") || !r.symbol('=') || !r.literal(out.pk) || !r.at_statement_end()) {
    return std::nullopt;
  }
  return out;
}

Statement select_of(const PkSelect& text) {
  SelectItem item;
  if (text.column) item = SelectItem::Expr{Expr::Column{std::string(*text.column)}, std::nullopt};
  Statement::Select select;
  select.from = TableRef::Named{std::string(text.table)};
  select.items.push_back(std::move(item));
  // The filter compares the pk word as written against the literal's unquoted value, the same tree
  // the grammar builds for "pk = '...'".
  select.filter = Expr::BinOp{Expr::Column{std::string(text.pk_column)}, BinOperator::Eq,
                              Expr::StringLit{quoted_value(text.pk)}};
  return Statement(std::move(select));
}

std::optional<Statement> parse_pk_select(std::string_view sql) {
  const std::optional<PkSelect> text = read_pk_select(sql);
  if (!text) return std::nullopt;
  return select_of(*text);
}

std::optional<Statement::Update> read_pk_update(std::string_view sql) {
  TextReader r(sql);
  if (!r.keyword("UPDATE")) return std::nullopt;
  Statement::Update update;
  update.table = r.word();
  if (update.table.empty() || !r.keyword("SET")) return std::nullopt;
  bool first = true;
  do {
    const std::string_view column = r.word();
    Expr value;
    if (column.empty() || !r.symbol('=') || !r.constant(value)) return std::nullopt;
    // Only a first assignment to doc replaces the document.
    if (first && eq_ignore_ascii_case(column, "doc")) {
      update.set_doc = std::move(value);
    } else {
      update.set_assignments.emplace_back(std::string(column), std::move(value));
    }
    first = false;
  } while (r.symbol(','));
  if (!r.keyword("WHERE")) return std::nullopt;
  const std::string_view pk_column = r.word();
  Token pk;
  if (!eq_ignore_ascii_case(pk_column, "pk") || !r.symbol('=') || !r.literal(pk) || !r.at_statement_end()) {
    return std::nullopt;
  }
  update.filter =
      Expr::BinOp{Expr::Column{std::string(pk_column)}, BinOperator::Eq, Expr::StringLit{quoted_value(pk)}};
  return update;
}

std::optional<Statement> parse_pk_update(std::string_view sql) {
  std::optional<Statement::Update> update = read_pk_update(sql);
  if (!update) return std::nullopt;
  return Statement(std::move(*update));
}

namespace {

Statement insert_of(const RowInsert& row) {
  return Statement::Insert{std::string(row.table), quoted_value(row.pk), quoted_value(row.doc)};
}

Result<Statement> parse_tokens(std::span<const Token> tokens) {
  // Only one trailing ';' token is dropped; a second one stays and is left for the grammar to
  // reject.
  if (!tokens.empty() && tokens.back().is_symbol(';')) tokens = tokens.first(tokens.size() - 1);
  Parser parser(tokens);
  Statement stmt = TRY(parser.parse_statement());
  stmt = TRY(parser.try_parse_set_op(std::move(stmt)));
  // Tokens left after the statement and any set operation make the whole text fail rather than
  // being ignored.
  if (!parser.at_end()) return fail(QuenlorError::sql_parse("unexpected trailing tokens"));
  return stmt;
}

}  // namespace

Result<Statement> parse_sql(std::string_view sql) {
  TRY(check_utf8(sql));
  return parse_valid_utf8_sql(sql);
}

Result<Statement> parse_valid_utf8_sql(std::string_view sql) {
  // The readers have no side effects and give none for anything outside their forms, so falling
  // through to tokenising gives the grammar's result for every other text.
  if (const std::optional<RowInsert> row = parse_row_insert(sql)) return insert_of(*row);
  if (std::optional<Statement> select = parse_pk_select(sql)) return std::move(*select);
  if (std::optional<Statement> update = parse_pk_update(sql)) return std::move(*update);
  return parse_tokens(TRY(tokenize_valid_utf8(sql)));
}

// Skips the straight readers, and refills the caller's reusable token vector before parsing.
Result<Statement> parse_valid_utf8_sql_by_grammar(std::string_view sql, std::vector<Token>& tokens) {
  TRY(tokenize_valid_utf8(sql, tokens));
  return parse_tokens(tokens);
}

bool Parser::accept_kw(std::string_view kw) {
  if (!peek_kw(kw)) return false;
  ++pos_;
  return true;
}

bool Parser::accept_symbol(char c) {
  if (!peek_symbol(c)) return false;
  ++pos_;
  return true;
}

Result<void> Parser::expect_kw(std::string_view kw) {
  if (accept_kw(kw)) return {};
  std::string message = "expected keyword ";
  message.append(kw);
  // Only the appended keyword is upper-cased, starting at message.size() - kw.size().
  // expect_kw("from") fails with "expected keyword FROM".
  for (std::size_t i = message.size() - kw.size(); i < message.size(); ++i) {
    if (message[i] >= 'a' && message[i] <= 'z') message[i] = static_cast<char>(message[i] - 32);
  }
  return fail(QuenlorError::sql_parse(std::move(message)));
}

Result<std::string> Parser::expect_ident() {
  if (!peek_word()) return fail(QuenlorError::sql_parse("expected identifier"));
  // pos_ moves only after peek_word has confirmed a Word token is present.
  return std::string(tokens_[pos_++].text);
}

Result<void> Parser::expect_ident_eq(std::string_view expected) {
  const std::string word = TRY(expect_ident());
  if (eq_ignore_ascii_case(word, expected)) return {};
  std::string message = "expected identifier ";
  message.append(expected).append(", got ").append(word);
  return fail(QuenlorError::sql_parse(std::move(message)));
}

Result<std::string> Parser::expect_string() {
  const Token* t = peek();
  if (t == nullptr || t->kind != TokenKind::Quoted) return fail(QuenlorError::sql_parse("expected string literal"));
  // Gives the unquoted value, not the token's raw text, and consumes the token only after its kind
  // is checked.
  return quoted_value(tokens_[pos_++]);
}

Result<void> Parser::expect_symbol(char c) {
  if (accept_symbol(c)) return {};
  std::string message = "expected symbol ";
  message += c;
  return fail(QuenlorError::sql_parse(std::move(message)));
}

Result<std::uint64_t> Parser::expect_number_u64() {
  const Token* t = peek();
  if (t == nullptr || t->kind != TokenKind::NumberText) {
    return fail(QuenlorError::sql_parse("expected numeric literal"));
  }
  std::uint64_t value = 0;
  const char* end = t->text.data() + t->text.size();
  // from_chars reports overflow as an error, and ptr != end rejects a fraction. "1.5" stops at
  // '.', so it fails as "invalid number" with pos_ left in place.
  const auto [ptr, ec] = std::from_chars(t->text.data(), end, value);
  if (ec != std::errc() || ptr != end) return fail(QuenlorError::sql_parse("invalid number"));
  ++pos_;
  return value;
}

Result<Parser::DepthGuard> Parser::nest() {
  // enter_level stores its failure in error_, and take_error moves it out so the next rule starts
  // with none.
  if (!enter_level()) return fail(take_error());
  return DepthGuard(this);
}

bool Parser::enter_level() {
  // With depth_ already at kMaxDepth no further level is opened, so depth_ stays within 0..1000.
  if (depth_ >= kMaxDepth) {
    error_ = QuenlorError::sql_parse(std::string(kDepthMessage));
    return false;
  }
  ++depth_;
  // peak_ records the deepest level reached, which OperatorChain reads to measure operand heights.
  peak_ = std::max(peak_, depth_);
  return true;
}

QuenlorError Parser::take_error() {
  // A rule that returned false must have set error_; reaching here without one is treated as a
  // broken invariant.
  if (!error_) panic("sql parser: a rule failed without an error");
  QuenlorError error = std::move(*error_);
  error_.reset();
  return error;
}

// The chain tracks the height of the tree it has built: the first operand's height is how far
// the peak rose above the chain's base while it was parsed; each later operand is parsed one
// level deeper (under the new node) and its height is measured from there.

Parser::OperatorChain::OperatorChain(Parser& parser)
    : parser_(parser), base_(parser.depth_), outer_peak_(parser.peak_) {
  // peak_ restarts at the current depth so height() measures only this chain's operands. The
  // destructor folds the saved outer peak back in.
  parser_.peak_ = parser_.depth_;
}

std::uint32_t Parser::OperatorChain::height() const {
  // Before grow() the height is how far peak_ rose above base_. After it, the height is one plus
  // the larger of the left tree's height and the right operand's rise above base_ + 1. With base 5
  // and a first operand peaking at 7, the height is 2; after grow() and a flat right operand it
  // becomes 1 + max(2, 0) = 3.
  if (!grown_) return parser_.peak_ - base_;
  return 1 + std::max(height_, parser_.peak_ - (base_ + 1));
}

Result<void> Parser::OperatorChain::grow() {
  const std::uint32_t h = height();
  // The new node sits over a tree of height h. With base 998 and h 2, the total is 1001 > 1000, so
  // grow() fails.
  if (base_ + h + 1 > kMaxDepth) return fail(QuenlorError::sql_parse(std::string(kDepthMessage)));
  height_ = h;
  grown_ = true;
  // The next operand is parsed under the new node, one level deeper than the chain's base.
  parser_.depth_ = base_ + 1;
  parser_.peak_ = base_ + 1;
  return {};
}

Parser::OperatorChain::~OperatorChain() {
  const std::uint32_t h = height();
  parser_.depth_ = base_;
  // Passing base_ + h up lets an enclosing chain see this tree's full height, not just the depth
  // of the last operand.
  parser_.peak_ = std::max(outer_peak_, base_ + h);
}

}  // namespace quenlordb::sql::parser
