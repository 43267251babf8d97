/*
 * Feeds JSON texts to `parse_latest` and `parse_manifest` and compares what comes back, either the
 * whole record or the exact error text with its line and column. Most checks are rows of tables: a
 * loop hands each text to the parser and passes the result to `expect_outcome`, which tells from
 * the row's variant whether a record or an error is due. The tests for the optional parts of a
 * file entry wrap the entry in a fixed manifest, count error columns from where it begins, and
 * finally send a manifest through `manifest_json` and back. The last test skips a million nested
 * brackets.
 */
#include "updater/descriptors/descriptors.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "updater/descriptors/descriptor_writer.h"

namespace orvanta {
namespace {

using namespace std::string_literals;

// Names the parser for a row. The expected outcome cannot decide this, because an error is plain
// text and does not say which record was being read.
enum class Doc { Latest, Manifest };

// What a document yields: the exact error text, or the record.
using Outcome = std::variant<std::string, Latest, Manifest>;

// Fills in the date and base address that the small documents below share. A document compared
// with its result must therefore say "2024-05-01" and "/b/", or the records differ.
Manifest manifest(std::string version, std::optional<std::string> label, std::vector<FileEntry> files = {},
                  std::uint64_t total = 0) {
  // The members stand in the order in which the positional JSON form lists them: version, label,
  // released, base_url, total_bytes, files.
  return Manifest{std::move(version), std::move(label), "2024-05-01", "/b/", total, std::move(files)};
}

const std::string MANIFEST_EXAMPLE = R"({
  "version": "1.4.2",
  "label": "Spring update",
  "released": "2024-05-01",
  "base_url": "/releases/1.4.2/files/",
  "total_bytes": 3,
  "files": [
    { "path": "data/version.txt", "size": 3,
      "sha256": "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad" },
    { "path": "data/empty.cfg", "size": 0,
      "sha256": "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855" }
  ]
}
)";

// A manifest whose only file entry carries `entry`'s fields.
std::string with_entry(const std::string& entry) {
  // The text before the entry is 81 bytes long and the text after it is `]}`. A column inside the
  // entry is therefore 81 plus its place in the entry: the closing brace of
  // `{"path":"a","size":1}` is its 21st byte, which gives column 102. The total stays 0 whatever
  // size the entry names, and the parser accepts that, since it does not add up the files.
  return R"({"version":"1","released":"2024-05-01","base_url":"/b/","total_bytes":0,"files":[)" + entry + "]}";
}

// The exact error text of `expected`, or its record.
template <class Record>
void expect_outcome(const Result<Record>& got, const Outcome& expected) {
  // A null pointer from `get_if` means that the row holds a record, so the parse has to succeed;
  // otherwise the row holds the error text.
  if (const auto* text = std::get_if<std::string>(&expected)) {
    // A failed ASSERT returns from this helper only, so `error()` is not read on a successful
    // result, while the caller's loop goes on with its next row.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), *text);
  } else {
    ASSERT_TRUE(got.has_value()) << got.error();
    // The row must hold the same record type that the parser returns. With the wrong one,
    // `std::get` throws `std::bad_variant_access` instead of reporting a difference.
    EXPECT_EQ(*got, std::get<Record>(expected));
  }
}

TEST(Descriptors, DocumentsAndWhatTheyYield) {
  // Where an error is placed depends on its kind. A missing field is reported at the closing
  // brace: `{"version":"1.0.0"}` has 19 bytes and gives column 19. A duplicate is reported once
  // its second key is read, plus any white space after that key. A wrong text or number is placed
  // at its last byte, but a wrong array or object at the byte before its bracket, as in
  // `{"version":[]}` with column 11.
  struct Case {
    // Shown through SCOPED_TRACE when a row fails; without it a failure would point only at the
    // shared comparison.
    const char* name;
    // In the positional form an absent optional still counts as an element. `["1.4.2"]` gives
    // version and label, then stops at released, so the error says length 2 although one element
    // is written. One element too many gives "trailing characters", and a lone final comma
    // "trailing comma".
    Doc doc;
    // Kept as `std::string` because documents may hold any byte, including broken UTF-8. A text is
    // scanned to its closing quote before its UTF-8 is checked, which is why a bad escape wins
    // over an earlier bad byte and why the UTF-8 error is placed at the closing quote.
    std::string bytes;
    // Unknown keys are skipped by looser rules. Their syntax is still checked, so a bad escape, a
    // raw control character or a leading zero fails, but their values are not worked out: `1e999`
    // passes without a range error, lone surrogates are accepted, and the same unknown key may
    // appear twice. A final comma in a skipped object is "key must be a string", whereas in the
    // record itself it is "trailing comma".
    Outcome expected;
  };
  // Numbers are shown as the parser classed them. Whole numbers fit from -9223372036854775808 to
  // 18446744073709551615; beyond that, and for `-0`, they become floating point. A double prints
  // in its shortest digits without an exponent, so 1.7976931348623157e308 is 17 digits and 292
  // zeros. 3e-324 is more than half the smallest subnormal and rounds up to it, while -2e-324
  // rounds to -0.0. The `s` suffix on the text with escapes keeps its final `\0`, which a plain
  // literal would drop on conversion.
  const Case cases[] = {
      // Accepted documents, both forms.
      {"latest, unknown key of any type skipped", Doc::Latest,
       R"({"version":"1.0.0","manifest":"/m.json","notes":[1,{"a":null}]})", Latest{"1.0.0", "/m.json"}},
      {"latest, positional", Doc::Latest, R"(["1.0.0","/m.json"])", Latest{"1.0.0", "/m.json"}},
      {"latest, white space everywhere", Doc::Latest, " \t\r\n{ \"manifest\" :\t\"/m\" ,\r\n \"version\"\n:\"1\" } \n",
       Latest{"1", "/m"}},
      {"manifest example", Doc::Manifest, MANIFEST_EXAMPLE,
       Manifest{"1.4.2",
                "Spring update",
                "2024-05-01",
                "/releases/1.4.2/files/",
                3,
                {{"data/version.txt", 3, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
                 {"data/empty.cfg", 0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}}}},
      {"manifest without label, empty files", Doc::Manifest,
       R"({"version":"1","released":"2024-05-01","base_url":"/b/","total_bytes":0,"files":[]})",
       manifest("1", std::nullopt)},
      {"manifest with null label, largest u64", Doc::Manifest,
       R"({"version":"1","label":null,"released":"2024-05-01","base_url":"/b/",)"
       R"("total_bytes":18446744073709551615,"files":[]})",
       manifest("1", std::nullopt, {}, 18446744073709551615u)},
      {"manifest positional, entries in both forms", Doc::Manifest,
       R"(["1",null,"2024-05-01","/b/",7,[["a/b",3,"x"],{"sha256":"y","size":4,"path":"c"}]])",
       manifest("1", std::nullopt, {{"a/b", 3, "x"}, {"c", 4, "y"}}, 7)},
      {"manifest positional with label", Doc::Manifest, R"(["1","L","2024-05-01","/b/",0,[]])", manifest("1", "L")},
      {"escapes unescaped, also in keys", Doc::Latest,
       R"({"vers\u0069on":"a\"\\\/\b\f\n\r\t\u00e9\u20AC\ud83d\ude00\u0000","manifest":"B\u00fchne \u2014 1"})",
       Latest{"a\"\\/\b\f\n\r\t\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\0"s, "B\xC3\xBChne \xE2\x80\x94 1"}},
      {"raw multi-byte text kept", Doc::Latest, "[\"1.0 \xE2\x80\x94 B\xC3\xBChne\",\"/\xF0\x9F\x98\x80\"]",
       Latest{"1.0 \xE2\x80\x94 B\xC3\xBChne", "/\xF0\x9F\x98\x80"}},
      {"nested unknown values of every type", Doc::Latest,
       R"({"x":{"a":[true,false,null,-1.5e+3,0,2E-2,"s\u0041\n",{},[[]]],"b":{"c":{"d":[]}}},)"
       R"("version":"1","y":"z","manifest":"m","y":1e999})",
       Latest{"1", "m"}},

      // The body as a whole.
      {"empty body", Doc::Latest, "", "EOF while parsing a value at line 1 column 0"s},
      {"only white space: column 0 on the empty last line", Doc::Manifest, " \n\t\n",
       "EOF while parsing a value at line 3 column 0"s},
      {"byte-order mark", Doc::Latest, "\xEF\xBB\xBF{\"version\":\"1\",\"manifest\":\"m\"}",
       "expected value at line 1 column 1"s},
      {"a second value after the record", Doc::Manifest, MANIFEST_EXAMPLE + "{}",
       "trailing characters at line 14 column 1"s},
      {"trailing garbage on a later line", Doc::Latest, "[\"1\",\"m\"]\n  x",
       "trailing characters at line 2 column 3"s},
      {"string instead of a record", Doc::Latest, R"("1.0.0")",
       "invalid type: string \"1.0.0\", expected struct Latest at line 1 column 7"s},
      {"number instead of a record", Doc::Manifest, "  42 ",
       "invalid type: integer `42`, expected struct Manifest at line 1 column 4"s},

      // Fields present, absent, twice.
      {"missing field at the closing brace", Doc::Latest, R"({"version":"1.0.0"})",
       "missing field `manifest` at line 1 column 19"s},
      {"missing field on a later line", Doc::Latest, "{\n  \"version\": \"1.0.0\"\n}",
       "missing field `manifest` at line 3 column 1"s},
      {"first missing field in table order", Doc::Manifest, R"({"files":[],"total_bytes":1,"base_url":"/"})",
       "missing field `version` at line 1 column 43"s},
      {"label is optional, released is not", Doc::Manifest, R"({"version":"1","files":[]})",
       "missing field `released` at line 1 column 26"s},
      {"keys are case-sensitive", Doc::Latest, R"({"Version":"1","manifest":"m"})",
       "missing field `version` at line 1 column 30"s},
      {"duplicate field at its second key", Doc::Latest, R"({"version":"1","version":"2","manifest":"m"})",
       "duplicate field `version` at line 1 column 24"s},
      {"duplicate field position skips white space after the key", Doc::Latest,
       "{\"version\":\"1\",\"version\"  :\"2\"}", "duplicate field `version` at line 1 column 26"s},
      {"a null label counts as present", Doc::Manifest, R"({"label":null,"label":"x"})",
       "duplicate field `label` at line 1 column 21"s},
      {"duplicate unknown keys are fine", Doc::Latest, R"({"x":1,"x":2,"version":"1","manifest":"m"})",
       Latest{"1", "m"}},

      // Positional form.
      {"short manifest: label absent, released missing", Doc::Manifest, R"(["1.4.2"])",
       "invalid length 2, expected struct Manifest with 6 elements at line 1 column 9"s},
      {"empty positional latest", Doc::Latest, "[ ]",
       "invalid length 0, expected struct Latest with 2 elements at line 1 column 3"s},
      {"short positional entry", Doc::Manifest, R"(["1",null,"r","/b/",0,[["p",1]]])",
       "invalid length 2, expected struct FileEntry with 3 elements at line 1 column 30"s},
      {"element beyond the last field", Doc::Latest, R"(["1","m","x"])", "trailing characters at line 1 column 10"s},
      {"final comma after the last field", Doc::Latest, R"(["1","m" , ])", "trailing comma at line 1 column 12"s},
      {"final comma inside", Doc::Manifest, R"(["1",)", "EOF while parsing a value at line 1 column 5"s},
      {"list cut short", Doc::Latest, R"(["1.0.0")", "EOF while parsing a list at line 1 column 8"s},
      {"list cut after the last field", Doc::Latest, R"(["1","m")", "EOF while parsing a list at line 1 column 8"s},
      {"missing comma between elements", Doc::Latest, R"(["1" "m"])", "expected `,` or `]` at line 1 column 6"s},
      {"trailing comma before a missing element", Doc::Latest, R"(["1",])", "trailing comma at line 1 column 6"s},

      // Value types.
      {"label must be text", Doc::Manifest, R"({"version":"1","label":7})",
       "invalid type: integer `7`, expected a string at line 1 column 24"s},
      {"null where text is required", Doc::Latest, R"({"version":null})",
       "invalid type: null, expected a string at line 1 column 15"s},
      {"boolean where text is required", Doc::Latest, R"(["1",false])",
       "invalid type: boolean `false`, expected a string at line 1 column 10"s},
      {"array where text is required: position before it", Doc::Latest, R"({"version":[]})",
       "invalid type: sequence, expected a string at line 1 column 11"s},
      {"files must be an array", Doc::Manifest, R"({"files":{}})",
       "invalid type: map, expected a sequence at line 1 column 9"s},
      {"files as text", Doc::Manifest, R"({"files":"x"})",
       "invalid type: string \"x\", expected a sequence at line 1 column 12"s},
      {"entry must be a record", Doc::Manifest, R"({"files":[null]})",
       "invalid type: null, expected struct FileEntry at line 1 column 14"s},
      {"entry missing a field", Doc::Manifest, with_entry(R"({"path":"a","size":1})"),
       "missing field `sha256` at line 1 column 102"s},
      {"size with a fraction", Doc::Manifest, with_entry(R"({"path":"a","size":1024.0,"sha256":"x"})"),
       "invalid type: floating point `1024.0`, expected u64 at line 1 column 106"s},
      {"negative size", Doc::Manifest, with_entry(R"({"path":"a","size":-1,"sha256":"x"})"),
       "invalid value: integer `-1`, expected u64 at line 1 column 102"s},
      {"smallest negative integer", Doc::Manifest, R"(["1",null,"r","/",-9223372036854775808])",
       "invalid value: integer `-9223372036854775808`, expected u64 at line 1 column 38"s},
      {"below the smallest integer", Doc::Manifest, R"(["1",null,"r","/",-18446744073709551615])",
       "invalid type: floating point `-18446744073709552000.0`, expected u64 at line 1 column 39"s},
      {"minus zero", Doc::Manifest, R"(["1",null,"r","/",-0])",
       "invalid type: floating point `-0.0`, expected u64 at line 1 column 20"s},
      {"size above 64 bits", Doc::Manifest, R"(["1",null,"r","/",18446744073709551616])",
       "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 38"s},
      {"long integer in plain decimal", Doc::Manifest, R"(["1",null,"r","/",123456789012345678901234567890])",
       "invalid type: floating point `123456789012345680000000000000.0`, expected u64 at line 1 column 48"s},
      {"exponent", Doc::Manifest, R"(["1",null,"r","/",15e2])",
       "invalid type: floating point `1500.0`, expected u64 at line 1 column 22"s},
      {"small fraction in plain decimal", Doc::Manifest, R"(["1",null,"r","/",1E-7])",
       "invalid type: floating point `0.0000001`, expected u64 at line 1 column 22"s},
      {"fraction and exponent", Doc::Manifest, R"(["1",null,"r","/",2.5e-3])",
       "invalid type: floating point `0.0025`, expected u64 at line 1 column 24"s},
      // A found number is the double nearest to what is written, however many
      // digits it has, shown in its shortest round-trip digits.
      {"more digits than 64 bits", Doc::Manifest, R"(["1",null,"r","/",958876469855566.1537341])",
       "invalid type: floating point `958876469855566.1`, expected u64 at line 1 column 41"s},
      {"an integer of more than 64 bits", Doc::Manifest, R"(["1",null,"r","/",5601105806994945815469201])",
       "invalid type: floating point `5601105806994945000000000.0`, expected u64 at line 1 column 43"s},
      {"digits beyond a double's precision", Doc::Manifest, R"(["1",null,"r","/",929456459025658.1])",
       "invalid type: floating point `929456459025658.1`, expected u64 at line 1 column 35"s},
      {"few digits and a large exponent", Doc::Manifest, R"(["1",null,"r","/",5.2238613537e294])",
       "invalid type: floating point `52238613537" + std::string(284, '0') + ".0`, expected u64 at line 1 column 34"},
      {"the largest double", Doc::Manifest, R"(["1",null,"r","/",1.7976931348623157e308])",
       "invalid type: floating point `17976931348623157" + std::string(292, '0') +
           ".0`, expected u64 at line 1 column 40"},
      {"rounds up past the largest double", Doc::Manifest, R"(["1",null,"r","/",1.7976931348623159e308])",
       "number out of range at line 1 column 40"s},
      {"rounds to the smallest subnormal", Doc::Manifest, R"(["1",null,"r","/",3e-324])",
       "invalid type: floating point `0." + std::string(323, '0') + "5`, expected u64 at line 1 column 24"},
      {"rounds down to zero", Doc::Manifest, R"(["1",null,"r","/",-2e-324])",
       "invalid type: floating point `-0.0`, expected u64 at line 1 column 25"s},
      {"text where a size is required, shown quoted", Doc::Manifest,
       R"(["1",null,"r","/","\"q\"\ta\n\u0001\u007f\u00e9\u0301\\"])",
       "invalid type: string \"\\\"q\\\"\\ta\\n\\u{1}\\u{7f}\xC3\xA9\\u{301}\\\\\", expected u64 at line 1 column 56"s},
      {"array where a size is required", Doc::Manifest, R"(["1",null,"r","/",[]])",
       "invalid type: sequence, expected u64 at line 1 column 18"s},

      // Syntax.
      {"object cut short", Doc::Latest, R"({"version":"1")", "EOF while parsing an object at line 1 column 14"s},
      {"object cut after a comma: column 0 on the empty last line", Doc::Latest, "{\"version\":\"1\",\n",
       "EOF while parsing a value at line 2 column 0"s},
      {"object cut after a key", Doc::Latest, R"({"version")", "EOF while parsing an object at line 1 column 10"s},
      {"text cut short", Doc::Latest, R"({"version":"1.0)", "EOF while parsing a string at line 1 column 15"s},
      {"skipped text cut short", Doc::Latest, R"({"x":"abc)", "EOF while parsing a string at line 1 column 9"s},
      {"skipped list cut short", Doc::Latest, R"({"x":[1,[)", "EOF while parsing a list at line 1 column 9"s},
      {"skipped object cut short", Doc::Latest, R"({"x":{"a":1)", "EOF while parsing an object at line 1 column 11"s},
      {"missing colon", Doc::Latest, R"({"version" "1"})", "expected `:` at line 1 column 12"s},
      {"missing colon after an unknown key", Doc::Latest, R"({"x",1})", "expected `:` at line 1 column 5"s},
      {"missing comma between members", Doc::Latest, R"({"version":"1" "manifest":"m"})",
       "expected `,` or `}` at line 1 column 16"s},
      {"missing comma in a skipped list", Doc::Latest, R"({"x":[1 2]})", "expected `,` or `]` at line 1 column 9"s},
      {"missing comma in a skipped object", Doc::Latest, R"({"x":{"a":1 "b":2}})",
       "expected `,` or `}` at line 1 column 13"s},
      {"misspelt null", Doc::Latest, R"({"version":nul})", "expected ident at line 1 column 15"s},
      {"misspelt null label", Doc::Manifest, R"({"label":nil})", "expected ident at line 1 column 11"s},
      {"misspelt skipped true", Doc::Latest, R"({"x":trUe})", "expected ident at line 1 column 8"s},
      {"literal cut short", Doc::Latest, R"({"x":fals)", "EOF while parsing a value at line 1 column 9"s},
      {"no value", Doc::Latest, R"({"version":})", "expected value at line 1 column 12"s},
      {"no value to skip", Doc::Latest, R"({"x": })", "expected value at line 1 column 7"s},
      {"final comma in a skipped list", Doc::Latest, R"({"x":[1,]})", "expected value at line 1 column 9"s},
      {"single quotes", Doc::Latest, R"(['1','m'])", "expected value at line 1 column 2"s},
      {"final comma in an object", Doc::Latest, R"({"version":"1","manifest":"m",})",
       "trailing comma at line 1 column 31"s},
      {"final comma in a skipped object", Doc::Latest, R"({"x":{"a":1,}})",
       "key must be a string at line 1 column 13"s},
      {"key not a string", Doc::Latest, R"({1:2})", "key must be a string at line 1 column 2"s},
      {"comma first in an object", Doc::Latest, R"({,"version":"1"})", "key must be a string at line 1 column 2"s},
      {"invalid escape", Doc::Latest, R"({"version":"\x"})", "invalid escape at line 1 column 14"s},
      {"invalid escape in a skipped text", Doc::Latest, R"({"x":"\a"})", "invalid escape at line 1 column 8"s},
      {"bad hex digit", Doc::Latest, R"({"version":"\u12g4"})", "invalid escape at line 1 column 17"s},
      {"hex escape cut by the end", Doc::Latest, R"({"version":"\u12)",
       "EOF while parsing a string at line 1 column 16"s},
      {"leading zero", Doc::Latest, R"({"version":01})", "invalid number at line 1 column 13"s},
      {"minus without digits", Doc::Latest, R"({"version":-x})", "invalid number at line 1 column 13"s},
      {"point without digits", Doc::Manifest, R"(["1",null,"r","/",1.])", "invalid number at line 1 column 21"s},
      {"exponent without digits", Doc::Manifest, R"(["1",null,"r","/",1e+])", "invalid number at line 1 column 22"s},
      {"skipped number with a leading zero", Doc::Latest, R"({"x":-012})", "invalid number at line 1 column 8"s},
      {"skipped number cut after its point", Doc::Latest, R"({"x":1.)", "invalid number at line 1 column 7"s},
      {"number cut after its point", Doc::Manifest, R"(["1",null,"r","/",1.)",
       "EOF while parsing a value at line 1 column 20"s},
      {"number out of range", Doc::Latest, R"({"version":1e309})", "number out of range at line 1 column 16"s},
      {"long number out of range", Doc::Manifest, R"(["1",null,"r","/",1.5e99999999999])",
       "number out of range at line 1 column 32"s},
      {"tiny number is zero", Doc::Manifest, R"(["1",null,"r","/",1e-99999999999])",
       "invalid type: floating point `0.0`, expected u64 at line 1 column 32"s},
      {"invalid UTF-8 in a text: after the text", Doc::Latest, "{\"version\":\"a\xFF\"}",
       "invalid unicode code point at line 1 column 15"s},
      {"UTF-8 surrogate in a key", Doc::Latest, "{\"\xED\xA0\x80\":1}",
       "invalid unicode code point at line 1 column 6"s},
      {"overlong UTF-8", Doc::Latest, "[\"\xC0\xAF\"]", "invalid unicode code point at line 1 column 5"s},
      {"escape error wins over invalid UTF-8", Doc::Latest, "[\"\xFF\\q\"]", "invalid escape at line 1 column 5"s},
      {"tab inside a text", Doc::Latest, "{\"version\":\"a\tb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 14"s},
      {"line break inside a text", Doc::Latest, "{\"version\":\"a\nb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"s},
      {"control character inside a skipped text", Doc::Latest, "{\"x\":\"\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"s},
      {"lone trailing surrogate", Doc::Latest, R"({"version":"\udc00"})",
       "lone leading surrogate in hex escape at line 1 column 18"s},
      {"leading surrogate before another escape", Doc::Latest, R"({"version":"\ud800\u0041"})",
       "lone leading surrogate in hex escape at line 1 column 24"s},
      {"leading surrogate alone", Doc::Latest, R"({"version":"\ud800x"})",
       "unexpected end of hex escape at line 1 column 19"s},
      {"leading surrogate before a simple escape", Doc::Latest, R"({"version":"\ud800\n"})",
       "unexpected end of hex escape at line 1 column 20"s},
      {"lone surrogates are fine in a skipped text", Doc::Latest,
       R"({"x":"\udc00\ud800","version":"1","manifest":"m"})", Latest{"1", "m"}},

      // Positions: lines, carriage returns and multi-byte characters.
      {"columns count bytes, not characters", Doc::Manifest,
       "{\"version\":\"1\",\n\"label\":\"B\xC3\xBChne\", \"released\":7}",
       "invalid type: integer `7`, expected a string at line 2 column 30"s},
      {"carriage return is a byte of its line", Doc::Latest, "[\r\n  \"1\",\r\n  2]",
       "invalid type: integer `2`, expected a string at line 3 column 3"s},
      {"error on the first byte of a line", Doc::Latest, "{\"version\":\"1\",\n}",
       "trailing comma at line 2 column 1"s},
  };
  // Each row parses afresh from its own text, so rows can be added, removed or reordered without
  // affecting one another.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The two parsers return different record types, so the choice has to be made here, where
    // `expect_outcome` is instantiated for the type in question.
    if (c.doc == Doc::Latest) {
      expect_outcome(parse_latest(c.bytes), c.expected);
    } else {
      expect_outcome(parse_manifest(c.bytes), c.expected);
    }
  }
}

// The optional chunk_index of a file entry: read like a record of its own in
// the object form; the positional form keeps its three elements, as older
// launchers read it.
TEST(Descriptors, ChunkIndexOfAFileEntry) {
  // The parser takes any text as a digest, as the "x" of the entries shows; 64 characters merely
  // give this one a realistic length.
  const std::string sha = std::string(64, 'a');
  const ChunkIndexRef ref{"/r/1/chunks/a.chunks", 36, sha};
  // Must agree with the path, size and digest written in the JSON rows. The patch is left unset,
  // so a parser that filled it in by mistake would fail the comparison.
  auto entry = [&](std::optional<ChunkIndexRef> index) { return FileEntry{"a", 1, "x", std::move(index)}; };
  // Matches the document that `with_entry` builds: version 1, no label and a total of 0, even
  // though the entry's size is 1.
  auto one_file = [&](FileEntry e) { return manifest("1", std::nullopt, {std::move(e)}); };
  // The columns of errors count from the start of with_entry's text.
  const std::size_t at = with_entry("").size() - 2;
  // Turns a place within the entry into the column in the whole document. In the row "not a
  // record" the 7 is the 49th byte of the entry, so the expected text ends in column 81 + 49 =
  // 130.
  auto col = [&](std::size_t in_entry) { return " at line 1 column " + std::to_string(at + in_entry); };
  struct Case {
    const char* name;
    std::string entry;
    Outcome expected;
  };
  // The nested record follows the rules of the outer ones. Its missing field is reported at its
  // own closing brace, byte 70, not at the entry's. A null counts as present, so a second
  // `chunk_index` is a duplicate at the end of its key, byte 66. In the positional entry a fourth
  // element is refused even when it is null.
  const Case cases[] = {
      {"an object",
       R"({"path":"a","size":1,"sha256":"x","chunk_index":{"path":"/r/1/chunks/a.chunks","size":36,"sha256":")" + sha +
           R"("}})",
       one_file(entry(ref))},
      {"positional, with an unknown key beside it",
       R"({"chunk_index":["/r/1/chunks/a.chunks",36,")" + sha + R"("],"path":"a","size":1,"sha256":"x","more":1})",
       one_file(entry(ref))},
      {"null is none", R"({"path":"a","size":1,"sha256":"x","chunk_index":null})", one_file(entry(std::nullopt))},
      {"absent is none", R"(["a",1,"x"])", one_file(entry(std::nullopt))},
      {"not a record", R"({"path":"a","size":1,"sha256":"x","chunk_index":7})",
       "invalid type: integer `7`, expected struct ChunkIndexRef" + col(49)},
      {"a field missing", R"({"path":"a","size":1,"sha256":"x","chunk_index":{"path":"/i","size":1}})",
       "missing field `sha256`" + col(70)},
      {"twice", R"({"path":"a","chunk_index":null,"size":1,"sha256":"x","chunk_index":null})",
       "duplicate field `chunk_index`" + col(66)},
      {"a fourth element in the positional form", R"(["a",1,"x",null])", "trailing characters" + col(12)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows hold only the entry, so the wrapping happens here, and the columns from `col` hold
    // for no other wrapping.
    expect_outcome(parse_manifest(with_entry(c.entry)), c.expected);
  }
  // What the publisher writes reads back as it was.
  const Manifest written = manifest("1", "L", {entry(ref), entry(std::nullopt)}, 2);
  auto back = parse_manifest(manifest_json(written));
  ASSERT_TRUE(back.has_value()) << back.error();
  // Equality covers the label, the total and both entries, so a field that the writer forgot or
  // the parser mixed up shows here.
  EXPECT_EQ(*back, written);
}

// The optional patch of a file entry: a record of its own in the object
// form (base_path only there too), skipped like any unknown key by a reader
// that does not know it, as launchers before it skip it: a key of a later
// kind beside it, or unknown keys inside it, leave the entry as it is.
TEST(Descriptors, PatchOfAFileEntry) {
  // Two different digests, so that swapping `base_sha256` and `sha256` in the parser or writer
  // changes the record and fails the test.
  const std::string a = std::string(64, 'a');
  const std::string b = std::string(64, 'b');
  // The members follow the positional order: base digest, path, size, patch digest. `base_path` is
  // not among these four and stays unset here.
  const FilePatchRef ref{a, "/r/2/patches/" + b, 17, b};
  FilePatchRef with_base = ref;
  // Set by name on a copy, so `with_base` differs from `ref` in this one member and a comparison
  // fails if the parser drops it.
  with_base.base_path = "/r/1/files/a";
  auto entry = [&](std::optional<FilePatchRef> patch) {
    FileEntry e{"a", 1, "x"};
    // Assigned by name after the entry is built, which leaves `chunk_index` unset; a fourth value
    // in the braces would have gone to that member instead.
    e.patch = std::move(patch);
    return e;
  };
  auto one_file = [&](FileEntry e) { return manifest("1", std::nullopt, {std::move(e)}); };
  const std::size_t at = with_entry("").size() - 2;
  auto col = [&](std::size_t in_entry) { return " at line 1 column " + std::to_string(at + in_entry); };
  // The patch as a JSON object, spliced into several rows. `object.substr(1)` drops the opening
  // brace, so a row can put another key first: `{"level":19,` followed by the rest is again a
  // complete object.
  const std::string object = R"({"base_sha256":")" + a + R"(","path":"/r/2/patches/)" + b + R"(","size":17,"sha256":")" +
                             b + R"("})";
  struct Case {
    const char* name;
    std::string entry;
    Outcome expected;
  };
  // In these entries `"patch":` ends at byte 42. The text "p" then fills bytes 43 to 45, and a
  // wrong text is reported at its last byte, hence `col(45)`. The object without `base_sha256`
  // closes at byte 77, where its missing field is reported. `base_path` may be absent without an
  // error, as the first row shows.
  const Case cases[] = {
      {"an object", R"({"path":"a","size":1,"sha256":"x","patch":)" + object + "}", one_file(entry(ref))},
      {"with the base's server path",
       R"({"path":"a","size":1,"sha256":"x","patch":{"base_path":"/r/1/files/a",)" + object.substr(1) + "}",
       one_file(entry(with_base))},
      {"positional", R"({"path":"a","size":1,"sha256":"x","patch":[")" + a + R"(","/r/2/patches/)" + b + R"(",17,")" +
                         b + R"("]})",
       one_file(entry(ref))},
      {"unknown keys inside and a later kind beside it",
       R"({"patch_v2":{"frames":[1,2,{"x":null}]},"path":"a","size":1,"sha256":"x","patch":{"level":19,)" +
           object.substr(1) + "}",
       one_file(entry(ref))},
      {"null is none", R"({"path":"a","size":1,"sha256":"x","patch":null})", one_file(entry(std::nullopt))},
      {"the old positional form", R"(["a",1,"x"])", one_file(entry(std::nullopt))},
      {"not a record", R"({"path":"a","size":1,"sha256":"x","patch":"p"})",
       "invalid type: string \"p\", expected struct FilePatchRef" + col(45)},
      {"a field missing", R"({"path":"a","size":1,"sha256":"x","patch":{"path":"/p","size":1,"sha256":"y"}})",
       "missing field `base_sha256`" + col(77)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The unknown keys must leave no trace: the row that has them expects the same record as the
    // plain object.
    expect_outcome(parse_manifest(with_entry(c.entry)), c.expected);
  }
  // Covers a patch without a base path, one with it and an entry with no patch. The middle one
  // would lose its base path if the writer used the positional form for patches.
  const Manifest written = manifest("1", "L", {entry(ref), entry(with_base), entry(std::nullopt)}, 3);
  auto back = parse_manifest(manifest_json(written));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, written);
}

// Skipped values have no nesting limit and must not use the call stack per
// level: a million open brackets would overflow it (and ASan's larger frames
// make that come sooner).
TEST(Descriptors, DeeplyNestedUnknownValuesAreSkippedWithoutRecursion) {
  // Even, so the last opening, at index 999999, is an object. The error text at the end of the
  // test relies on that: a text cut right after a `[` is reported as "EOF while parsing a list"
  // instead.
  constexpr std::size_t DEPTH = 1'000'000;
  std::string nested;
  // Arrays and objects alternate, so the parser has to remember the kind of every open level, and
  // a bare depth counter would not be enough to match the closings.
  for (std::size_t i = 0; i < DEPTH; ++i) nested += i % 2 ? "{\"k\":" : "[";
  std::string closing;
  // Closes in reverse order, the innermost object first. The decrement inside the condition lets
  // the unsigned index run from 999999 down to 0 and stop there without wrapping into the body.
  for (std::size_t i = DEPTH; i-- > 0;) closing += i % 2 ? "}" : "]";

  // The `1` is the value of the innermost object. The required fields come after the nested value,
  // so the parse succeeds only if skipping ends exactly at the matching bracket.
  auto ok = parse_latest("{\"x\":" + nested + "1" + closing + ",\"version\":\"1\",\"manifest\":\"m\"}");
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(*ok, (Latest{"1", "m"}));

  // The same openings with nothing after them, so the parser meets the end of the text while a
  // million levels are still open.
  const std::string open = "{\"x\":" + nested;
  auto cut = parse_latest(open);
  // There is no line break in the text, so the column equals its length: 5 bytes for `{"x":`,
  // 500000 for the arrays and 5 * 500000 for the objects, 3000005 in all.
  ASSERT_FALSE(cut.has_value());
  // The last open bracket is a '{' awaiting its key's value.
  EXPECT_EQ(cut.error(), "EOF while parsing a value at line 1 column " + std::to_string(open.size()));
}

}  // namespace
}  // namespace orvanta
