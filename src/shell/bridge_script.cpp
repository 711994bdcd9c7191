/*
 * Builds the two JavaScript programs that connect a web page to the shell, and takes apart the
 * text of a call once it reaches native code. The page's half gives each call a number and keeps
 * its promise under it; the isolated half cuts the number off, posts the rest to the native "ipc"
 * handler and puts the number back on the answer. That rest is the form read_call_text accepts, so
 * it and the page's invoke have to change together. Both scripts are templates, filled in before
 * use. No state is kept in C++: pending calls, listeners and ports live in the scripts.
 */
#include "shell/bridge_script.hpp"

#include <fmt/format.h>

#include "base/json.hpp"
#include "records/record.hpp"

namespace pelmor::shell {

namespace {

// A JSON array of strings is also a JavaScript array literal, so it can replace the placeholder
// unquoted. The scripts compare its entries with location.origin by exact match, so an entry with
// a trailing slash matches no page. An empty list gives [], and both scripts then return before
// setting anything up.
std::string origins_json(const std::vector<std::string>& origins) { return Json(origins).dump(); }

// Requests and replies cross between the page's world and the bridge world as cancelable DOM events
// on window, carrying text: a same-process hop of a few microseconds. The receiving world
// cancels the event, so the sender knows it was heard. document.open() erases every listener on
// window and document; then the event goes unheard and the text takes a MessageChannel that the
// bridge world hands over at document start instead (a port outlives document.open(), but each of
// its messages costs a trip through another process), so calls keep settling on a rewritten page.
// A call's text is "<id> <command as JSON>\n<arguments as JSON>" (no arguments line text for raw
// bytes): the bridge world reads only the id and passes the rest on untouched; the shell's reply text
// ({"ok":value} or {"err":text}) comes back as "<id> <reply>", parsed once, by the page.
constexpr std::string_view MAIN_WORLD = R"JS((function () {
  'use strict';
  var ORIGINS = __ORIGINS__;
  if (window.top !== window || ORIGINS.indexOf(window.location.origin) < 0 || window.__PELMOR_IPC__) return;
  var pending = new Map();
  var handlers = new Map();
  var seq = 0;
  var port = null;
  var waiting = [];
  function onReply(e) {
    var text = e.data;
    if (typeof text !== 'string') return;
    var sp = text.indexOf(' ');
    var id = Number(text.slice(0, sp));
    var p = sp > 0 && pending.get(id);
    if (!p) return;
    pending.delete(id);
    var m;
    try { m = JSON.parse(text.slice(sp + 1)); } catch (_) { p.reject('unreadable answer'); return; }
    if (m !== null && typeof m === 'object' && Object.prototype.hasOwnProperty.call(m, 'err')) p.reject(String(m.err));
    else p.resolve(m === null || typeof m !== 'object' || m.ok === undefined ? null : m.ok);
  }
  function onReplyEvent(e) {
    e.preventDefault();
    onReply({ data: e.detail });
  }
  function send(text) {
    // Adding a listener that is already there changes nothing; after document.open() it is back
    // before the reply comes.
    window.addEventListener('pelmor-ipc-reply', onReplyEvent);
    if (!window.dispatchEvent(new CustomEvent('pelmor-ipc-request', { detail: text, cancelable: true }))) return;
    if (port) { port.postMessage(text); return; }
    waiting.push(text);
    // The page may have erased the listener (document.open) before the port came: listen again.
    window.addEventListener('message', onPort, true);
  }
  function onPort(e) {
    if (e.source !== window || e.data !== 'pelmor-bridge-port' || !e.ports || e.ports.length !== 1) return;
    e.stopImmediatePropagation();
    if (port) return;
    window.removeEventListener('message', onPort, true);
    port = e.ports[0];
    port.onmessage = onReply;
    port.postMessage('hello');
    waiting.splice(0).forEach(function (text) { port.postMessage(text); });
  }
  window.addEventListener('message', onPort, true);
  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var id = ++seq;
      var text;
      try {
        // JSON.stringify writes no line break: the first one ends the command.
        text = id + ' ' + JSON.stringify(String(cmd)) + '\n';
        if (!(args instanceof ArrayBuffer || ArrayBuffer.isView(args))) {
          var json = args === undefined || args === null ? '{}' : JSON.stringify(args);
          // Nothing JSON can spell (a function, a symbol): the error reading it back gives.
          if (json === undefined) JSON.parse(json);
          text += json;
        }
      } catch (err) {
        reject(String(err && err.message || err));
        return;
      }
      pending.set(id, { resolve: resolve, reject: reject });
      send(text);
    });
  }
  function listen(event, handler) {
    return invoke('plugin:event|listen', { event: String(event) }).then(function (id) {
      var h = { event: String(event), handler: handler, gone: false };
      handlers.set(id, h);
      return function unlisten() {
        if (!handlers.delete(id)) return Promise.resolve();
        h.gone = true;
        return invoke('plugin:event|unlisten', { event: String(event), eventId: id }).catch(function () {});
      };
    });
  }
  function emit(event, payload) {
    return invoke('plugin:event|emit', { event: String(event), payload: payload === undefined ? null : payload });
  }
  function deliver(event, payload) { deliverBatch([[event, [payload]]]); }
  function call(h, event, id, payload) {
    try { h.handler({ event: event, id: id, payload: payload }); } catch (err) { console.error(err); }
  }
  // The shell's batches: [[event, [payload, ...]], ...]. The listeners of a run of one name are
  // found once; one that unlistens in the middle gets nothing more. A run usually has one
  // listener, which then gets the run in a loop of its own.
  function deliverBatch(batch) {
    for (var i = 0; i < batch.length; ++i) {
      var event = batch[i][0], payloads = batch[i][1], ids = [], targets = [];
      handlers.forEach(function (h, id) { if (h.event === event) { ids.push(id); targets.push(h); } });
      var j, k, h;
      if (targets.length === 1) {
        h = targets[0];
        for (j = 0; j < payloads.length && !h.gone; ++j) call(h, event, ids[0], payloads[j]);
        continue;
      }
      for (j = 0; j < payloads.length; ++j) {
        for (k = 0; k < targets.length; ++k) {
          h = targets[k];
          if (!h.gone) call(h, event, ids[k], payloads[j]);
        }
      }
    }
  }
  Object.defineProperty(window, '__PELMOR_IPC__', {
    value: Object.freeze({ invoke: invoke, listen: listen, emit: emit, label: __LABEL__, __deliver: deliver,
                           __deliverBatch: deliverBatch }),
    writable: false, configurable: false, enumerable: false
  });
})();)JS";

// The native handler "ipc" has to be registered for this script's world before it runs, as it is
// looked up once at the top. Port 1 of a channel becomes the port only when a message arrives on
// it, which is why the page says 'hello' first; that text has no space, so request drops it.
// Replies that went unheard before then wait in unsent. Offers repeat after 50, 100, 200, 400 and
// 800 ms, then every 1000 ms, until a port is taken.
constexpr std::string_view ISOLATED_WORLD = R"JS((function () {
  'use strict';
  var ORIGINS = __ORIGINS__;
  if (window.top !== window || ORIGINS.indexOf(window.location.origin) < 0) return;
  var handler = window.webkit.messageHandlers.ipc;
  var port = null;
  var unsent = [];
  function reply(id, r) {
    // The shell answers with its reply text; anything else (a refusal of the message itself) is spelled here.
    if (typeof r !== 'string') {
      var out = {};
      if (r && typeof r === 'object' && Object.prototype.hasOwnProperty.call(r, 'err')) out.err = String(r.err);
      else out.ok = r && typeof r === 'object' && r.ok !== undefined ? r.ok : null;
      r = JSON.stringify(out);
    }
    var text = id + ' ' + r;
    if (!window.dispatchEvent(new CustomEvent('pelmor-ipc-reply', { detail: text, cancelable: true }))) return;
    if (port) port.postMessage(text); else unsent.push(text);
  }
  function request(text) {
    if (typeof text !== 'string') return;
    var sp = text.indexOf(' ');
    if (sp < 1) return;
    var id = text.slice(0, sp);
    var sent;
    try { sent = handler.postMessage(text.slice(sp + 1)); } catch (err) { reply(id, { err: String(err && err.message || err) }); return; }
    Promise.resolve(sent).then(function (r) { reply(id, r); },
                               function (err) { reply(id, { err: String(err && err.message || err) }); });
  }
  window.addEventListener('pelmor-ipc-request', function (e) {
    e.preventDefault();
    request(e.detail);
  });
  // A fresh channel is offered until the page takes one: an offer can be lost when the page erases its
  // listeners before the offer arrives.
  var delay = 0;
  function offer() {
    if (port) return;
    var channel = new MessageChannel();
    channel.port1.onmessage = function (e) {
      if (!port) {
        port = channel.port1;
        unsent.splice(0).forEach(function (text) { port.postMessage(text); });
      }
      if (port !== channel.port1) return;
      request(e.data);
    };
    window.postMessage('pelmor-bridge-port', '*', [channel.port2]);
    delay = Math.min(1000, delay * 2 || 50);
    setTimeout(offer, delay);
  }
  offer();
})();)JS";

// The text searched for must not be empty: an empty one matches at every position and the loop
// would not end.
std::string replace_all(std::string s, std::string_view what, const std::string& with) {
  // The search resumes behind the inserted text, so a replacement that contains the placeholder is
  // not expanded again. With "ab" replaced by "abab" in "xab", the match is at 1 and the next
  // search starts at 5, the end of the new string.
  for (std::size_t pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + with.size()))
    s.replace(pos, what.size(), with);
  return s;
}

}  // namespace

// Both values go in as JSON, which supplies the quotes and escapes, so the template must not put
// quotes around its placeholders.
std::string main_world_bridge_script(std::string_view window_label, const std::vector<std::string>& origins) {
  std::string s = replace_all(std::string(MAIN_WORLD), "__ORIGINS__", origins_json(origins));
  // The label goes in last, so a label that happens to contain the origins placeholder stays as it
  // is. The label main becomes "main" with its quotes, and a quote inside a label is escaped
  // instead of ending the literal.
  return replace_all(s, "__LABEL__", Json(std::string(window_label)).dump());
}

// Takes no label, since this half never uses one. The origins should be those given to the page's
// half: where only that one runs, its requests go unheard and their promises stay pending.
std::string isolated_world_bridge_script(const std::vector<std::string>& origins) {
  return replace_all(std::string(ISOLATED_WORLD), "__ORIGINS__", origins_json(origins));
}

// Expects the text without the leading number. Malformed input comes back as an error that the
// caller can pass on as the call's answer.
Result<CallText> read_call_text(std::string_view text) {
  // The first line break is the separator: JSON escapes those inside the command, while the
  // arguments may contain more of them.
  const auto nl = text.find('\n');
  // The line break is required even when no arguments follow it.
  if (nl == std::string_view::npos) return std::unexpected(std::string("malformed call"));
  auto cmd = records::parse_utf8_text<std::string>(text.substr(0, nl));
  if (!cmd) return std::unexpected(std::string("malformed call"));
  CallText call{std::move(*cmd), std::nullopt};
  // Arguments left unset mark a call whose data is raw bytes, as distinct from an empty object.
  // For "up" in quotes plus a line break, nl is 4 and the size 5, so it returns here. This has to
  // come before the parse, which would refuse the empty text.
  if (nl + 1 == text.size()) return call;
  auto args = records::parse_utf8_text<Json>(text.substr(nl + 1));
  if (!args) {
    // Recognised by the opening words of the parser's message, so rewording that message would
    // turn this case into the general error below.
    if (args.error().starts_with("recursion limit exceeded"))
      return std::unexpected(std::string("malformed call: recursion limit exceeded"));
    // Reads the name from call, because cmd has been moved from by now.
    return std::unexpected(fmt::format("malformed call: the arguments of {} are not JSON", call.cmd));
  }
  // A null counts as no arguments and becomes {}. The page already sends {} for null and
  // undefined, but NaN, for one, is stringified as null and ends up here. Other values, arrays and
  // numbers included, pass unchanged, so the result is not necessarily an object.
  call.args = args->is_null() ? Json::object() : std::move(*args);
  return call;
}

}  // namespace pelmor::shell
