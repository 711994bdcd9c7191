#include "shell/automation.hpp"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/application.hpp"
#include "base/result.hpp"
#include "records/record.hpp"
#include "shell/shell.hpp"

namespace pelmor::shell {

namespace {

// A page script on its way: answered once, by its completion or by its document's end, whichever
// first takes it off its window's pending list.
struct PendingEval {
  Json id;
};

struct LostScripts;

}  // namespace

struct Automation::State {
  Shell* shell = nullptr;
  Application* app = nullptr;
  std::string buffer;
  guint watch = 0;
  std::map<std::string, std::vector<std::shared_ptr<PendingEval>>> pending;  // window label → scripts
  std::set<LostScripts*> graces;  // waiting out a navigation's grace, each with its timeout
};

namespace {

using Ctx = Automation::State;

// Process-wide by nature: one standard output for the process.
std::mutex g_print_mutex;

void automation_print(const Json& line) {
  std::lock_guard lock(g_print_mutex);
  std::string s = "AUTOMATION " + line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

struct EvalRequest {
  Ctx* ctx;
  std::string window;
  std::shared_ptr<PendingEval> eval;
};

// Takes the script off its window's pending list; false when it was answered already.
bool settle(Ctx& ctx, const std::string& window, const std::shared_ptr<PendingEval>& eval) {
  auto it = ctx.pending.find(window);
  if (it == ctx.pending.end() || std::erase(it->second, eval) == 0) return false;
  if (it->second.empty()) ctx.pending.erase(it);
  return true;
}

void reply(const Json& id, Result<Json> r) {
  Json line{{"id", id}};
  if (r)
    line["ok"] = *r;
  else
    line["err"] = r.error();
  automation_print(line);
}

// How long after a navigation the scripts started before it may still answer.
constexpr guint NAVIGATION_GRACE_MS = 2000;

// The scripts of a window that were running when its document changed.
struct LostScripts {
  Ctx* ctx;
  std::string window;
  std::vector<std::shared_ptr<PendingEval>> scripts;
};

gboolean on_navigation_grace_over(gpointer data) {
  std::unique_ptr<LostScripts> lost(static_cast<LostScripts*>(data));
  lost->ctx->graces.erase(lost.get());
  for (const auto& eval : lost->scripts)
    if (settle(*lost->ctx, lost->window, eval))
      reply(eval->id, std::unexpected("the page navigated before the script finished"));
  return G_SOURCE_REMOVE;
}

void on_eval_done(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<EvalRequest> req(static_cast<EvalRequest*>(data));
  GError* err = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &err);
  Result<Json> answer = std::unexpected(err ? err->message : "evaluation failed");
  if (err) g_error_free(err);
  if (value) {
    Json out;
    if (!jsc_value_is_undefined(value)) {
      char* json = jsc_value_to_json(value, 0);
      if (json) out = records::parse_utf8_text<Json>(json).value_or(Json());
      g_free(json);
    }
    g_object_unref(value);
    answer = std::move(out);
  }
  if (settle(*req->ctx, req->window, req->eval)) reply(req->eval->id, answer);
}

std::string policy_name(WebKitHardwareAccelerationPolicy p) {
  switch (p) {
    case WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER:
      return "never";
    case WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS:
      return "always";
    default:
      return "on-demand";
  }
}

// ---- the operations --------------------------------------------------------------------------------

// One request as its operation sees it.
struct OpCall {
  Ctx& ctx;
  const Json& req;
  const Json& id;
  ShellWindow* win;  // the window "window" names (default "main"); set for every row that needs one
};

// "events": names taken in turn (default: "event" alone).
std::vector<std::string> burst_events(const Json& req) {
  std::vector<std::string> events;
  if (req.contains("events") && req["events"].is_array())
    for (const auto& e : req["events"])
      if (e.is_string()) events.push_back(e.get<std::string>());
  if (events.empty()) events.push_back(req.value("event", "burst"));
  return events;
}

// "strings": the payloads (strings) go as a run's lines do, `run` events of one name at a time
// through one batch call, the names taken in turn per run.
void emit_string_burst(OpCall& call, const std::vector<std::string>& events, const Json& payloads, int count) {
  std::vector<std::string> texts;
  for (const auto& p : payloads)
    if (p.is_string()) texts.push_back(p.get<std::string>());
  if (texts.empty()) return reply(call.id, std::unexpected("no string payloads"));
  const int run = std::max(1, call.req.value("run", 7));
  // With "prefix", as a run's lines go: each payload is the prefix and a text held elsewhere.
  const std::optional<std::string> prefix =
      call.req.contains("prefix") ? std::optional(call.req.value("prefix", "")) : std::nullopt;
  Application* app = call.ctx.app;
  // The test's own names go straight to the shell's sink: no feature can send them.
  const std::shared_ptr<ShellEventSink> sink = call.ctx.shell->event_sink();
  const bool started =
      app->context().threads().start([sink, events, texts, count, run, prefix](const std::stop_token&) {
        std::vector<std::string> batch;
        std::vector<std::string_view> views;
        for (int i = 0, n = 0; i < count; ++n) {
          batch.clear();
          views.clear();
          for (int k = 0; k < run && i < count; ++k, ++i) {
            const std::string& text = texts[static_cast<std::size_t>(i) % texts.size()];
            batch.push_back(text);
            views.emplace_back(text);
          }
          const std::string& event = events[static_cast<std::size_t>(n) % events.size()];
          if (prefix)
            sink->emit_string_views(event, *prefix, views);
          else
            sink->emit_strings(event, batch);
        }
      });
  if (!started) return reply(call.id, std::unexpected("the application is shutting down"));
  reply(call.id, Json());
}

// From a worker thread, as the back end's tasks emit. "payloads": with them each payload is
// {"i": i, "p": payloads[i % size]}, without them just i.
void op_emit_burst(OpCall& call) {
  std::vector<std::string> events = burst_events(call.req);
  const Json payloads = call.req.value("payloads", Json::array());
  const int count = call.req.value("count", 100);
  if (call.req.value("strings", false)) return emit_string_burst(call, events, payloads, count);
  Application* app = call.ctx.app;
  const std::shared_ptr<ShellEventSink> sink = call.ctx.shell->event_sink();
  const bool started = app->context().threads().start([sink, events, payloads, count](const std::stop_token&) {
    for (int i = 0; i < count; ++i) {
      const std::string& event = events[static_cast<std::size_t>(i) % events.size()];
      if (payloads.empty())
        sink->emit(event, Json(i));
      else
        sink->emit(event, Json{{"i", i}, {"p", payloads[static_cast<std::size_t>(i) % payloads.size()]}});
    }
  });
  if (!started) return reply(call.id, std::unexpected("the application is shutting down"));
  reply(call.id, Json());
}

void op_windows(OpCall& call) { reply(call.id, Json(call.ctx.shell->labels())); }

// Answered by on_eval_done, or by the navigation that loses the script.
void op_eval(OpCall& call) {
  const std::string js = call.req.value("js", "");
  auto eval = std::make_shared<PendingEval>(PendingEval{call.id});
  call.ctx.pending[call.win->label].push_back(eval);
  webkit_web_view_call_async_javascript_function(call.win->view, js.c_str(), static_cast<gssize>(js.size()), nullptr,
                                                 nullptr, nullptr, nullptr, on_eval_done,
                                                 new EvalRequest{&call.ctx, call.win->label, eval});
}

void op_load(OpCall& call) {
  webkit_web_view_load_uri(call.win->view, call.req.value("url", "").c_str());
  reply(call.id, Json());
}

// As the title-bar button or Alt+F4 do: a delete event through the window manager path. Answers
// whether the window is still open a moment later.
void op_close(OpCall& call) {
  const std::uint64_t wid = call.win->id;
  gtk_window_close(call.win->window);
  Shell* shell = call.ctx.shell;
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, 200,
      [](gpointer p) -> gboolean {
        auto* d = static_cast<std::pair<Shell*, std::pair<Json, std::uint64_t>>*>(p);
        reply(d->second.first, Json{{"open", d->first->find_by_id(d->second.second) != nullptr}});
        return G_SOURCE_REMOVE;
      },
      new std::pair<Shell*, std::pair<Json, std::uint64_t>>(shell, {call.id, wid}),
      [](gpointer p) { delete static_cast<std::pair<Shell*, std::pair<Json, std::uint64_t>>*>(p); });
}

// The message dialogs on screen, in the toplevel list's order.
std::vector<GtkMessageDialog*> visible_message_dialogs() {
  std::vector<GtkMessageDialog*> dialogs;
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l; l = l->next) {
    if (!GTK_IS_MESSAGE_DIALOG(l->data) || !gtk_widget_get_visible(GTK_WIDGET(l->data))) continue;
    dialogs.push_back(GTK_MESSAGE_DIALOG(l->data));
  }
  g_list_free(tops);
  return dialogs;
}

// Their texts.
void op_dialogs(OpCall& call) {
  Json list = Json::array();
  for (GtkMessageDialog* d : visible_message_dialogs()) {
    gchar* text = nullptr;
    gchar* secondary = nullptr;
    g_object_get(d, "text", &text, "secondary-text", &secondary, nullptr);
    list.push_back(Json{{"text", text ? text : ""}, {"secondary", secondary ? secondary : ""}});
    g_free(text);
    g_free(secondary);
  }
  reply(call.id, list);
}

// The first one answered: "accept", or anything else for cancel.
void op_dialog_respond(OpCall& call) {
  const std::vector<GtkMessageDialog*> dialogs = visible_message_dialogs();
  if (dialogs.empty()) return reply(call.id, std::unexpected("no dialog"));
  gtk_dialog_response(GTK_DIALOG(dialogs.front()),
                      call.req.value("answer", "") == "accept" ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
  reply(call.id, Json());
}

bool cursor_hidden(ShellWindow& win) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(win.window));
  if (!gdk) return false;
  GdkCursor* c = gdk_window_get_cursor(gdk);
  return c && gdk_cursor_get_cursor_type(c) == GDK_BLANK_CURSOR;
}

void op_state(OpCall& call) {
  ShellWindow& win = *call.win;
  int w = 0, h = 0;
  gtk_window_get_size(win.window, &w, &h);
  const gchar* uri = webkit_web_view_get_uri(win.view);
  reply(call.id,
        Json{{"width", w},
             {"height", h},
             {"decorated", static_cast<bool>(gtk_window_get_decorated(win.window))},
             {"resizable", static_cast<bool>(gtk_window_get_resizable(win.window))},
             {"fullscreen", win.fullscreen},
             {"fullscreenRequested", win.fullscreen_requested},
             {"coveringMonitor", win.covering_monitor},
             {"hardwareAcceleration",
              policy_name(webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(win.view)))},
             {"cursorHidden", cursor_hidden(win)},
             {"visible", static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(win.window)))},
             {"uri", uri ? uri : ""},
             {"committed", win.committed_uri}});
}

// ---- the table -------------------------------------------------------------------------------------

struct OpRow {
  std::string_view op;
  bool needs_window;
  void (*run)(OpCall&);
};

constexpr OpRow OPS[] = {
    {"emit_burst", false, op_emit_burst},
    {"windows", false, op_windows},
    {"eval", true, op_eval},
    {"load", true, op_load},
    {"close", true, op_close},
    {"dialogs", true, op_dialogs},
    {"dialog_respond", true, op_dialog_respond},
    {"state", true, op_state},
};

// A request naming a window that does not exist is refused for that first, unless its operation
// needs no window; an unknown operation counts as one that needs it.
void handle(Ctx& ctx, const Json& req) {
  const Json id = req.value("id", Json());
  const std::string op = req.value("op", "");
  ShellWindow* win = ctx.shell->find(req.value("window", "main"));
  const OpRow* row = std::find_if(std::begin(OPS), std::end(OPS), [&](const OpRow& r) { return r.op == op; });
  const bool known = row != std::end(OPS);
  if ((!known || row->needs_window) && !win) return reply(id, std::unexpected("no such window"));
  if (!known) return reply(id, std::unexpected("unknown op"));
  OpCall call{ctx, req, id, win};
  row->run(call);
}

gboolean on_stdin(GIOChannel* channel, GIOCondition cond, gpointer data) {
  auto* ctx = static_cast<Ctx*>(data);
  if (cond & (G_IO_HUP | G_IO_ERR)) {
    gchar buf[4096];
    gsize n = 0;
    while (g_io_channel_read_chars(channel, buf, sizeof buf, &n, nullptr) == G_IO_STATUS_NORMAL && n > 0)
      ctx->buffer.append(buf, n);
  } else {
    gchar buf[4096];
    gsize n = 0;
    if (g_io_channel_read_chars(channel, buf, sizeof buf, &n, nullptr) == G_IO_STATUS_NORMAL)
      ctx->buffer.append(buf, n);
  }
  std::size_t nl;
  while ((nl = ctx->buffer.find('\n')) != std::string::npos) {
    std::string line = ctx->buffer.substr(0, nl);
    ctx->buffer.erase(0, nl + 1);
    auto req = records::parse_call_line<Json>(line);
    if (req && req->is_object()) handle(*ctx, *req);
  }
  if (!(cond & (G_IO_HUP | G_IO_ERR))) return G_SOURCE_CONTINUE;
  ctx->watch = 0;
  return G_SOURCE_REMOVE;
}

}  // namespace

Automation::Automation() : m_state(std::make_unique<State>()) {}

Automation::~Automation() {
  if (m_state->watch) g_source_remove(m_state->watch);
  for (LostScripts* lost : m_state->graces) {
    g_source_remove_by_user_data(lost);
    delete lost;
  }
}

void Automation::notice(const Json& notice) {
  automation_print(notice);
  if (notice.value("event", "") != "load" || notice.value("phase", "") != "committed") return;
  const std::string label = notice.value("window", "");
  auto it = m_state->pending.find(label);
  if (it == m_state->pending.end()) return;
  // A script that ended just before the navigation may still have its answer on the way (seen
  // arriving a few milliseconds after the commit); one still waiting after the grace was lost with
  // the old document, and WebKit never completes it. The scripts stay pending meanwhile, so a
  // further navigation only starts another grace.
  auto* lost = new LostScripts{m_state.get(), label, it->second};
  lost->ctx->graces.insert(lost);
  g_timeout_add_full(G_PRIORITY_DEFAULT, NAVIGATION_GRACE_MS, on_navigation_grace_over, lost, nullptr);
}

void Automation::start(Shell& shell, Application& app) {
  Ctx* ctx = m_state.get();
  ctx->shell = &shell;
  ctx->app = &app;
  GIOChannel* ch = g_io_channel_unix_new(0);
  g_io_channel_set_encoding(ch, nullptr, nullptr);
  g_io_channel_set_flags(ch, static_cast<GIOFlags>(g_io_channel_get_flags(ch) | G_IO_FLAG_NONBLOCK), nullptr);
  // Flag sets: values that no single enumerator names.
  // NOLINTBEGIN(clang-analyzer-optin.core.EnumCastOutOfRange)
  const auto watched = static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR);
  // NOLINTEND(clang-analyzer-optin.core.EnumCastOutOfRange)
  ctx->watch = g_io_add_watch(ch, watched, on_stdin, ctx);
  g_io_channel_unref(ch);
}

}  // namespace pelmor::shell
