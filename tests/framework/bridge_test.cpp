/*
 * Tests the page bridge: the run key each Builder makes, the page and frame scripts put into
 * pages, and the reading and answering of the JSON texts those scripts send. ScriptedPage runs the
 * page script in a bare JavaScriptCore context and plays its native send function, keeping each
 * sent text and its answer function so a test can settle calls in any order. The message tests
 * compare parse_bridge_message with an independent reading through the general JSON library and
 * with parse_bridge_message_general, over many near-miss texts. The last test checks how
 * bridge_answer picks an answer kind and text.
 */
#include "common/crypto/crypto.hpp"
#include "framework/app.hpp"
#include "framework/page_bridge.hpp"

#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <optional>
#include <vector>

namespace lumo::framework {
namespace {

// True when no character falls outside the alphabet; an empty string also passes, so key length is
// checked separately.
bool is_z85(const std::string& s) {
  static const std::string alphabet =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
  return s.find_first_not_of(alphabet) == std::string::npos;
}

// Two Builders must not share a key, so a key is made per Builder rather than fixed.
TEST(InvokeKey, TwentyZ85CharactersFreshPerBuilder) {
  Builder a, b;
  EXPECT_EQ(a.invoke_key().size(), 20u);
  EXPECT_TRUE(is_z85(a.invoke_key())) << a.invoke_key();
  EXPECT_NE(a.invoke_key(), b.invoke_key());
}

// The script is a function expression that receives send. It must never spell "key" or
// "messageHandlers", because the key is added on the native side through bridge_key_tail.
TEST(PageScript, NamesTheInterfaceAndHoldsNoKeyOrChannel) {
  auto with = bridge_page_script(true);
  EXPECT_TRUE(with.starts_with("(function (send) {"));
  EXPECT_NE(with.find("__LUMO__"), std::string::npos);
  EXPECT_NE(with.find("globalShortcut"), std::string::npos);
  EXPECT_NE(with.find("opener"), std::string::npos);
  EXPECT_EQ(with.find("key"), std::string::npos);
  EXPECT_EQ(with.find("messageHandlers"), std::string::npos);
  // The false flag is written into the script as a GLOBAL variable.
  EXPECT_NE(bridge_page_script(false).find("var GLOBAL = false;"), std::string::npos);
}

// The page script in a bare script engine, its native `send` played by the test: each call's
// answer function settles that call once; a dropped call stays pending.
class ScriptedPage {
 public:
  // Evaluates stubs a bare context lacks before the page script runs. window is the global object,
  // btoa only reports "b64:" and a length, Document has a domain property whose setter logs to
  // domainWrites, and note() pushes each promise's outcome to outcomes in settling order.
  ScriptedPage() {
    g_object_unref(eval(R"JS(var window = this; var btoa = function (s) { return "b64:" + s.length; };
      function Document() {}
      var domainWrites = [];
      Object.defineProperty(Document.prototype, "domain", { configurable: true, enumerable: true,
        get: function () { return "127.0.0.1"; }, set: function (v) { domainWrites.push(v); } });
      var outcomes = [];
      function note(p) { p.then(function (v) { outcomes.push("ok " + JSON.stringify(v)); },
                                function (e) { outcomes.push("err " + e); }); })JS"));
    // The script evaluates to a function; calling it with the native send installs window.__LUMO__
    // and window.__LUMO_INTERNALS__.
    JSCValue* script = eval(bridge_page_script(true));
    // send takes the page's text and a JS value, the answer function; this is passed as user data
    // so on_send can record into this object.
    JSCValue* send = jsc_value_new_function(ctx_, "send", G_CALLBACK(&ScriptedPage::on_send), this, nullptr,
                                            G_TYPE_NONE, 2, G_TYPE_STRING, JSC_TYPE_VALUE);
    g_object_unref(jsc_value_function_call(script, JSC_TYPE_VALUE, send, G_TYPE_NONE));
    g_object_unref(send);
    g_object_unref(script);
  }
  // Releases the answer functions on_send kept referenced before releasing the context.
  ~ScriptedPage() {
    for (auto* a : answers) g_object_unref(a);
    g_object_unref(ctx_);
  }
  // Any exception becomes a test failure, but the value is still returned and the caller must
  // unref it.
  JSCValue* eval(const std::string& code) {
    JSCValue* v = jsc_context_evaluate(ctx_, code.c_str(), static_cast<gssize>(code.size()));
    if (JSCException* e = jsc_context_get_exception(ctx_)) ADD_FAILURE() << jsc_exception_report(e);
    return v;
  }
  // A null string from the conversion becomes "", so a failed evaluation still yields a comparable
  // text.
  std::string text(const std::string& code) {
    JSCValue* v = eval(code);
    char* s = jsc_value_to_string(v);
    std::string out = s ? s : "";
    g_free(s);
    g_object_unref(v);
    return out;
  }
  // Calls the answer function of the call-th send with the kind as an unsigned int and the text;
  // at() throws for a call never sent.
  void answer(std::size_t call, page_extension::AnswerKind kind, const std::string& text) {
    g_object_unref(jsc_value_function_call(answers.at(call), G_TYPE_UINT, static_cast<guint>(kind), G_TYPE_STRING,
                                           text.c_str(), G_TYPE_NONE));
  }

  // Parallel vectors: index i holds the i-th send's text and its answer function.
  std::vector<std::string> sent;
  std::vector<JSCValue*> answers;

 private:
  // Takes its own reference on the answer function so it can be called after send has returned.
  static void on_send(const char* text, JSCValue* answer, gpointer user) {
    auto* self = static_cast<ScriptedPage*>(user);
    self->sent.emplace_back(text);
    self->answers.push_back(JSC_VALUE(g_object_ref(answer)));
  }
  // Initialised at its declaration, so the context exists before the constructor's first eval.
  JSCContext* ctx_ = jsc_context_new();
};

// Five calls through both interfaces, with a lone surrogate in a string and a Uint8Array payload,
// which goes through btoa as "bytes".
TEST(PageScript, EachCallIsSettledOnceByItsOwnAnswer) {
  using page_extension::AnswerKind;
  ScriptedPage page;
  g_object_unref(page.eval(R"JS(
    note(window.__LUMO__.core.invoke("a", { s: "x\ud83d" }));
    note(window.__LUMO_INTERNALS__.invoke("b"));
    note(window.__LUMO__.core.invoke("c", new Uint8Array([1, 2])));
    note(window.__LUMO__.core.invoke("d"));
    note(window.__LUMO__.core.invoke("e"));)JS"));
  // The texts as the page writes them; the native side closes them with the key.
  ASSERT_EQ(page.sent, (std::vector<std::string>{R"({"cmd":"a","args":{"s":"x\ud83d"})", R"({"cmd":"b")",
                                                 R"({"cmd":"c","bytes":"b64:2")", R"({"cmd":"d")", R"({"cmd":"e")"}));
  // Answered out of order; the third is dropped: it stays pending whatever comes after.
  page.answer(3, AnswerKind::ErrorText, "Command d not found");
  // Dropped leaves call 2 pending, so the Text answer that follows is ignored and c never appears
  // in outcomes.
  page.answer(2, AnswerKind::Dropped, "");
  page.answer(2, AnswerKind::Text, "late");
  // Answers call 0 twice; only the first settles it, so "twice" is not seen.
  page.answer(0, AnswerKind::Json, R"({"v":[1,"ư"]})");
  page.answer(0, AnswerKind::Text, "twice");
  page.answer(1, AnswerKind::Text, "11.0.0");
  // NotAnswered rejects call 4 with "command was not answered". Outcomes follow settling order, so
  // they read d, a, b, e.
  page.answer(4, AnswerKind::NotAnswered, "");
  EXPECT_EQ(page.text("outcomes.join(' | ')"),
            R"(err Command d not found | ok {"v":[1,"ư"]} | ok "11.0.0" | err command was not answered)");
}

TEST(PageScript, DocumentDomainCannotBeSet) {
  ScriptedPage page;
  EXPECT_EQ(page.text("document = new Document(); document.domain = 'example'; "
                      "[document.domain, domainWrites.length, Object.getOwnPropertyDescriptor(Document.prototype, "
                      "'domain').configurable].join(' ')"),
            "127.0.0.1 0 false");
}

// The tail is ,"key":"…"} with JSON escaping: the quote is escaped and the slash is not. Appended
// to the page's {"cmd":"x" it closes the object, and the key's punctuation survives a round trip.
TEST(PageScript, KeyTailQuotesTheKey) {
  EXPECT_EQ(bridge_key_tail("ab\"c/d"), R"(,"key":"ab\"c/d"})");
  auto m = parse_bridge_message(R"({"cmd":"x")" + bridge_key_tail("K0.-:+=^!/*?&<>()[]{}@%$#"));
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->key, "K0.-:+=^!/*?&<>()[]{}@%$#");
}

// The frame script reaches the top window's internals instead of a channel of its own, and it
// holds no key either; it is checked here in upper case.
TEST(FrameScript, HoldsNoKeyAndNoChannel) {
  auto frame = bridge_frame_script(true);
  EXPECT_NE(frame.find("__LUMO__"), std::string::npos);
  EXPECT_NE(frame.find("top.__LUMO_INTERNALS__"), std::string::npos);
  EXPECT_NE(frame.find("var own = self.origin;"), std::string::npos);  // taken before the frame's scripts run
  EXPECT_EQ(frame.find("KEY"), std::string::npos);
  EXPECT_EQ(frame.find("messageHandlers"), std::string::npos);
  EXPECT_NE(bridge_frame_script(false).find("var GLOBAL = false;"), std::string::npos);
}

// A message needs cmd. key is optional, bytes must be valid base64, and when neither args nor
// bytes is given the payload is an empty object.
TEST(BridgeMessage, Parses) {
  auto m = parse_bridge_message(R"({"cmd":"obs_connect","key":"K","args":{"ip":"127.0.0.1","port":4455}})");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->command, "obs_connect");
  EXPECT_EQ(m->key, "K");
  ASSERT_TRUE(std::holds_alternative<Json>(m->payload));
  EXPECT_EQ(std::get<Json>(m->payload).dump(), R"({"ip":"127.0.0.1","port":4455})");  // key order kept

  auto bytes = parse_bridge_message(R"({"cmd":"b","key":"K","bytes":"AAH/"})");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::get<std::vector<std::uint8_t>>(bytes->payload), (std::vector<std::uint8_t>{0, 1, 255}));

  auto no_key = parse_bridge_message(R"({"cmd":"x"})");
  ASSERT_TRUE(no_key);
  EXPECT_FALSE(no_key->key);
  EXPECT_EQ(std::get<Json>(no_key->payload), Json::object());

  EXPECT_FALSE(parse_bridge_message("not json"));
  EXPECT_FALSE(parse_bridge_message(R"({"key":"K"})"));
  EXPECT_FALSE(parse_bridge_message(R"({"cmd":"b","bytes":"***"})"));
}

// What an envelope means, read with the plain JSON library: command, key and payload (its JSON, or
// "bytes:" and the byte values), or nothing when it is refused.
std::optional<std::string> envelope_meaning(const std::string& text) {
  // Independent reading with the general JSON library. cmd must be a string, and a non-string key
  // is left out rather than refused. bytes must be a base64 string and takes precedence over args,
  // and absent args read as {}. The result has the form "cmd|key:K|payload".
  Json j;
  try {
    j = Json::parse(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!j.is_object() || !j.contains("cmd") || !j["cmd"].is_string()) return std::nullopt;
  std::string out = j["cmd"].get<std::string>() + "|";
  if (j.contains("key") && j["key"].is_string()) out += "key:" + j["key"].get<std::string>();
  out += "|";
  if (j.contains("bytes")) {
    if (!j["bytes"].is_string()) return std::nullopt;
    auto bytes = lumo::crypto::base64_decode(j["bytes"].get<std::string>());
    if (!bytes) return std::nullopt;
    out += "bytes:" + Json(*bytes).dump();
  } else {
    out += j.contains("args") ? j["args"].dump() : "{}";
  }
  return out;
}

// The same "cmd|key:K|payload" form built from parse_bridge_message, so the two readings compare
// as strings; a refusal is nullopt on both sides.
std::optional<std::string> read_meaning(const std::string& text) {
  auto m = parse_bridge_message(text);
  if (!m) return std::nullopt;
  std::string out = m->command + "|" + (m->key ? "key:" + *m->key : "") + "|";
  if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&m->payload)) out += "bytes:" + Json(*bytes).dump();
  else out += std::get<Json>(m->payload).dump();
  return out;
}

// The script's own shape is read on a short path; it and everything near it must mean what the
// general JSON reading gives.
TEST(BridgeMessage, EveryShapeMeansWhatItsJsonSays) {
  // Each case varies one thing: a repeated member, a fake key inside args, a key-like text inside
  // a string, a missing or misplaced value, trailing space against trailing text, or an invalid
  // UTF-8 byte.
  const char* cases[] = {
      R"({"cmd":"get_app_version","key":"K"})",
      R"({"cmd":"a","args":{"x":[1,2],"key":"fake"},"key":"K"})",
      R"({"cmd":"a","args":"x,\"key\":\"y","key":"K"})",
      R"({"cmd":"a","args":{"a":1},"key":"K1","key":"K2"})",
      R"({"cmd":"a","args":1,"args":2,"key":"K"})",
      R"({"cmd":"a","args":null,"key":"K"})",
      R"({"cmd":"a","args":{} ,"key":"K"})",
      R"({"cmd":"a","args":{"s":"\u0000ư"},"key":"K"})",
      R"({"cmd":"a","args":,"key":"K"})",
      R"({"cmd":"a","args":{"a":1}},"key":"K"})",
      R"({"cmd":"a","bytes":"AAH/","key":"K"})",
      R"({"cmd":"a","bytes":"***","key":"K"})",
      R"({"cmd":"a","bytes":"AA==","args":{},"key":"K"})",
      R"({"cmd":"a","bytes":1,"key":"K"})",
      R"({"cmd":"a\u0062","key":"K"})",
      R"({"cmd":"lệnh_không_có","key":"K"})",
      R"({"cmd":"a","key":"K\"x"})",
      R"({"cmd":"a","key":"K"} )",
      R"({"cmd":"a","key":"K"}x)",
      R"({"cmd":"a","key":""})",
      R"({"cmd":"","key":"K"})",
      R"({"cmd":1,"key":"K"})",
      R"({"cmd":"a","key":1})",
      R"({"cmd":"a","other":1,"key":"K"})",
      R"({"cmd":"a","key":"K","args":{}})",
      R"({"cmd":"a"})",
      "{\"cmd\":\"a\xff\",\"key\":\"K\"}",
      "{\"cmd\":\"a\",\"key\":\"K\xff\"}",
  };
  // Both readers must refuse together or give the same command, key and payload.
  for (const char* text : cases) EXPECT_EQ(read_meaning(text), envelope_meaning(text)) << text;
}

// What parse_bridge_message gives, its error text included, to compare with the general reader.
std::string outcome(const Result<BridgeMessage>& m) {
  // Keeps the error text and the payload's JSON type name. For example, {"cmd":"a","args":1 with
  // the key tail gives "a|key:K0.-:+=^!|number:1", while the same text alone lacks its closing
  // brace.
  if (!m) return "error: " + m.error();
  std::string out = m->command + "|" + (m->key ? "key:" + *m->key : "no key") + "|";
  if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&m->payload)) return out + "bytes:" + Json(*bytes).dump();
  const auto& json = std::get<Json>(m->payload);
  return out + json.type_name() + ":" + json.dump();
}

// Each text as it is and as a page-written prefix followed by the key tail: where the short path
// could read a text otherwise than the general reader, it must give the same message or error.
TEST(BridgeMessage, ShortPathAgreesWithTheGeneralReader) {
  // Most texts stop before the closing brace, so only the variant with the key tail can be a whole
  // envelope; each is tried both ways.
  const std::string cases[] = {
      // A byte order mark opens a document, never a member value.
      "{\"cmd\":\"a\",\"args\":\xEF\xBB\xBF" "1,\"key\":\"k\"}",
      "{\"cmd\":\"a\",\"args\":\xEF\xBB\xBF" "1",
      "{\"cmd\":\"a\",\"args\":\xEF\xBB\xBF{\"x\":1}",
      "{\"cmd\":\"a\",\"args\":\xEF\xBB\xBF\"s\"",
      "{\"cmd\":\"a\",\"args\": \xEF\xBB\xBF" "1",
      "{\"cmd\":\"a\",\"args\":\xEF\xBB" "1",
      "{\"cmd\":\"a\",\"bytes\":\xEF\xBB\xBF\"AAH/\"",
      "\xEF\xBB\xBF{\"cmd\":\"a\",\"args\":1",
      // White space, and bytes that are not white space in JSON.
      "{\"cmd\":\"a\",\"args\": \t\n\r1 \t\n\r",
      "{\"cmd\":\"a\",\"args\":\f1",
      "{\"cmd\":\"a\",\"args\":\v1",
      "{\"cmd\":\"a\",\"args\":\xC2\xA0" "1",
      std::string("{\"cmd\":\"a\",\"args\":\0" "1", 20),
      std::string("{\"cmd\":\"a\",\"args\":1\0", 20),
      "{\"cmd\":\"a\",\"args\":",
      "{\"cmd\":\"a\",\"args\": ",
      // Nested values, and members that look like the envelope's own.
      R"({"cmd":"a","args":{"k":{"key":"x"},"l":[[],[{}]]})",
      R"({"cmd":"a","args":{"x":1,"key":"y"})",
      R"({"cmd":"a","args":{"x":1,"key":"y")",
      R"({"cmd":"a","args":[1,{"cmd":"b"}])",
      // Repeated members.
      R"({"cmd":"a","args":1,"args":2)",
      R"({"cmd":"a","cmd":"b","args":1)",
      R"({"cmd":"a","args":1,"key":"j")",
      R"({"cmd":"a","bytes":"AA==","args":1)",
      R"({"cmd":"a","args":1,"bytes":"AA==")",
      // Trailing text after the value.
      R"({"cmd":"a","args":1 x)",
      R"({"cmd":"a","args":1})",
      R"({"cmd":"a","args":1])",
      R"({"cmd":"a","args":1,)",
      R"({"cmd":"a","args":{}})",
      // Numbers and strings of every kind.
      R"({"cmd":"a","args":-0)",
      R"({"cmd":"a","args":1.5e3)",
      R"({"cmd":"a","args":1e400)",
      R"({"cmd":"a","args":01)",
      R"({"cmd":"a","args":18446744073709551616)",
      R"({"cmd":"a","args":-9223372036854775809)",
      R"({"cmd":"a","args":"\u00e9\ud83c\udf89")",
      R"({"cmd":"a","args":"\ud800")",
      "{\"cmd\":\"a\",\"args\":\"\xC3\xA9\"",
      "{\"cmd\":\"a\",\"args\":\"\xFF\"",
      // Bytes.
      R"({"cmd":"a","bytes":"AAH/")",
      R"({"cmd":"a","bytes":"***")",
      R"({"cmd":"a","bytes":"AAH/" )",
  };
  for (const auto& text : cases) {
    // Each text goes through as it is, and again with the key tail as the native side appends it.
    for (const std::string& whole : {text, text + bridge_key_tail("K0.-:+=^!")}) {
      EXPECT_EQ(outcome(parse_bridge_message(whole)), outcome(parse_bridge_message_general(whole))) << whole;
    }
  }
  // The text the short path once took.
  EXPECT_EQ(outcome(parse_bridge_message("{\"cmd\":\"a\",\"args\":\xEF\xBB\xBF" "1,\"key\":\"k\"}")),
            "error: malformed command message");
}

// Texts travel as they are where the message can carry them; everything else as JSON, which keeps
// NUL and replaces invalid UTF-8.
TEST(BridgeMessage, AnswerKindsAndTexts) {
  using page_extension::AnswerKind;
  using Answer = std::pair<AnswerKind, std::string>;
  // A string that is valid UTF-8 with no NUL travels as Text, unquoted.
  EXPECT_EQ(bridge_answer(true, Json("11.0.0")), (Answer{AnswerKind::Text, "11.0.0"}));
  EXPECT_EQ(bridge_answer(true, Json("ư \"q\" 🎉")), (Answer{AnswerKind::Text, "ư \"q\" 🎉"}));
  // An empty string is still Text, so a Text answer may be empty.
  EXPECT_EQ(bridge_answer(true, Json("")), (Answer{AnswerKind::Text, ""}));
  // Non-strings go as a JSON dump; members keep their insertion order, b before a.
  EXPECT_EQ(bridge_answer(true, Json{{"b", 1}, {"a", "ư"}}), (Answer{AnswerKind::Json, R"({"b":1,"a":"ư"})"}));
  EXPECT_EQ(bridge_answer(true, Json(nullptr)), (Answer{AnswerKind::Json, "null"}));
  EXPECT_EQ(bridge_answer(true, Json(std::string("a\0b", 3))), (Answer{AnswerKind::Json, R"("a\u0000b")"}));
  EXPECT_EQ(bridge_answer(true, Json("x\xffy")), (Answer{AnswerKind::Json, "\"x\xEF\xBF\xBDy\""}));
  // A failure picks ErrorText or ErrorJson by the same rule as success picks Text or Json.
  EXPECT_EQ(bridge_answer(false, Json("Command x not found")), (Answer{AnswerKind::ErrorText, "Command x not found"}));
  EXPECT_EQ(bridge_answer(false, Json(std::string("a\0b\xff", 4))), (Answer{AnswerKind::ErrorJson, "\"a\\u0000b\xEF\xBF\xBD\""}));
}

}  // namespace
}  // namespace lumo::framework
