/*
 * Tests the CSV reader and quoting helper directly, then COPY's export to and import from CSV,
 * JSON and NDJSON by running SQL on an ExecFixture and checking file bytes and stored key/value
 * entries. read_records drains a CsvReader into plain (text, quoted) pairs so whole records can be
 * compared against literals. CopyTest adds file helpers and two sample tables: a typed one and a
 * document one keyed by pk. CopyTargetTest snapshots every file under the database directory in
 * SetUp, so each refused COPY TO can be shown to change no byte. Later tests cover byte-order
 * marks, nesting limits, transactions, full-text indexes and injected log-write faults.
 */
#include <fcntl.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "exec_fixture.h"
#include "sql/exec/csv.h"
#include "support/fault_hook.h"
#include "util/file.h"

namespace quenlordb::sql::exec::testing {
namespace {

// Every record of a text as (text, quoted) pairs, or the reader's error.
using Fields = std::vector<std::pair<std::string, bool>>;
// The same fields vector is handed to every next call, so each record is copied out into a Fields
// value before the loop asks for the following one.
Result<std::vector<Fields>> read_records(std::string_view text) {
  CsvReader reader(text);
  std::vector<CsvField> fields;
  std::vector<Fields> records;
  // next returns false at the end of the text; a reader error leaves through TRY at once, and the
  // records gathered so far are dropped.
  while (TRY(reader.next(fields))) {
    Fields record;
    for (const CsvField& f : fields) record.emplace_back(f.text, f.quoted);
    records.push_back(std::move(record));
  }
  return records;
}

TEST(CsvTest, ReadsFieldsAsCsvToolsDo) {
  struct Case {
    std::string record;
    Fields fields;
  };
  // Worked case: "a"b"c" opens a quoted section, reads a, closes it, then keeps b"c" as written
  // because that quote is not the field's first character, giving ab"c" marked quoted.
  const std::vector<Case> cases = {
      {R"(a,"b,c",d)", {{"a", false}, {"b,c", true}, {"d", false}}},
      {R"("say ""hi""")", {{R"(say "hi")", true}}},
      // A double quote opens a quoted section only as a field's first character.
      {R"(ab"cd"ef)", {{R"(ab"cd"ef)", false}}},
      {R"(1,5" pipe)", {{"1", false}, {R"(5" pipe)", false}}},
      {R"( "x",y)", {{R"( "x")", false}, {"y", false}}},
      // What follows the closing quote is kept as written.
      {R"("ab"cd,"e" )", {{"abcd", true}, {"e ", true}}},
      {R"("a"b"c")", {{R"(ab"c")", true}}},
      {"a,", {{"a", false}, {"", false}}},
      {R"("",x)", {{"", true}, {"x", false}}},
      {"\"x\ny\r\",z", {{"x\ny\r", true}, {"z", false}}},
  };
  // Each case must read as exactly one record; ASSERT stops the test there rather than index past
  // an empty result.
  for (const Case& c : cases) {
    const std::vector<Fields> records = must(read_records(c.record));
    ASSERT_EQ(records.size(), 1u) << c.record;
    EXPECT_EQ(records[0], c.fields) << c.record;
  }
}

TEST(CsvTest, SplitsRecordsOutsideQuotedSectionsOnly) {
  // Records end at LF or CRLF outside quotes; the blank line is one record with one empty unquoted
  // field; c,"""\n" reads an opening quote, a doubled quote as one quote, a newline kept inside,
  // then the close; the last line needs no newline.
  EXPECT_EQ(must(read_records("h\r\n\"a\nb\",1\n\nc,\"\"\"\n\"\r\nlast")),
            (std::vector<Fields>{{{"h", false}},
                                 {{"a\nb", true}, {"1", false}},
                                 {{"", false}},
                                 {{"c", false}, {"\"\n", true}},
                                 {{"last", false}}}));
  // Empty text gives no records, and a final newline does not add an empty record after the last
  // one.
  EXPECT_TRUE(must(read_records("")).empty());
  EXPECT_EQ(must(read_records("a\n")).size(), 1u);
  // A stray quote inside an unquoted field swallows nothing.
  EXPECT_EQ(must(read_records("id,s\n1,5\" pipe\n2,x\n3,7\" pipe\n4,y\n5,z\n")).size(), 6u);
}

// The record number in the message is counted from 1 and names the record where the open quote
// began: in the second text the blank line counts, so the quote on the fourth record is reported
// as 4; in "a"" the doubled quote is data, so the section never closes.
TEST(CsvTest, TextEndingInsideAQuotedSectionFails) {
  for (const auto& [text, record] : std::vector<std::pair<std::string, int>>{
           {"id,\"s\n1,2\n", 1}, {"id,s\n1,x\n\n2,\"open\n3,y\n", 4}, {"\"a\"\"", 1}}) {
    Result<std::vector<Fields>> r = read_records(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), "unterminated quoted field in CSV record " + std::to_string(record)) << text;
  }
}

// A field is wrapped only when it holds a comma, a double quote, CR or LF, or starts or ends with
// white space; inner quotes are doubled, and a space between other characters needs no quoting.
TEST(CsvTest, QuotesOnlyWhenNeeded) {
  EXPECT_EQ(csv_quote("plain"), "plain");
  EXPECT_EQ(csv_quote("in side"), "in side");
  EXPECT_EQ(csv_quote("a,b"), "\"a,b\"");
  EXPECT_EQ(csv_quote("q\"x"), "\"q\"\"x\"");
  EXPECT_EQ(csv_quote("l\nf"), "\"l\nf\"");
  EXPECT_EQ(csv_quote("c\rr"), "\"c\rr\"");
  // White space at either end, Unicode's included, would be trimmed from an unquoted field.
  for (std::string field : {" a", "a ", "\t", " ", "\xE3\x80\x80x", "x\xC2\xA0"}) {
    EXPECT_EQ(csv_quote(field), "\"" + field + "\"") << field;
  }
}

class CopyTest : public ExecFixture {
 protected:
  // std::get throws if the result holds rows rather than an affected count, so this is only for
  // statements such as COPY FROM.
  static std::uint64_t rows_of(const SqlResult& r) { return std::get<SqlResult::Affected>(r.value).rows; }
  std::string read(const std::string& path) { return must(util::read_file(path)); }
  void write(const std::string& path, std::string_view text) {
    // O_TRUNC makes a shorter rewrite of the same path leave no tail of the earlier text.
    util::File f = must(util::File::open(path, O_WRONLY | O_CREAT | O_TRUNC));
    must(f.write_all(text));
  }
  // The name holds a comma, quotes and a newline so every format must escape it; ids 7 and 10 sort
  // differently as texts than as numbers.
  void make_typed() {
    must(run("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, score REAL)"));
    must(run("INSERT INTO t (id, name, score) VALUES (7, 'a,\"b\"\nc', 2.5)"));
    must(run("INSERT INTO t (id, name, score) VALUES (10, 'x', 1)"));
  }
  // Inserts through pk and doc columns; one document nests an array and a text with a comma, the
  // other is a bare number.
  void make_docs() {
    must(run("CREATE TABLE d (pk TEXT PRIMARY KEY)"));
    must(run(R"(INSERT INTO d (pk, doc) VALUES ('k1', '{"a":[1,2],"s":"x,y"}'))"));
    must(run("INSERT INTO d (pk, doc) VALUES ('k2', '3')"));
  }
};

// The expectations show rows exported in key order as texts (10 before 7), integer ids written as
// 10.0, JSON members sorted by name, and CSV fields quoted only where csv_quote needs it.
TEST_F(CopyTest, ExportsExactBytesInEachFormat) {
  make_typed();
  make_docs();
  const std::string csv = dir.file("t.csv"), json = dir.file("t.json"), nd = dir.file("t.ndjson");
  // The affected result carries the row count and a message naming the target path.
  EXPECT_EQ(must(run("COPY t TO '" + csv + "'")), affected(2, std::nullopt, "exported 2 rows to " + csv));
  EXPECT_EQ(read(csv), "id,name,score\n10.0,x,1.0\n7.0,\"a,\"\"b\"\"\nc\",2.5\n");
  must(run("COPY t TO '" + json + "' FORMAT JSON"));
  EXPECT_EQ(read(json),
            "[\n  {\n    \"id\": 10.0,\n    \"name\": \"x\",\n    \"score\": 1.0\n  },\n"
            "  {\n    \"id\": 7.0,\n    \"name\": \"a,\\\"b\\\"\\nc\",\n    \"score\": 2.5\n  }\n]");
  must(run("COPY t TO '" + nd + "' FORMAT NDJSON"));
  EXPECT_EQ(read(nd), "{\"id\":10.0,\"name\":\"x\",\"score\":1.0}\n{\"id\":7.0,\"name\":\"a,\\\"b\\\"\\nc\",\"score\":2.5}\n");
  must(run("COPY d TO '" + csv + "'"));
  // A document table exports the key and the document's compact JSON text as one CSV field, quoted
  // because it holds quotes and commas.
  EXPECT_EQ(read(csv), "pk,doc\nk1,\"{\"\"a\"\":[1,2],\"\"s\"\":\"\"x,y\"\"}\"\nk2,3\n");
  must(run("COPY d TO '" + json + "' FORMAT JSON"));
  EXPECT_EQ(read(json),
            "[\n  {\n    \"doc\": {\n      \"a\": [\n        1,\n        2\n      ],\n      \"s\": \"x,y\"\n    },\n"
            "    \"pk\": \"k1\"\n  },\n  {\n    \"doc\": 3,\n    \"pk\": \"k2\"\n  }\n]");
  must(run("COPY d TO '" + nd + "' FORMAT NDJSON"));
  EXPECT_EQ(read(nd), "{\"doc\":{\"a\":[1,2],\"s\":\"x,y\"},\"pk\":\"k1\"}\n{\"doc\":3,\"pk\":\"k2\"}\n");
}

// An empty table gives a CSV header alone, an empty JSON array with no newline, or an empty NDJSON
// file.
TEST_F(CopyTest, EmptyTableExportsHeaderEmptyArrayOrNothing) {
  must(run("CREATE TABLE e (id INTEGER PRIMARY KEY, v TEXT)"));
  const std::string p = dir.file("e.out");
  must(run("COPY e TO '" + p + "'"));
  EXPECT_EQ(read(p), "id,v\n");
  must(run("COPY e TO '" + p + "' FORMAT JSON"));
  EXPECT_EQ(read(p), "[]");
  must(run("COPY e TO '" + p + "' FORMAT NDJSON"));
  EXPECT_EQ(read(p), "");
}

TEST_F(CopyTest, RoundTripKeepsRowsAndKeysInEveryFormat) {
  make_typed();
  make_docs();
  const std::vector<LiveEntry> typed_before = scan("table/t/"), docs_before = scan("table/d/");
  // The second key is table/t/7, not 7.0: keys keep the text they were written with and sort as
  // texts, whatever the exported id looks like.
  ASSERT_EQ(typed_before[1].key, "table/t/7");
  // Each pass exports, drops, recreates and imports both tables, then compares raw entries, so any
  // change to a key or a stored document's bytes fails.
  for (std::string format : {"CSV", "JSON", "NDJSON"}) {
    const std::string p = dir.file("rt." + format);
    must(run("COPY t TO '" + p + "' FORMAT " + format));
    must(run("COPY d TO '" + p + ".d' FORMAT " + format));
    must(run("DROP TABLE t"));
    must(run("DROP TABLE d"));
    must(run("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, score REAL)"));
    must(run("CREATE TABLE d (pk TEXT PRIMARY KEY)"));
    // COPY FROM reports the imported row count as its affected rows.
    EXPECT_EQ(rows_of(must(run("COPY t FROM '" + p + "' FORMAT " + format))), 2u) << format;
    must(run("COPY d FROM '" + p + ".d' FORMAT " + format));
    EXPECT_EQ(scan("table/t/"), typed_before) << format;
    EXPECT_EQ(scan("table/d/"), docs_before) << format;
  }
}

// A typed row written without its key member (or with a null one) exports its key in the key
// column: importing the file keys every row as before.
TEST_F(CopyTest, ExportedKeyColumnCarriesTheRowKeyWhenTheDocumentLacksIt) {
  const std::string create = "CREATE TABLE cl (id INTEGER PRIMARY KEY, body TEXT)";
  must(run(create));
  // The document has no id member, so only the row key 900001 can fill the id column on export.
  must(run(R"(INSERT INTO cl (pk, doc) VALUES ('900001', '{"body": "z"}'))"));
  // A key holding a comma must come out quoted in CSV, and a null id member still yields the row
  // key.
  must(run(R"(INSERT INTO cl (pk, doc) VALUES ('k,1', '{"body": "y", "id": null}'))"));
  // A document that is not an object: CSV writes its key with an empty body, NDJSON writes it as
  // is without a key.
  must(run(R"(INSERT INTO cl (pk, doc) VALUES ('7.50', '[1]'))"));
  must(run("INSERT INTO cl (id, body) VALUES (5, 'w')"));
  const std::string p = dir.file("cl.out");
  must(run("COPY cl TO '" + p + "'"));
  // The key column holds each row key as written (7.50, 900001), and rows come out in key order as
  // texts.
  EXPECT_EQ(read(p), "id,body\n5.0,w\n7.50,\n900001,z\n\"k,1\",y\n");
  must(run("COPY cl TO '" + p + "' FORMAT NDJSON"));
  EXPECT_EQ(read(p), "{\"body\":\"w\",\"id\":5.0}\n[1]\n{\"body\":\"z\",\"id\":900001}\n{\"body\":\"y\",\"id\":\"k,1\"}\n");
  std::vector<std::string> keys;
  for (const LiveEntry& e : scan("table/cl/")) keys.push_back(e.key);
  for (std::string format : {"CSV", "JSON"}) {
    // Runs on each pass; the second time the row is already gone and the DELETE changes nothing.
    must(run("DELETE FROM cl WHERE pk = '7.50'"));  // its document is no object: JSON has no key for it
    must(run("COPY cl TO '" + p + "' FORMAT " + format));
    must(run("DROP TABLE cl"));
    must(run(create));
    must(run("COPY cl FROM '" + p + "' FORMAT " + format));
    std::vector<std::string> after;
    for (const LiveEntry& e : scan("table/cl/")) after.push_back(e.key);
    std::vector<std::string> expected = keys;
    // Expected keys are the first scan's minus the deleted array row.
    std::erase(expected, "table/cl/7.50");
    EXPECT_EQ(after, expected) << format;
  }
}

// Header names are trimmed, an extra column becomes a text member, empty or absent fields become
// null and blank lines are skipped; a field that does not read as its column's type is kept as the
// text written, as " 42", inf, 4.5 for BIGINT and x show, while YES, no, 1 and true read as
// booleans and 1e2 as 100.0.
TEST_F(CopyTest, CsvImportCoercesTypedFields) {
  must(run("CREATE TABLE c (id INTEGER PRIMARY KEY, n BIGINT, r REAL, b BOOL, s TEXT)"));
  const std::string p = dir.file("c.csv");
  write(p, "id, n ,r,b,s,extra\n1,42,4.5,YES,t,e\n2, 42,inf,no,,\n\n3,4.5,x,1\n4,7.0,1e2,true,\"q\"\n");
  must(run("COPY c FROM '" + p + "'"));
  EXPECT_EQ(scan("table/c/"),
            (std::vector<LiveEntry>{
                {"table/c/1", R"({"b":true,"extra":"e","id":1,"n":42,"r":4.5,"s":"t"})"},
                {"table/c/2", R"({"b":false,"extra":null,"id":2,"n":" 42","r":"inf","s":null})"},
                {"table/c/3", R"({"b":true,"extra":null,"id":3,"n":"4.5","r":"x","s":null})"},
                {"table/c/4", R"({"b":true,"extra":null,"id":4,"n":7.0,"r":100.0,"s":"q"})"},
            }));
}

// A number key of 2^53 or more that is not written as an integer (whose digits are kept) would
// share its double, and so its key, with its neighbours: the import fails before writing anything.
TEST_F(CopyTest, CsvImportRefusesNumberKeysThatCannotBeStoredExactly) {
  // 9007199254740993 is written as an integer and keeps its digits; the same value written with .0
  // is the first refused, and the error names it as the file spells it.
  must(run("CREATE TABLE n (id INTEGER PRIMARY KEY, v TEXT)"));
  const std::string p = dir.file("n.csv");
  write(p, "id,v\n9007199254740993,a\n9007199254740993.0,b\n9007199254740992.0,c\n");
  EXPECT_EQ(error("COPY n FROM '" + p + "'"),
            "sql execution error: primary key number 9007199254740993.0 cannot be stored exactly; write it as a text");
  // The refusal comes before any row is stored, including the valid first one.
  EXPECT_TRUE(scan("table/n/").empty());
  // Integers above 2^53 and a fraction below it are all accepted, giving three distinct keys.
  write(p, "id,v\n9007199254740993,a\n9007199254740992,b\n1.5,c\n");
  must(run("COPY n FROM '" + p + "'"));
  EXPECT_EQ(scan("table/n/").size(), 3u);
}

// Without an id column, rows are keyed row_0, row_1 and so on in file order.
TEST_F(CopyTest, CsvImportWithoutKeyColumnNumbersRows) {
  must(run("CREATE TABLE c (id INTEGER PRIMARY KEY, v TEXT)"));
  const std::string p = dir.file("c.csv");
  write(p, "v\na\nb\n");
  must(run("COPY c FROM '" + p + "'"));
  EXPECT_TRUE(live("table/c/row_0"));
  EXPECT_TRUE(live("table/c/row_1"));
}

TEST_F(CopyTest, DocumentCsvImportSkipsKeylessLinesAndChecksJson) {
  must(run("CREATE TABLE d (pk TEXT PRIMARY KEY)"));
  const std::string p = dir.file("d.csv");
  // The first line is taken as a header; x with no document field is stored as {}; the line with
  // an empty key is skipped; the key z is trimmed but the quoted document keeps its trailing
  // space.
  write(p, "ignored\nx\n,{}\n z ,\"{\"\"a\"\":1}\" \n");
  EXPECT_EQ(rows_of(must(run("COPY d FROM '" + p + "'"))), 2u);
  EXPECT_EQ(live("table/d/x"), "{}");
  EXPECT_EQ(live("table/d/z"), R"({"a":1} )");  // a quoted field is not trimmed
  // y has an empty document field, which is not JSON, so the import fails with a JSON error.
  write(p, "h\nw,{}\ny,\n");
  auto bad = run("COPY d FROM '" + p + "'");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::SerdeJson);
  // w precedes the bad record yet is absent: the whole file is checked before any row is written.
  EXPECT_FALSE(live("table/d/w"));  // nothing is written when a record fails
}

// Spreadsheet programs begin a file with a byte-order mark (U+FEFF): one at the very start is not
// part of the text in any format; anywhere else it is data.
TEST_F(CopyTest, ImportSkipsOneByteOrderMarkAtTheStart) {
  const std::string bom = "\xEF\xBB\xBF";
  must(run("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)"));
  must(run("CREATE TABLE d (pk TEXT PRIMARY KEY)"));
  const struct {
    const char* table;
    const char* format;
    std::string text;
    std::vector<LiveEntry> want;
  } cases[] = {
      {"t", "CSV", bom + "id,name\n1,a\n", {{"table/t/1", R"({"id":1,"name":"a"})"}}},
      {"t", "CSV", bom + bom + "id,name\n1,a\n", {{"table/t/row_0", R"({"name":"a",")" + bom + R"(id":"1"})"}}},
      {"t", "CSV", bom + "id,name\n1," + bom + "a\n", {{"table/t/1", R"({"id":1,"name":")" + bom + R"(a"})"}}},
      {"t", "JSON", bom + R"([{"id":1,"name":"a"}])", {{"table/t/1", R"({"id":1,"name":"a"})"}}},
      {"t", "NDJSON", bom + R"({"id":1,"name":"a"})" + "\n", {{"table/t/1", R"({"id":1,"name":"a"})"}}},
      {"d", "CSV", bom + "pk,doc\nk,{}\n", {{"table/d/k", "{}"}}},
      {"d", "NDJSON", bom + R"({"pk":"k","doc":{}})", {{"table/d/k", "{}"}}},
  };
  const std::string p = dir.file("bom");
  for (const auto& c : cases) {
    // Clears the table so each case is checked against its own rows only.
    must(run(std::string("DELETE FROM ") + c.table));
    write(p, c.text);
    must(run(std::string("COPY ") + c.table + " FROM '" + p + "' FORMAT " + c.format));
    EXPECT_EQ(scan(std::string("table/") + c.table + "/"), c.want) << c.format << " " << c.text;
  }
}

// A double quote inside an unquoted field is an ordinary character, as CSV tools read it; a file
// that ends inside a quoted section is refused whole.
TEST_F(CopyTest, CsvImportReadsQuotesAsCsvToolsDo) {
  must(run("CREATE TABLE c (id INTEGER PRIMARY KEY, s TEXT)"));
  const std::string p = dir.file("c.csv");
  // Without quoting rules for mid-field quotes, the quote in 5" pipe would open a section
  // swallowing following lines; all five rows come through.
  write(p, "id,s\n1,5\" pipe\n2,x\n3,7\" pipe\n4,y\n5,z\n");
  EXPECT_EQ(rows_of(must(run("COPY c FROM '" + p + "'"))), 5u);
  EXPECT_EQ(live("table/c/3"), R"({"id":3,"s":"7\" pipe"})");
  // read_csv reads the same file into the same five records.
  EXPECT_EQ(rows("SELECT count(*) FROM read_csv('" + p + "')"), std::vector<std::string>{"5"});

  must(run("CREATE TABLE e (id INTEGER PRIMARY KEY, s TEXT)"));
  for (const auto& [text, record] : std::vector<std::pair<std::string, int>>{
           {"id,\"s\n1,a\n2,b\n", 1}, {"id,s\n1,a\n2,\"b\n3,c\n", 3}}) {
    write(p, text);
    expect_error("COPY e FROM '" + p + "'", "unterminated quoted field in CSV record " + std::to_string(record));
    expect_error("SELECT * FROM read_csv('" + p + "')", "unterminated quoted field in CSV record " + std::to_string(record));
  }
  // Neither refused file left any row in e.
  EXPECT_TRUE(scan("table/e/").empty());
}

// A document at the nesting limit comes back from every format: the {"doc": ..., "pk": ...}
// wrapper and the file's array each have a level of their own.
TEST_F(CopyTest, DocumentsAtTheNestingLimitRoundTrip) {
  // Builds levels arrays nested in one another, as [[...]].
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  must(run("CREATE TABLE d (pk TEXT PRIMARY KEY)"));
  // A 127-level document, the deepest that passes, per the refusal of 128 below.
  must(run("INSERT INTO d (pk, doc) VALUES ('k', '" + nested(127) + "')"));
  must(run("CREATE TABLE t (id TEXT PRIMARY KEY, v TEXT)"));
  // The row object adds one level around v's 126, so the typed row reaches the same depth as the
  // document above.
  must(run("INSERT INTO t (pk, doc) VALUES ('k', '{\"id\":\"k\",\"v\":" + nested(126) + "}')"));
  const std::vector<LiveEntry> docs = scan("table/d/"), typed = scan("table/t/");
  for (std::string format : {"CSV", "JSON", "NDJSON"}) {
    const std::string p = dir.file("deep." + format);
    must(run("COPY d TO '" + p + "' FORMAT " + format));
    must(run("DROP TABLE d"));
    must(run("CREATE TABLE d (pk TEXT PRIMARY KEY)"));
    must(run("COPY d FROM '" + p + "' FORMAT " + format));
    EXPECT_EQ(scan("table/d/"), docs) << format;
    // Typed CSV import reads an array field back as a text, so the typed round trip is only
    // checked for the JSON formats.
    if (format == "CSV") continue;  // a typed CSV field holding an array reads back as a text
    must(run("COPY t TO '" + p + ".t' FORMAT " + format));
    must(run("DROP TABLE t"));
    must(run("CREATE TABLE t (id TEXT PRIMARY KEY, v TEXT)"));
    must(run("COPY t FROM '" + p + ".t' FORMAT " + format));
    EXPECT_EQ(scan("table/t/"), typed) << format;
  }
  // One level more is still refused, wrapped or not.
  const std::string p = dir.file("deeper.ndjson");
  // 128 levels fail inside the NDJSON wrapper object and, below, inside the JSON array too.
  write(p, "{\"pk\":\"k\",\"doc\":" + nested(128) + "}\n");
  EXPECT_EQ(error("COPY d FROM '" + p + "' FORMAT NDJSON"), "serde json error: recursion limit exceeded");
  write(p, "[{\"pk\":\"k\",\"doc\":" + nested(128) + "}]");
  EXPECT_EQ(error("COPY d FROM '" + p + "' FORMAT JSON"), "serde json error: recursion limit exceeded");
  // The row object plus a 127-level v is one level past what the typed round trip used, and is
  // refused.
  write(p, "[{\"id\":\"k\",\"v\":" + nested(127) + "}]");
  EXPECT_EQ(error("COPY t FROM '" + p + "' FORMAT JSON"), "serde json error: recursion limit exceeded");
}

TEST_F(CopyTest, JsonImportErrors) {
  must(run("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)"));
  must(run("CREATE TABLE d (pk TEXT PRIMARY KEY)"));
  const std::string p = dir.file("in.json");
  struct Case {
    std::string table, format, text, error;
  };
  const std::vector<Case> cases = {
      {"t", "JSON", R"([{"id":1},{"v":"x"}])", "sql execution error: JSON row missing pk column 'id'"},
      {"t", "NDJSON", "{\"id\":1}\n5\n", "sql execution error: JSON row missing pk column 'id'"},
      {"d", "JSON", R"([{"pk":1}])", "sql execution error: JSON row missing 'pk'"},
      {"d", "JSON", R"([{"pk":"a"},{"pk":""}])", "sql execution error: pk cannot be empty"},
      {"t", "JSON", "[{\"id\":\"a\\u0000b\"}]", "sql execution error: pk must not contain null bytes"},
      // Two keys a double cannot tell apart would be one row: a number key must be exact, and one
      // that is not is named as the file writes it (the record's own member, the last of its name).
      {"t", "JSON", R"([{"id":1,"v":{"id":2.5}},{"v":[{"id":3e20}], "id" : 9007199254740993.0}])",
       "sql execution error: primary key number 9007199254740993.0 cannot be stored exactly; write it as a text"},
      {"t", "JSON", R"([{"id":"z","a":[[1],{"id":1e30}]},{"id":"a"},{"id":7,"id":1E16}])",
       "sql execution error: primary key number 1E16 cannot be stored exactly; write it as a text"},
      {"t", "NDJSON", "{\"id\":1}\n\n {\"w\":{\"id\":1},\"id\":-1e300}\n",
       "sql execution error: primary key number -1e300 cannot be stored exactly; write it as a text"},
      // A row key longer than a put takes ("table/d/" and the key) fails before the first row.
      {"d", "JSON", "[{\"pk\":\"a\"},{\"pk\":\"" + std::string(65529, 'k') + "\"}]",
       "io error: key is too long (65537 bytes; at most 65536)"},
  };
  for (const Case& c : cases) {
    write(p, c.text);
    EXPECT_EQ(error("COPY " + c.table + " FROM '" + p + "' FORMAT " + c.format), c.error) << c.text;
  }
  // No case stored anything, including rows before the failing one.
  EXPECT_TRUE(scan("table/t/").empty());
  EXPECT_TRUE(scan("table/d/").empty());
  // FORMAT JSON wants an array of rows; a lone object is refused with a JSON error.
  write(p, R"({"id":1})");
  auto object = run("COPY t FROM '" + p + "' FORMAT JSON");
  ASSERT_FALSE(object);
  EXPECT_EQ(object.error().kind(), ErrorKind::SerdeJson);
}

TEST_F(CopyTest, NdjsonImportSkipsBlankLines) {
  must(run("CREATE TABLE d (pk TEXT PRIMARY KEY)"));
  const std::string p = dir.file("in.ndjson");
  // Whitespace-only and CRLF lines are skipped, the last line needs no newline, a null doc is
  // stored as null, and a missing doc becomes {}.
  write(p, "{\"pk\":\"a\",\"doc\":null}\n  \n\r\n{\"pk\":\"b\"}");
  EXPECT_EQ(rows_of(must(run("COPY d FROM '" + p + "' FORMAT NDJSON"))), 2u);
  EXPECT_EQ(live("table/d/a"), "null");
  EXPECT_EQ(live("table/d/b"), "{}");
}

// A typed record whose line is already its compact text is stored as the line; any other is
// written from its tree: either way the stored document and key are the tree's.
TEST_F(CopyTest, NdjsonRecordsAreStoredAsTheirCompactText) {
  must(run("CREATE TABLE t (id TEXT PRIMARY KEY, v TEXT)"));
  const std::string p = dir.file("in.ndjson");
  struct Case {
    std::string line, pk, doc;
  };
  // Stored documents have sorted members, the last of duplicate names, normalised numbers and
  // decoded escapes; -0 becomes key 0; integers up to 18446744073709551615 keep their digits,
  // while larger ones and those below the signed 64-bit range become doubles.
  const std::vector<Case> cases = {
      {R"({"id":"a","v":[1,{"x":null}]})", "a", R"({"id":"a","v":[1,{"x":null}]})"},
      {R"({ "id" : "b" })", "b", R"({"id":"b"})"},
      {R"({"v":1,"id":"c"})", "c", R"({"id":"c","v":1})"},
      {R"({"id":"d","v":1,"v":2})", "d", R"({"id":"d","v":2})"},
      {R"({"id":"e","v":2.50})", "e", R"({"id":"e","v":2.5})"},
      {R"({"id":"f\u00e9\n","v":"\/"})", "f\xC3\xA9\n", "{\"id\":\"f\xC3\xA9\\n\",\"v\":\"/\"}"},
      {R"({"id":9007199254740993})", "9007199254740993", R"({"id":9007199254740993})"},
      {R"({"id":-0})", "0", R"({"id":0})"},
      {R"({"id":-5,"w":true})", "-5", R"({"id":-5,"w":true})"},
      // Numbers and spacing the writer spells otherwise, and texts it writes as they are.
      {R"({"id":"g","v":1e2})", "g", R"({"id":"g","v":100.0})"},
      {R"({"id":"h","v":1.0})", "h", R"({"id":"h","v":1.0})"},
      {R"({"id":"i","v":123456789012345678901})", "i", R"({"id":"i","v":1.2345678901234568e+20})"},
      {R"({"id":"j","v":18446744073709551615})", "j", R"({"id":"j","v":18446744073709551615})"},
      {R"({"id":"k","v":-9223372036854775809})", "k", R"({"id":"k","v":-9.223372036854776e+18})"},
      {R"({"id":"l","v":"a\"b\\"})", "l", R"({"id":"l","v":"a\"b\\"})"},
      {"{\"id\":\"m\",\t\"v\":1}", "m", R"({"id":"m","v":1})"},
      {R"({"id":"n","v":"x"} )", "n", R"({"id":"n","v":"x"})"},
      {R"({"a":null,"id":"o"})", "o", R"({"a":null,"id":"o"})"},
      {R"({"id":"p","v":{"b":1,"a":2}})", "p", R"({"id":"p","v":{"a":2,"b":1}})"},
  };
  std::string text;
  for (const Case& c : cases) text += c.line + "\n";
  write(p, text);
  // Every line is a row, so the affected count equals the number of cases.
  EXPECT_EQ(rows_of(must(run("COPY t FROM '" + p + "' FORMAT NDJSON"))), cases.size());
  for (const Case& c : cases) EXPECT_EQ(live("table/t/" + c.pk), c.doc) << c.line;
}

// The order checked: an unknown table is reported before the format, and PARQUET is refused before
// the file is opened, even when it is missing; then missing files, bytes that are not UTF-8 and a
// missing directory fail as I/O errors.
TEST_F(CopyTest, FailuresInOrder) {
  must(run("CREATE TABLE d (pk TEXT PRIMARY KEY)"));
  const std::string missing = dir.file("missing.csv");
  expect_error("COPY nope TO '" + missing + "' FORMAT PARQUET", "table nope does not exist");
  expect_error("COPY d FROM '" + missing + "' FORMAT PARQUET", "Parquet is not supported; use CSV, JSON or NDJSON");
  expect_error("COPY d TO '" + missing + "' FORMAT PARQUET", "Parquet is not supported; use CSV, JSON or NDJSON");
  auto no_file = run("COPY d FROM '" + missing + "'");
  ASSERT_FALSE(no_file);
  EXPECT_EQ(no_file.error().kind(), ErrorKind::Io);
  write(missing, "pk,doc\n\xff,{}\n");
  auto not_utf8 = run("COPY d FROM '" + missing + "'");
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().kind(), ErrorKind::Io);
  auto unwritable = run("COPY d TO '" + dir.file("no/such/dir.csv") + "'");
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error().kind(), ErrorKind::Io);
}

TEST_F(CopyTest, RefusesTargetInsideDatabaseDirectory) {
  must(run("CREATE TABLE d (pk TEXT PRIMARY KEY)"));
  // A file inside, a path that leaves and re-enters through .., and the directory itself are all
  // refused.
  for (std::string target : {dir.file("db/MANIFEST"), dir.file("db/../db/x.csv"), dir.file("db")}) {
    expect_error("COPY d TO '" + target + "'", "COPY TO target must not be inside the database directory");
  }
  // db2.csv shares the text prefix db yet lies outside, so the check is not a plain prefix match
  // on the path.
  EXPECT_TRUE(run("COPY d TO '" + dir.file("db2.csv") + "'"));
}

// Every file under the database directory with its bytes.
std::map<std::string, std::string> tree_bytes(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    // Only regular files are read; keys are full paths, and the map's ordering lets two snapshots
    // compare directly.
    if (entry.is_regular_file()) out[entry.path().string()] = must(util::read_file(entry.path().string()));
  }
  return out;
}

// The file opened is judged, not the path's text: every way into the database's files is
// refused, and a refused COPY TO changes no byte anywhere.
class CopyTargetTest : public CopyTest {
 protected:
  void SetUp() override {
    CopyTest::SetUp();
    // The table and row exist before the snapshot, so any later difference can only come from the
    // COPY under test.
    must(run("CREATE TABLE d (pk TEXT PRIMARY KEY)"));
    must(run(R"(INSERT INTO d (pk, doc) VALUES ('k', '{"a":1}'))"));
    root = dir.file("db");
    before = tree_bytes(root);
  }
  void expect_refused(const std::string& sql, std::string_view message) {
    // The expected text is built as an SQL execution error with the given message, so the error
    // prefix must match too.
    EXPECT_EQ(error(sql), QuenlorError::sql_execution(std::string(message)).to_string()) << sql;
    EXPECT_EQ(tree_bytes(root), before) << sql;
  }
  static constexpr std::string_view kInside = "COPY TO target must not be inside the database directory";
  static constexpr std::string_view kExported = "pk,doc\nk,\"{\"\"a\"\":1}\"\n";
  std::string root;
  std::map<std::string, std::string> before;
};

TEST_F(CopyTargetTest, RefusesALinkToAMissingFileInside) {
  // A dangling symlink outside points at a path under shard-0 that does not yet exist.
  std::filesystem::create_symlink(root + "/shard-0/planted.sst", dir.file("dangling.csv"));
  expect_refused("COPY d TO '" + dir.file("dangling.csv") + "'", kInside);
  // Refusal must come before opening, or following the link would have created the file inside.
  EXPECT_FALSE(std::filesystem::exists(root + "/shard-0/planted.sst"));
}

TEST_F(CopyTargetTest, RefusesAHardLinkToADatabaseFile) {
  // The hard link's path lies outside, but the file it opens is the manifest.
  std::filesystem::create_hard_link(root + "/MANIFEST.json", dir.file("hard.json"));
  expect_refused("COPY d TO '" + dir.file("hard.json") + "'", kInside);
  // The link still reads as the manifest's bytes, so nothing was written through it.
  EXPECT_EQ(read(dir.file("hard.json")), before.at(root + "/MANIFEST.json"));
}

// A NUL byte ends the path the system sees: refused, in every statement that names a file.
TEST_F(CopyTargetTest, RefusesAPathHoldingNul) {
  // The system would see only the path up to the NUL, so out.csv could be created.
  const std::string nul(1, '\0'), out = dir.file("out.csv") + nul + "zzz";
  for (const std::string& sql : {"COPY d TO '" + root + "/shard-0/planted.sst" + nul + "/../../../x'",
                                 "COPY d TO '" + out + "'", "COPY d FROM '" + out + "'",
                                 "SELECT * FROM read_csv('" + out + "')", "SELECT * FROM read_json('" + out + "')",
                                 "SELECT * FROM read_ndjson('" + out + "')"}) {
    expect_refused(sql, "path must not contain NUL bytes");
  }
  // Neither the file inside nor out.csv was created by any statement.
  EXPECT_FALSE(std::filesystem::exists(root + "/shard-0/planted.sst"));
  EXPECT_FALSE(std::filesystem::exists(dir.file("out.csv")));
}

// Links that lead outside are followed, to an existing file (replaced whole) or a missing one.
TEST_F(CopyTargetTest, FollowsLinksThatLeadOutside) {
  // 200 bytes are longer than the export, so any leftover tail would show if the file were not
  // replaced whole.
  write(dir.file("outside.csv"), std::string(200, 'x'));
  std::filesystem::create_symlink(dir.file("outside.csv"), dir.file("link.csv"));
  // This link's target does not exist; following it must create made.csv.
  std::filesystem::create_symlink(dir.file("made.csv"), dir.file("new.csv"));
  must(run("COPY d TO '" + dir.file("link.csv") + "'"));
  EXPECT_EQ(read(dir.file("outside.csv")), kExported);
  must(run("COPY d TO '" + dir.file("new.csv") + "'"));
  EXPECT_EQ(read(dir.file("made.csv")), kExported);
}

TEST_F(CopyTest, ImportInsideTransactionAppliesAtCommit) {
  must(run("CREATE TABLE d (pk TEXT PRIMARY KEY)"));
  const std::string p = dir.file("d.csv");
  write(p, "pk,doc\na,1\n");
  must(run("BEGIN"));
  // Inside a transaction the COPY still reports its count at once, before anything is committed.
  EXPECT_EQ(must(run("COPY d FROM '" + p + "'")), affected(1, std::nullopt, "imported 1 rows from " + p));
  must(run("ROLLBACK"));
  // After ROLLBACK the imported row is gone.
  EXPECT_FALSE(live("table/d/a"));
  must(run("BEGIN"));
  must(run("COPY d FROM '" + p + "'"));
  must(run("COMMIT"));
  EXPECT_EQ(live("table/d/a"), "1");
}

TEST_F(CopyTest, ImportedRowsJoinFullTextIndexes) {
  must(run("CREATE TABLE d (pk TEXT PRIMARY KEY)"));
  must(run("CREATE FULLTEXT INDEX f ON d (doc)"));
  must(run("CREATE TABLE t (id INTEGER PRIMARY KEY, title TEXT, body TEXT)"));
  must(run("CREATE FULLTEXT INDEX g ON t (title)"));
  must(run("CREATE FULLTEXT INDEX h ON t (body)"));
  const std::string d = dir.file("d.ndjson"), t = dir.file("t.csv");
  write(d, "{\"pk\":\"a\",\"doc\":{\"text\":\"red cars\"}}\n{\"pk\":\"b\",\"doc\":{\"text\":\"blue cars\"}}\n");
  write(t, "id,title,body\n1,red,fast cars\n2,cars,slow\n");
  must(run("COPY d FROM '" + d + "' FORMAT NDJSON"));
  must(run("COPY t FROM '" + t + "'"));
  // Selected rows come back as JSON objects holding the pk.
  auto pks = [&](const std::string& sql) { return std::get<SqlResult::Rows>(must(run(sql)).value).rows; };
  EXPECT_EQ(pks("SELECT pk FROM d WHERE MATCH(doc, 'cars')"), (std::vector<std::string>{R"({"pk":"a"})", R"({"pk":"b"})"}));
  EXPECT_EQ(pks("SELECT pk FROM d WHERE MATCH(doc, 'blue')"), (std::vector<std::string>{R"({"pk":"b"})"}));
  // Both indexes of t feed the one list of a term, each row once, in row order.
  EXPECT_EQ(live("__fts/t/car"), R"(["1","2"])");
  // Row 1 matches with red from its title and cars from its body, via the table's shared lists;
  // row 2 has cars but not red.
  EXPECT_EQ(pks("SELECT pk FROM t WHERE MATCH(title, 'red cars')"), (std::vector<std::string>{R"({"pk":"1"})"}));
}

// A failed write ends the COPY, and whatever it wrote before is findable: the list goes first.
TEST_F(CopyTest, EveryRowWrittenBeforeAFailedWriteIsIndexed) {
  const std::string p = dir.file("d.csv");
  // Three rows, each with the document ["red"], so all three feed one term list.
  write(p, "pk,doc\na,\"[\"\"red\"\"]\"\nb,\"[\"\"red\"\"]\"\nc,\"[\"\"red\"\"]\"\n");
  using quenlordb::testing::FaultRule;
  // Writes are the term list first and then rows a, b and c, so failing write 1 stores nothing, 2
  // stores the list alone, and 3 and 4 store one and two rows.
  for (int failing = 1; failing <= 4; ++failing) {
    // A fresh table per pass, since earlier passes leave partial rows behind.
    const std::string table = "d" + std::to_string(failing);
    SCOPED_TRACE(table);
    must(run("CREATE TABLE " + table + " (pk TEXT PRIMARY KEY)"));
    must(run("CREATE FULLTEXT INDEX f ON " + table + " (doc)"));
    // The hook lives only inside the lambda, so the scans that follow write and read without
    // faults.
    Result<SqlResult> r = [&] {
      // The failing-th log write fails: the list is the first, then come the rows.
      quenlordb::testing::ScopedFaultHook hook(
          {FaultRule({util::FileOp::Write, util::FaultPhase::Before, ".wal"}, failing, FaultRule::Action::Fail, EIO)});
      return run("COPY " + table + " FROM '" + p + "'");
    }();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().os_error(), EIO);
    // Rows stored equal failing minus 2, floored at zero.
    EXPECT_EQ(scan("table/" + table + "/").size(), static_cast<std::size_t>(std::max(failing - 2, 0)));
    // Once its write succeeds the list names all three rows, including any never stored.
    EXPECT_EQ(live("__fts/" + table + "/red"), failing == 1 ? std::nullopt : std::optional<std::string>(R"(["a","b","c"])"));
  }
}

}  // namespace
}  // namespace quenlordb::sql::exec::testing
