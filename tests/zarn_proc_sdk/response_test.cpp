/*
 * Feeds literal JSON-RPC answers to decode_response and compares what comes back as text, then
 * checks the other direction, the bytes written for requests. A table row carries an answer, the
 * decoder for one output type and the expected text; decode() turns a record or an error into one
 * string, so good and bad answers share a single parameterised test. Three tables feed that test:
 * one for the envelope, one for JSON syntax, and one for the result member, whose answers are
 * built by with_result(). Plain tests at the end look at values that the text alone does not show:
 * the kind, code, message and data of an error, and the numbers behind RpcErrorCode.
 */
#include <functional>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "support/cases.hpp"
#include "support/error_values.hpp"

#include "zarn_proc_sdk/decode_response.hpp"
#include "zarn_proc_sdk/protocol/envelope.hpp"
#include "zarn_proc_sdk/protocol/json_write.hpp"
#include "zarn_proc_sdk/protocol/methods.hpp"

namespace {

using zarn_test::PrintTo;

using namespace zarn_proc_sdk;

// The answers below are written out byte for byte, on purpose: they are what
// a process manager may send, spaced oddly or malformed, and the decoder is
// held to each. So is the writer of requests (RequestText), to the exact
// bytes that a process manager reads.

// The record as compact JSON, or the error's display text.
template <class Output>
std::string decode(std::string_view text) {
  // Success and failure both end up as one string, so a table row needs a single expected value. A
  // row that expects a record fails with the full error text in the report when the decoder
  // refuses the answer.
  auto result = decode_response<Output>(text);
  if (!result) return result.error().text();
  // Writing the record back as JSON compares its fields at once. Unset optional fields are left
  // out, and the keys come in the record's order, not in that of the answer: FullStatus sends
  // state first and expects current_run_id first.
  return json::to_json(*result);
}

// One row of the tables below. The rows for different output types can stand in one table because
// the type is hidden behind the decode pointer.
struct ResponseCase {
  const char* name;
  // An instance of the decode template above, which fixes the record type that the answer is read
  // into.
  std::string (*decode)(std::string_view);
  // Owns its bytes, since some rows are put together at run time: TooDeep appends 200 brackets,
  // and the result rows go through with_result().
  std::string text;
  // Compared as a whole, so a change of wording, line or column in an error breaks the row.
  std::string outcome;
};

// Short names for the instances of decode, to keep the rows readable. The output type matters even
// for a failing answer, as its name is part of some errors: a list as the result gives "expected
// struct ServiceStatusOutput" with this one.
constexpr auto status = decode<ServiceStatusOutput>;
constexpr auto stop = decode<ServiceStopOutput>;
constexpr auto restart = decode<ServiceRestartOutput>;
constexpr auto service_set = decode<ServiceSetOutput>;
constexpr auto action_set = decode<ActionSetOutput>;

class DecodeResponse : public testing::TestWithParam<ResponseCase> {};

// Runs once for each row of the Envelope, Syntax and Result tables. The decoder is called through
// the row's pointer, so this body knows nothing of the output type.
TEST_P(DecodeResponse, GivesRecordOrExactError) {
  const auto& c = GetParam();
  EXPECT_EQ(c.decode(c.text), c.outcome);
}

// Starts the errors found while the answer as a whole is read: JSON syntax and the members of the
// envelope. The rows that use it go on with a line and a column.
const std::string parse = "Deserialization error: Failed to parse response: ";
// Starts the errors found when the result member is turned into the record. By then the envelope
// has been accepted, and the text that follows has no line or column.
const std::string result = "Deserialization error: Failed to deserialize result: ";

// In these rows a column counts from 1 and is that of the last character read when the fault is
// known. For MissingId the text up to "2.0" takes 16 columns, the comma is 17, the result member
// ends at 28, and the closing brace at 29 settles that id is absent. DuplicateKey stops at the end
// of the second key, 17 + 9 = 26, before its value. An error member wins over a result, and a null
// result counts as none. The id must be an integer from 0 to 18446744073709551615, yet it is not
// matched with a request.
INSTANTIATE_TEST_SUITE_P(
    Envelope, DecodeResponse,
    testing::Values(
        ResponseCase{"IdsAreNotCompared", action_set, R"({"jsonrpc":"2.0","id":7,"result":{"ok":true}})",
                     R"({"ok":true})"},
        ResponseCase{"AnyVersionText", action_set, R"({"jsonrpc":"1.0","result":{"ok":true},"id":1})",
                     R"({"ok":true})"},
        ResponseCase{"WhitespaceAround", action_set,
                     " \n{ \"jsonrpc\" : \"2.0\", \"result\" : {\"ok\":false}, \"id\" : 1 }\r\n", R"({"ok":false})"},
        ResponseCase{"UnknownKeysSkipped", action_set,
                     R"({"jsonrpc":"2.0","x":{"y":[1,{"z":null}]},"result":{"ok":true,"extra":"e"},"id":1})",
                     R"({"ok":true})"},
        ResponseCase{"ErrorBeatsResult", status,
                     R"({"jsonrpc":"2.0","result":{},"error":{"code":-32601,"message":"Method not found"},"id":1})",
                     "RPC error -32601: Method not found"},
        ResponseCase{
            "ErrorDataAsCompactJson", status,
            R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"boom","data":{ "a" : [1, 2.50, "q\"\u00e9"], "b":null }},"id":1})",
            "RPC error -32000: boom (data: {\"a\":[1,2.50,\"q\\\"\xC3\xA9\"],\"b\":null})"},
        ResponseCase{"ErrorDataNullIsAbsent", status,
                     R"({"jsonrpc":"2.0","error":{"code":1,"message":"m","data":null},"id":1})", "RPC error 1: m"},
        ResponseCase{"NullResult", status, R"({"jsonrpc":"2.0","result":null,"id":1})",
                     "Invalid response: Response contains neither result nor error"},
        ResponseCase{"NoResult", status, R"({"jsonrpc":"2.0","id":1})",
                     "Invalid response: Response contains neither result nor error"},
        ResponseCase{"NullId", status, R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error"},"id":null})",
                     parse + "invalid type: null, expected u64 at line 1 column 74"},
        ResponseCase{"MissingId", status, R"({"jsonrpc":"2.0","result":{}})",
                     parse + "missing field `id` at line 1 column 29"},
        ResponseCase{"MissingVersion", status, R"({"result":{},"id":1})",
                     parse + "missing field `jsonrpc` at line 1 column 20"},
        ResponseCase{"DuplicateKey", status, R"({"jsonrpc":"2.0","jsonrpc":"2.0","result":{},"id":1})",
                     parse + "duplicate field `jsonrpc` at line 1 column 26"},
        ResponseCase{"NegativeId", status, R"({"jsonrpc":"2.0","result":{},"id":-1})",
                     parse + "invalid value: integer `-1`, expected u64 at line 1 column 36"},
        ResponseCase{"LargestId", action_set, R"({"jsonrpc":"2.0","result":{"ok":true},"id":18446744073709551615})",
                     R"({"ok":true})"},
        ResponseCase{"IdPastU64", status, R"({"jsonrpc":"2.0","result":{},"id":18446744073709551616})",
                     parse + "invalid type: floating point `18446744073709551616.0`, expected u64 at line 1 column 54"},
        ResponseCase{"FractionalId", status, R"({"jsonrpc":"2.0","result":{},"id":1.0})",
                     parse + "invalid type: floating point `1.0`, expected u64 at line 1 column 37"},
        ResponseCase{"VersionNotString", status, R"({"jsonrpc":2,"result":{},"id":1})",
                     parse + "invalid type: integer `2`, expected a string at line 1 column 12"},
        ResponseCase{"VersionIsFalse", status, R"({"jsonrpc":false,"result":{},"id":1})",
                     parse + "invalid type: boolean `false`, expected a string at line 1 column 16"},
        ResponseCase{"IdZero", action_set, R"({"jsonrpc":"2.0","result":{"ok":true},"id":0})", R"({"ok":true})"},
        ResponseCase{
            "TinyNumbersAreZero", status,
            R"({"jsonrpc":"2.0","x":[1e-400,-2.5e-324],"error":{"code":1,"message":"m","data":[1e-400,-0.0e-999]},"id":1})",
            "RPC error 1: m (data: [1e-400,-0.0e-999])"},
        ResponseCase{"TinyIdIsFloatingPoint", status, R"({"jsonrpc":"2.0","result":{},"id":1e-400})",
                     parse + "invalid type: floating point `0.0`, expected u64 at line 1 column 40"},
        // A number past the double range is JSON all the same: skipped where
        // no record declares it, kept as written where any value is taken.
        ResponseCase{"HugeNumberInUnknownMemberIsSkipped", status, R"({"jsonrpc":"2.0","x":1e400,"result":{},"id":1})",
                     "{}"},
        ResponseCase{"HugeNumbersDeepInUnknownMemberAreSkipped", status,
                     R"({"jsonrpc":"2.0","x":{"y":[1,{"z":-1E400}],"w":[1e400,2]},"result":{"state":"ok"},"id":1})",
                     R"({"state":"ok"})"},
        ResponseCase{"HugeNumberInErrorDataIsKeptAsWritten", status,
                     R"({"jsonrpc":"2.0","error":{"code":1,"message":"m","data":[1e400,-1E400]},"id":1})",
                     "RPC error 1: m (data: [1e400,-1E400])"},
        ResponseCase{"HugeIdIsFloatingPoint", status, R"({"jsonrpc":"2.0","result":{},"id":1e400})",
                     parse + "invalid type: floating point `1e400`, expected u64 at line 1 column 39"},
        ResponseCase{"ErrorNotObject", status, R"({"jsonrpc":"2.0","error":"bad","id":1})",
                     parse + "invalid type: string \"bad\", expected struct JsonRpcError at line 1 column 30"},
        ResponseCase{"ErrorWithoutMessage", status, R"({"jsonrpc":"2.0","error":{"code":1},"id":1})",
                     parse + "missing field `message` at line 1 column 35"},
        ResponseCase{"ErrorCodeTooLarge", status,
                     R"({"jsonrpc":"2.0","error":{"code":9223372036854775808,"message":"m"},"id":1})",
                     parse + "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 52"},
        ResponseCase{"NotAnObject", status, R"([1,2])",
                     parse + "invalid type: sequence, expected struct JsonRpcResponse at line 1 column 1"},
        ResponseCase{"PositionOnLaterLine", status, "{\n  \"jsonrpc\": \"2.0\",\n  \"id\": null\n}",
                     parse + "invalid type: null, expected u64 at line 3 column 12"}),
    zarn_test::case_name);

INSTANTIATE_TEST_SUITE_P(
    Syntax, DecodeResponse,
    testing::Values(
        ResponseCase{"Empty", status, "", parse + "EOF while parsing a value at line 1 column 0"},
        ResponseCase{"OnlySpace", status, "  \n ", parse + "EOF while parsing a value at line 2 column 1"},
        ResponseCase{"CutInObject", status, R"({"jsonrpc":"2.0")",
                     parse + "EOF while parsing an object at line 1 column 16"},
        ResponseCase{"CutAfterColon", status, R"({"jsonrpc":)",
                     parse + "EOF while parsing a value at line 1 column 11"},
        ResponseCase{"CutInString", status, R"({"jsonrpc":"2.)",
                     parse + "EOF while parsing a string at line 1 column 14"},
        ResponseCase{"CutInList", status, R"({"x":[1,2)", parse + "EOF while parsing a list at line 1 column 9"},
        ResponseCase{"NotJson", status, "<html>", parse + "expected value at line 1 column 1"},
        ResponseCase{"BadLiteral", status, R"({"jsonrpc":nul})", parse + "expected ident at line 1 column 12"},
        ResponseCase{"MissingColon", status, R"({"jsonrpc" "2.0"})", parse + "expected `:` at line 1 column 12"},
        ResponseCase{"MissingComma", status, R"({"jsonrpc":"2.0" "id":1})",
                     parse + "expected `,` or `}` at line 1 column 18"},
        ResponseCase{"TrailingComma", status, R"({"jsonrpc":"2.0",})", parse + "trailing comma at line 1 column 18"},
        ResponseCase{"KeyNotString", status, R"({jsonrpc:1})", parse + "key must be a string at line 1 column 2"},
        ResponseCase{"LeadingZero", status, R"({"id":01})", parse + "expected `,` or `}` at line 1 column 8"},
        ResponseCase{"BadNumber", status, R"({"id":-x})", parse + "invalid number at line 1 column 8"},
        ResponseCase{"ControlInString", status, "{\"jsonrpc\":\"a\tb\"}",
                     parse + "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 14"},
        // Faults inside strings, also of values that are skipped.
        ResponseCase{"LoneLeadingSurrogate", status, R"({"jsonrpc":"2.0","x":"\ud800","id":1})",
                     parse + "lone surrogate in hex escape at line 1 column 29"},
        ResponseCase{"LeadingSurrogateThenOther", status, R"({"jsonrpc":"2.0","x":"\ud800\n","id":1})",
                     parse + "lone surrogate in hex escape at line 1 column 30"},
        ResponseCase{"LoneTrailingSurrogate", status, R"({"jsonrpc":"2.0","x":"\udc00","id":1})",
                     parse + "lone surrogate in hex escape at line 1 column 24"},
        ResponseCase{"SurrogateNotFollowedByTrailing", status, R"({"jsonrpc":"2.0","x":"\ud800\u0041","id":1})",
                     parse + "lone surrogate in hex escape at line 1 column 31"},
        ResponseCase{"SurrogatePairThenBadEscape", status, R"({"jsonrpc":"2.0","x":"\ud800\udc00\q","id":1})",
                     parse + "invalid escape at line 1 column 36"},
        ResponseCase{"BadEscape", status, R"({"jsonrpc":"2.0","x":"\q","id":1})",
                     parse + "invalid escape at line 1 column 24"},
        ResponseCase{"BadHexEscape", status, R"({"jsonrpc":"2.0","x":"\u00zz","id":1})",
                     parse + "invalid escape at line 1 column 26"},
        ResponseCase{"ControlInSkippedString", status, "{\"jsonrpc\":\"2.0\",\"x\":\"\x01\",\"id\":1}",
                     parse + "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 23"},
        ResponseCase{"ControlInKey", status, "{\"a\x02\":1}",
                     parse + "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
        ResponseCase{"CommaThenNotKey", status, R"({"jsonrpc":"2.0",x})",
                     parse + "key must be a string at line 1 column 18"},
        ResponseCase{"ArrayMissingComma", status, R"({"x":[1 2]})", parse + "expected `,` or `]` at line 1 column 9"},
        ResponseCase{"ArrayTrailingComma", status, R"({"x":[1,]})", parse + "expected value at line 1 column 9"},
        ResponseCase{"TooDeep", status, R"({"x":)" + std::string(200, '['),
                     parse + "recursion limit exceeded at line 1 column 133"},
        ResponseCase{"ExponentTooLarge", status, R"({"x":1e99999999999999999999})",
                     parse + "number out of range at line 1 column 17"},
        ResponseCase{"CutInKey", status, R"({"json)", parse + "EOF while parsing a string at line 1 column 6"},
        ResponseCase{"CutAfterComma", status, R"({"x":[1,)", parse + "EOF while parsing a list at line 1 column 8"},
        ResponseCase{"TrailingCharacters", action_set, R"({"jsonrpc":"2.0","result":{"ok":true},"id":1} x)",
                     parse + "trailing characters at line 1 column 47"},
        ResponseCase{"SecondValue", action_set, R"({"jsonrpc":"2.0","result":{"ok":true},"id":1}{})",
                     parse + "trailing characters at line 1 column 46"},
        ResponseCase{
            "NotUtf8", status, "{\"jsonrpc\":\"\xFF\"}",
            "Deserialization error: Response is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 12"},
        ResponseCase{
            "EndsInsideSequence", status, "{\"jsonrpc\":\"\xE2\x80",
            "Deserialization error: Response is not valid UTF-8: incomplete utf-8 byte sequence from index 12"}),
    zarn_test::case_name);

// Puts a JSON value into an envelope that is otherwise good, so that a failure in the rows below
// can come from the result alone. The value is inserted as it is: a string needs its own quotes,
// as in ResultIsString.
std::string with_result(std::string_view result_json) {
  return R"({"jsonrpc":"2.0","result":)" + std::string(result_json) + R"(,"id":1})";
}

// Rows about the record itself. A number counts as an integer by the way it is written, not by its
// value: 12.0 and 1e2 are refused for pid, and 9223372036854775808 is refused for being one past
// the largest i64, while the smallest i64 passes. A repeated key is an error for a declared field
// such as state, but two unknown x members are skipped. An explicit null leaves an optional field
// unset, whereas stop reports a missing cancelled. An ok of false is plain data for restart and
// gives no error.
INSTANTIATE_TEST_SUITE_P(
    Result, DecodeResponse,
    testing::Values(
        ResponseCase{"EmptyStatus", status, with_result("{}"), "{}"},
        ResponseCase{
            "FullStatus", status,
            with_result(R"({"state":"running","pid":4242,"restarts":0,"current_run_id":-3,"name":"zarn_books"})"),
            R"({"current_run_id":-3,"name":"zarn_books","pid":4242,"restarts":0,"state":"running"})"},
        ResponseCase{"NullIsAbsent", status, with_result(R"({"state":null,"pid":12})"), R"({"pid":12})"},
        ResponseCase{"EscapedState", status, with_result(R"({"state":"a\"b\n\u0041\ud83d\ude00"})"),
                     "{\"state\":\"a\\\"b\\nA\xF0\x9F\x98\x80\"}"},
        ResponseCase{"WholeFloatIsNotInteger", status, with_result(R"({"pid":12.0})"),
                     result + "invalid type: floating point `12.0`, expected i64"},
        ResponseCase{"ExponentIsNotInteger", status, with_result(R"({"pid":1e2})"),
                     result + "invalid type: floating point `100.0`, expected i64"},
        ResponseCase{"HugeNumberInUnknownResultMemberIsSkipped", status,
                     with_result(R"({"state":"running","load":1e400})"), R"({"state":"running"})"},
        ResponseCase{"NegativeHugeNumberInUnknownResultMemberIsSkipped", status,
                     with_result(R"({"load":-1E400,"pid":4})"), R"({"pid":4})"},
        ResponseCase{"HugePidIsFloatingPoint", status, with_result(R"({"pid":1e400})"),
                     result + "invalid type: floating point `1e400`, expected i64"},
        ResponseCase{"NegativeHugePidIsFloatingPoint", status, with_result(R"({"pid":-1E400})"),
                     result + "invalid type: floating point `-1E400`, expected i64"},
        ResponseCase{"HugeStateIsFloatingPoint", status, with_result(R"({"state":1e400})"),
                     result + "invalid type: floating point `1e400`, expected a string"},
        ResponseCase{"IntegerPastI64", status, with_result(R"({"pid":9223372036854775808})"),
                     result + "invalid value: integer `9223372036854775808`, expected i64"},
        ResponseCase{"SmallestI64", status, with_result(R"({"pid":-9223372036854775808})"),
                     R"({"pid":-9223372036854775808})"},
        ResponseCase{"StateNotString", status, with_result(R"({"state":true})"),
                     result + "invalid type: boolean `true`, expected a string"},
        ResponseCase{"StateIsMap", status, with_result(R"({"state":{}})"),
                     result + "invalid type: map, expected a string"},
        ResponseCase{"DuplicateState", status, with_result(R"({"state":"a","state":"b"})"),
                     result + "duplicate field `state`"},
        ResponseCase{"DuplicateUnknownKeyIgnored", status, with_result(R"({"x":1,"x":2})"), "{}"},
        ResponseCase{"StopNeedsCancelled", stop, with_result(R"({"ok":true})"), result + "missing field `cancelled`"},
        ResponseCase{"RestartOkFalseIsData", restart, with_result(R"({"job_id":3,"ok":false})"),
                     R"({"job_id":3,"ok":false})"},
        ResponseCase{"OkNotBoolean", service_set, with_result(R"({"ok":1})"),
                     result + "invalid type: integer `1`, expected a boolean"},
        ResponseCase{"ResultIsString", service_set, with_result(R"("x")"),
                     result + "invalid type: string \"x\", expected struct ServiceSetOutput"},
        ResponseCase{"ResultIsList", status, with_result(R"([])"),
                     result + "invalid type: sequence, expected struct ServiceStatusOutput"},
        ResponseCase{"ResultIsNumber", status, with_result("5"),
                     result + "invalid type: integer `5`, expected struct ServiceStatusOutput"}),
    zarn_test::case_name);

// The order of the members is part of what is checked: jsonrpc, method, params, id, without any
// space between them. The comparison is of text, so a writer that gave equal JSON in another order
// would fail here.
TEST(RequestText, IsCompactEnvelopeWithParamsInOrder) {
  const JsonRpcRequest<ServiceStatusInput> request{
      .jsonrpc = "2.0", .method = "service.status", .params = {.name = "zarn_books"}, .id = 1};
  EXPECT_EQ(json::to_json(request),
            R"({"jsonrpc":"2.0","method":"service.status","params":{"name":"zarn_books"},"id":1})");

  // Sets what the first request leaves out: optional parameters, characters that need escapes, and
  // the largest u64 as id. A remove_jobs of false is still written, because the field is set; an
  // unset one would be left out.
  const JsonRpcRequest<ServiceStopInput> stop_request{
      .jsonrpc = "2.0",
      .method = "service.stop",
      .params = {.name = "a\"b\nc\\", .context = "ctx", .remove_jobs = false},
      .id = 18446744073709551615u};
  // The quote, the line feed and the backslash in the name come out as two characters each. The id
  // has its 20 digits in full, which it would lose on a way through a double.
  EXPECT_EQ(
      json::to_json(stop_request),
      R"({"jsonrpc":"2.0","method":"service.stop","params":{"name":"a\"b\nc\\","context":"ctx","remove_jobs":false},"id":18446744073709551615})");
}

// The error object's code and data reach the caller as values, the data as
// compact JSON; other failures carry no code.
TEST(ErrorObject, GivesItsCodeAndData) {
  // The first value is text spliced in after the message, inside the error object, hence its
  // leading comma; an empty one gives an error without a data member. The second is the data
  // expected back. A missing member and a null both give no data, spaces between tokens are
  // dropped, and a string keeps its quotes and its escape.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"", std::nullopt},
      {R"(,"data":null)", std::nullopt},
      {R"(,"data":{ "name" : "x", "tries" : [1, 2] })", R"({"name":"x","tries":[1,2]})"},
      {R"(,"data":"two\nlines")", R"("two\nlines")"},
  };
  for (const auto& [member, data] : cases) {
    // Names the case in a failure report, as the loop runs the same checks for the whole list.
    SCOPED_TRACE(member);
    const auto decoded = decode_response<ServiceStatusOutput>(
        R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"unknown service: x")" + member + R"(},"id":1})");
    // Stops here if the answer was taken for a good one, since error() may be read only when there
    // is no value.
    ASSERT_FALSE(decoded);
    // The extra parentheses around the expected value are needed: the preprocessor does not group
    // by braces, so the commas inside would split it into several macro arguments.
    EXPECT_EQ(
        zarn_test::values_of(decoded.error()),
        (zarn_test::ErrorValues{
            .kind = RpcClientError::Rpc, .rpc_code = -32602, .rpc_message = "unknown service: x", .rpc_data = data}));
  }
  const auto invalid = decode_response<ServiceStatusOutput>(R"({"jsonrpc":"2.0","result":null,"id":1})");
  ASSERT_FALSE(invalid);
  // The fields not named here keep their defaults, so the comparison also proves that this kind of
  // failure brings no code, message or data of an RPC error.
  EXPECT_EQ(zarn_test::values_of(invalid.error()), zarn_test::ErrorValues{.kind = RpcClientError::InvalidResponse});
}

// The codes that JSON-RPC 2.0 reserves, as programs compare rpc_code() with
// them, and the text that a message begins with for each.
TEST(ErrorCodes, AreThoseOfJsonRpc) {
  // One row: the enumerator, the number that it must have and the text that belongs to it.
  struct Code {
    RpcErrorCode code;
    // Kept apart from the enumerator on purpose of the check: the number is written out, so
    // renumbering the enum fails the test.
    std::int64_t number;
    std::string_view text;
  };
  // The last row is a value without an enumerator of its own in this list. It can still be held by
  // the enum, keeps its number, and gets the general text "Error".
  const Code codes[] = {{RpcErrorCode::ParseError, -32700, "Parse error"},
                        {RpcErrorCode::InvalidRequest, -32600, "Invalid request"},
                        {RpcErrorCode::MethodNotFound, -32601, "Method not found"},
                        {RpcErrorCode::InvalidParams, -32602, "Invalid params"},
                        {RpcErrorCode::InternalError, -32603, "Internal error"},
                        {RpcErrorCode{-32000}, -32000, "Error"}};
  for (const auto& [code, number, text] : codes) {
    EXPECT_EQ(std::to_underlying(code), number);
    // The number is added to the message because the text alone would not tell which row failed.
    EXPECT_EQ(text_of(code), text) << number;
  }
}

}  // namespace
