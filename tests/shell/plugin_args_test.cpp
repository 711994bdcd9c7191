// Plugin arguments as records: what a page sends is read member by member, and malformed arguments
// are refused with a text that names the member, never read as none.
#include "shell/plugin_args.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace pelmor::shell {
namespace {

// Turns the outcome of a decode into one text, so that accepted and refused arguments fit the same
// table. Every instantiation has the same signature whatever R is, which lets a row keep its
// record type as a plain function pointer.
template <class R>
std::string refusal_of(std::string_view command, const char* args) {
  // The rows all hold well-formed JSON, so a refusal comes from decoding and not from the parse.
  auto r = decode_plugin_args<R>(command, Json::parse(args));
  return r ? std::string("accepted") : r.error();
}

// Arguments that are no object are refused as a whole; otherwise the text names the member at
// fault. For a nested value that is the outermost member: the 3 inside extensions is reported
// under filters, and a label of false under target. Absent members are mostly fine, as {} for
// UrlArgs shows, but EmitToArgs must have its target.
TEST(PluginArgs, MalformedArgumentsAreRefusedByName) {
  struct Case {
    const char* args;
    // Picks the record type the row decodes into.
    std::string (*decode)(std::string_view, const char*);
    // Goes into the refusal text and does not choose the record here, so a new row must pair it
    // with the matching decode itself.
    const char* command;
    // Compared whole, so the wording, the quotes around strings and the backticks around numbers
    // and booleans are all fixed by the table.
    std::string expected;
  };
  const Case cases[] = {
      // Not an object of named arguments at all.
      {R"("https://x.example/")", &refusal_of<UrlArgs>, "plugin:opener|open_url",
       "invalid args for command `plugin:opener|open_url`: invalid type: string \"https://x.example/\", expected a "
       "map of named arguments"},
      {R"([1, 2])", &refusal_of<NoArgs>, "plugin:app|version",
       "invalid args for command `plugin:app|version`: invalid type: sequence, expected a map of named arguments"},
      {"null", &refusal_of<EventArgs>, "plugin:event|listen",
       "invalid args for command `plugin:event|listen`: invalid type: null, expected a map of named arguments"},
      // A member of the wrong kind.
      {R"({"url": 5})", &refusal_of<UrlArgs>, "plugin:opener|open_url",
       "invalid args `url` for command `plugin:opener|open_url`: invalid type: integer `5`, expected a string"},
      {R"({"event": "e", "eventId": -1})", &refusal_of<UnlistenArgs>, "plugin:event|unlisten",
       "invalid args `eventId` for command `plugin:event|unlisten`: invalid value: integer `-1`, expected u32"},
      {R"({"event": "e", "eventId": "7"})", &refusal_of<UnlistenArgs>, "plugin:event|unlisten",
       "invalid args `eventId` for command `plugin:event|unlisten`: invalid type: string \"7\", expected u32"},
      {R"({"multiple": "yes"})", &refusal_of<FileDialogArgs>, "plugin:dialog|open",
       "invalid args `multiple` for command `plugin:dialog|open`: invalid type: string \"yes\", expected a boolean"},
      {R"({"filters": [{"name": "Images", "extensions": ["png", 3]}]})", &refusal_of<FileDialogArgs>,
       "plugin:dialog|open",
       "invalid args `filters` for command `plugin:dialog|open`: invalid type: integer `3`, expected a string"},
      {R"({"label": "w", "width": "wide"})", &refusal_of<WebviewOptions>, "plugin:webview|create_webview_window",
       "invalid args `width` for command `plugin:webview|create_webview_window`: invalid type: string \"wide\", "
       "expected f64"},
      {R"({"event": "e", "target": 4})", &refusal_of<EmitToArgs>, "plugin:event|emit_to",
       "invalid args `target` for command `plugin:event|emit_to`: invalid type: integer `4`, expected a window label "
       "or an object with its label"},
      {R"({"event": "e", "target": {"label": false}})", &refusal_of<EmitToArgs>, "plugin:event|emit_to",
       "invalid args `target` for command `plugin:event|emit_to`: invalid type: boolean `false`, expected a string"},
      {R"({"event": "e"})", &refusal_of<EmitToArgs>, "plugin:event|emit_to",
       "invalid args `target` for command `plugin:event|emit_to`: command plugin:event|emit_to missing required key "
       "target"},
      {R"({"code": true})", &refusal_of<ExitArgs>, "plugin:process|exit",
       "invalid args `code` for command `plugin:process|exit`: invalid type: boolean `true`, expected f64"},
      // A text cut short at a NUL would name another path.
      {"{\"path\": \"/home/me\\u0000/../etc\"}", &refusal_of<PathArgs>, "plugin:opener|open_path",
       "The request field `path` must not contain a NUL character."},
      // Accepted: absent members keep their defaults, null is none, other members are left alone.
      {"{}", &refusal_of<UrlArgs>, "plugin:opener|open_url", "accepted"},
      {R"({"label": null, "extra": [1]})", &refusal_of<WindowArgs>, "plugin:window|title", "accepted"},
      {R"({"event": "e", "target": {"label": "main"}, "payload": {"b": 1, "a": 2}})", &refusal_of<EmitToArgs>,
       "plugin:event|emit_to", "accepted"},
      {R"({"label": "w", "width": 540.5, "minWidth": 460})", &refusal_of<WebviewOptions>,
       "plugin:webview|create_webview_window", "accepted"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.decode(c.command, c.args), c.expected) << c.command << " " << c.args;
}

// Checks what a successful decode holds, which the table above reduces to "accepted", and then how
// a page's number becomes an int.
TEST(PluginArgs, DecodedValuesAndNumbersAsPagesSendThem) {
  auto target = decode_plugin_args<EmitToArgs>("plugin:event|emit_to", Json::parse(R"({"target": "main"})"));
  // Ends the test on a refusal, since the lines below read through the result.
  ASSERT_TRUE(target) << target.error();
  EXPECT_EQ(target->target.label, "main");
  // The event was not sent: it decodes to an empty text and is not refused, unlike a missing
  // target.
  EXPECT_EQ(target->event, "");
  // The object form of a target ends in the same label field as the bare string form above.
  auto boxed = decode_plugin_args<EmitToArgs>("plugin:event|emit_to", Json::parse(R"({"target": {"label": "x"}})"));
  ASSERT_TRUE(boxed) << boxed.error();
  EXPECT_EQ(boxed->target.label, "x");

  auto filters = decode_plugin_args<FileDialogArgs>(
      "plugin:dialog|save", Json::parse(R"({"filters": [{"name": "Images", "extensions": ["png", "jpg"]}, {}]})"));
  ASSERT_TRUE(filters) << filters.error();
  // Must be fatal: the next two lines index both filters.
  ASSERT_EQ(filters->filters->size(), 2u);
  EXPECT_EQ((*filters->filters)[0].extensions, (std::vector<std::string>{"png", "jpg"}));
  // The second filter was sent as {}, so it stays in the list with no extensions and is not
  // dropped.
  EXPECT_TRUE((*filters->filters)[1].extensions.empty());

  // The input is a double because a page's numbers are doubles, so fractions and values far beyond
  // an int can arrive.
  struct Number {
    double given;
    int expected;
  };
  // The fraction is cut towards zero: 540.9 gives 540, and -3.5 gives -3 where rounding down would
  // give -4. Values out of range stop at the nearest limit of int, because in C++ a plain
  // conversion of 1e300 to int is undefined.
  for (const Number& n : {Number{540.9, 540}, Number{-3.5, -3}, Number{1e300, std::numeric_limits<int>::max()},
                          Number{-1e300, std::numeric_limits<int>::min()}})
    EXPECT_EQ(whole_number(n.given), n.expected) << n.given;
}

}  // namespace
}  // namespace pelmor::shell
