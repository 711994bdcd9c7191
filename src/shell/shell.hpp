#pragma once
// Our web-view shell on GTK 3 + WebKitGTK 4.1: windows from the window-settings record, the app scheme
// serving the embedded front end, the call bridge with its permission check, events to the pages and
// the plugins. Everything here runs on the GTK thread unless a function says otherwise.
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "base/json.hpp"
#include "base/result.hpp"
#include "command/event_sink.hpp"
#include "modules/updater/services/updater.hpp"
#include "shell/app_config.hpp"
#include "shell/asset_set.hpp"
#include "shell/gobject_ptr.hpp"

namespace pelmor {
class Application;
}

namespace pelmor::shell {

class Shell;

// The payloads of the shell's own window events.
struct WindowLabel {
  std::string label;
  static constexpr std::string_view RECORD_NAME = "WindowLabel";
  static constexpr auto fields() { return std::tuple{records::field("label", &WindowLabel::label)}; }
};
struct WindowError {
  std::string label;
  std::string error;
  static constexpr std::string_view RECORD_NAME = "WindowError";
  static constexpr auto fields() {
    return std::tuple{records::field("label", &WindowError::label), records::field("error", &WindowError::error)};
  }
};

}  // namespace pelmor::shell

template <>
struct pelmor::events::CarriesPayload<pelmor::events::WindowEvent, pelmor::shell::WindowLabel> : std::true_type {};
template <>
struct pelmor::events::CarriesPayload<pelmor::events::WindowErrorEvent, pelmor::shell::WindowError> : std::true_type {};

namespace pelmor::shell {

struct ShellWindow {
  std::uint64_t id = 0;
  std::string label;
  WindowSettings settings;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  GObjectPtr<WebKitUserContentManager> ucm;                  // the window and view belong to GTK's widget tree
  std::string committed_uri;                                 // the document that sends calls
  std::map<std::string, std::set<std::uint32_t>> listeners;  // event → ids, reset at every commit
  bool fullscreen = false;                                   // as the window manager reports it
  bool fullscreen_requested = false;  // as the shell asked for it (bare X servers have no manager)
  bool covering_monitor = false;      // full screen applied by the shell itself (no manager applies it)
  int restore_x = 0, restore_y = 0, restore_width = 0, restore_height = 0;  // before covering
  bool cursor_hidden = false;
  Shell* shell = nullptr;
  // Events on their way to the page. A second evaluation waits in the web process while the page
  // runs the first, so the page never waits on the shell between two; what arrives meanwhile is
  // gathered into the next, so a page that falls behind gets fewer, larger evaluations.
  struct PageEvents {
    std::deque<std::string> ready;  // closed parts, in order
    std::string open;               // the part being gathered: [[name,[payload,...]],...
    std::string group;              // the name of its last group
    int in_flight = 0;
    std::deque<std::size_t> in_flight_bytes;  // the sizes of the parts sent, oldest first
    std::uint64_t generation = 0;             // a new document starts a new one; older completions are ignored
  } events;
};

enum class WindowEvent { CloseRequested, Destroyed };
// Returns false to refuse the event (only a close request can be refused).
using WindowEventHook = std::function<bool(const ShellWindow&, WindowEvent)>;

// Events as the sink queued them, in emission order: runs of consecutive events of one name, the
// payloads of a run as JSON texts joined by commas (`ends[i]` is where the i-th ends), so a chatty
// run's lines cost neither a name nor a string each on their way to the GTK thread, and any stretch
// of a run is already the inside of a JSON array.
struct EventRun {
  std::string event;
  std::string payloads;
  std::vector<std::size_t> ends;
  void add(std::string_view payload_json) {
    if (!ends.empty()) payloads += ',';
    payloads += payload_json;
    ends.push_back(payloads.size());
  }
  // Where the i-th payload starts.
  std::size_t begin(std::size_t i) const { return i == 0 ? 0 : ends[i - 1] + 1; }
};
using EventBatch = std::deque<EventRun>;

// Queues events from any thread and drains them on the GTK thread, in emission order. The bytes on
// their way to a window (queued here, and held by the fullest window until its page has run them) are
// bounded for the producers that wait for room (a run's output): past MAX_QUEUED_BYTES they wait.
class ShellEventSink final : public EventSink {
 public:
  static constexpr std::size_t MAX_QUEUED_BYTES = std::size_t{8} << 20;
  // The bound (PELMOR_EVENT_QUEUE_BYTES when set: tests make it small).
  ShellEventSink();
  bool wait_for_room(const std::stop_token& stop, std::chrono::milliseconds limit) override;  // any thread
  // What the fullest window holds, as the shell counts it after each change.
  void set_window_bytes(std::size_t bytes);                                                   // GTK thread
  void emit(std::string_view event, const Json& payload) override;                            // any thread
  void emit_strings(std::string_view event, std::span<const std::string> payloads) override;  // any thread
  void emit_strings(std::string_view event, std::string_view prefix,
                    std::span<const std::string> texts) override;  // any thread
  void emit_string_views(std::string_view event, std::string_view prefix,
                         std::span<const std::string_view> texts) override;  // any thread
  void attach(Shell* shell);                                                 // GTK thread
  void detach();

 private:
  static gboolean drain(gpointer self);
  template <typename Text>
  void queue_strings(std::string_view event, std::string_view prefix, std::span<const Text> texts);
  void schedule_locked();
  bool room_locked() const;
  std::mutex m_mutex;
  std::condition_variable_any m_room;
  EventBatch m_queue;
  std::size_t m_queued_bytes = 0;  // in m_queue
  std::size_t m_window_bytes = 0;
  std::size_t m_max_bytes = MAX_QUEUED_BYTES;
  Shell* m_shell = nullptr;
  bool m_scheduled = false;
};

struct ShellOptions {
  bool kiosk = false;
  bool development = false;
  const EmbeddedAssetSet* assets = nullptr;
  WindowEventHook window_event_hook;
  updater::UpdaterSettings updater;
  // Where the application's events arrive (the sink handed to Application::create); made when null.
  std::shared_ptr<ShellEventSink> events;
  // Test builds only: called with notices such as load progress ("load", "first-paint").
  std::function<void(const Json&)> automation_notice;
};

class Shell {
 public:
  Shell(ShellOptions options, Application& app);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Builds the window (GTK and WebKit objects); `load` false leaves the page to load_start_page().
  ShellWindow* create_window(const WindowSettings& settings, bool load = true);
  void load_start_page(ShellWindow& win);
  ShellWindow* find(std::string_view label);
  ShellWindow* find_by_id(std::uint64_t id);
  std::vector<std::string> labels() const;

  // The set-up hook's presentation of "main" for the mode (full screen, decorations, resizable, cursor,
  // then in kiosk the redirect to /kiosk/ once the first page has committed).
  void present_main_window(bool kiosk);

  // Asks the window-event hook, then destroys the window. True when the window is closing.
  bool request_close(ShellWindow& win);

  // Delivers one event to every window listening for it (`only`: just that label): a listed one of
  // the shell's own, or (the plugins) what a page emits and the channel a page named.
  template <class Payload, class V>
  requires events::Carries<Payload, V>
  void deliver(const events::Event<Payload>& event, const V& payload) {
    deliver_event(std::string(event.name()),
                  events::payload_json(payload).dump(-1, ' ', false, Json::error_handler_t::replace));
  }
  void deliver_event(const std::string& event, const std::string& payload_json,
                     std::optional<std::string> only = std::nullopt);
  // Delivers a drained batch: to each window, the events it listens for, in order, in as few script
  // evaluations as the batch's size allows.
  void deliver_events(const EventBatch& batch);

  // Full screen on or off. The window manager applies it; where none does (a bare X session, as a
  // kiosk image may start), the shell sizes and places the window to cover its monitor itself.
  void set_fullscreen(ShellWindow& win, bool on);

  // Runs `fn` on the GTK thread (from any thread); on the GTK thread itself, at once.
  static void run_on_main(std::function<void()> fn);
  // GTK thread: runs `fn` once the callback now running has returned (a WebKit signal handler that
  // must not reenter its own view).
  static void run_later(std::function<void()> fn);

  // Loop control (process plugin): ends the loop; the program then exits or restarts.
  void quit(int code, bool restart);
  int exit_code() const { return m_exit_code; }
  bool restart_requested() const { return m_restart; }

  ShellEventSink& events() { return *m_events; }
  std::shared_ptr<ShellEventSink> event_sink() { return m_events; }
  const ShellOptions& options() const { return m_options; }
  Application& app() { return m_app; }
  std::vector<std::string> bridge_origins() const;

  using Reply = std::function<void(Result<Json>)>;  // GTK thread only

  // One call from a page: permission check, then a plugin or the dispatcher. `reply` runs on the GTK thread.
  void handle_call(ShellWindow& win, const std::string& cmd, std::optional<Json> payload, Reply reply);

  // From now on the pages' calls that pass the permission check wait, in arrival order, until the
  // returned function is called (from any thread; it does nothing once the shell has gone): then the
  // GTK thread routes them in that order, and later calls go at once. The page loads while the back
  // end sets up, and no call reaches a database before its migrations.
  std::function<void()> hold_calls();

 private:
  friend struct ShellCallbacks;
  friend struct PluginHandlers;
  // A "plugin:<module>|<command>" call, through the plugin table (plugins.cpp).
  void handle_plugin(ShellWindow& win, std::string_view name, const Json& args, Reply reply);
  // A permitted call, to a plugin or the dispatcher.
  void route_call(ShellWindow& win, const std::string& cmd, std::optional<Json> payload, Reply reply);
  void release_calls();
  void on_destroyed(ShellWindow* win);
  // Events of one name for a window, their listeners looked up once.
  void queue_run(ShellWindow& win, const EventRun& run);
  // Tells the sink what the fullest window holds of the events on their way to its page.
  void count_window_bytes();
  void pump_events(ShellWindow& win);
  static void on_events_evaluated(GObject* view, GAsyncResult* result, gpointer ticket);
  void cover_monitor(ShellWindow& win);
  // The configured minimum and maximum size of the window, as created.
  static void apply_configured_size_limits(ShellWindow& win);
  void open_externally(const std::string& target);

  ShellOptions m_options;
  Application& m_app;
  std::shared_ptr<ShellEventSink> m_events;
  std::shared_ptr<Shell*> m_alive = std::make_shared<Shell*>(this);  // reset first when the shell goes
  GObjectPtr<WebKitWebContext> m_context;
  std::map<std::uint64_t, std::unique_ptr<ShellWindow>> m_windows;
  std::uint64_t m_next_id = 1;
  std::uint32_t m_next_listener = 1;
  bool m_kiosk_redirect_pending = false;
  bool m_quitting = false;
  int m_exit_code = 0;
  bool m_restart = false;
  std::mutex m_update_mutex;
  std::optional<updater::UpdateInfo> m_last_update;
  std::optional<std::string> m_downloaded;
  struct HeldCall {
    std::uint64_t window_id;
    std::string cmd;
    std::optional<Json> payload;
    Reply reply;
  };
  bool m_holding_calls = false;
  std::vector<HeldCall> m_held_calls;
};

}  // namespace pelmor::shell
