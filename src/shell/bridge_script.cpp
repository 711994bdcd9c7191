#include "shell/bridge_script.hpp"

#include "base/json.hpp"

namespace pelmor::shell {

namespace {

std::string origins_json(const std::vector<std::string>& origins) { return Json(origins).dump(); }

// Requests and replies cross between the page's world and the bridge world as DOM events on window,
// carrying JSON text.
constexpr std::string_view MAIN_WORLD = R"JS((function () {
  'use strict';
  var ORIGINS = __ORIGINS__;
  if (window.top !== window || ORIGINS.indexOf(window.location.origin) < 0 || window.__PELMOR_IPC__) return;
  var pending = new Map();
  var handlers = new Map();
  var seq = 0;
  window.addEventListener('pelmor-ipc-reply', function (e) {
    var m;
    try { m = JSON.parse(e.detail); } catch (_) { return; }
    var p = pending.get(m.id);
    if (!p) return;
    pending.delete(m.id);
    if (Object.prototype.hasOwnProperty.call(m, 'err')) p.reject(m.err); else p.resolve(m.ok === undefined ? null : m.ok);
  });
  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var msg = { id: ++seq, cmd: String(cmd) };
      try {
        if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
          msg.raw = true;
        } else {
          msg.args = args === undefined || args === null ? {} : JSON.parse(JSON.stringify(args));
        }
      } catch (err) {
        reject(String(err && err.message || err));
        return;
      }
      pending.set(msg.id, { resolve: resolve, reject: reject });
      window.dispatchEvent(new CustomEvent('pelmor-ipc-request', { detail: JSON.stringify(msg) }));
    });
  }
  function listen(event, handler) {
    return invoke('plugin:event|listen', { event: String(event) }).then(function (id) {
      handlers.set(id, { event: String(event), handler: handler });
      return function unlisten() {
        if (!handlers.delete(id)) return Promise.resolve();
        return invoke('plugin:event|unlisten', { event: String(event), eventId: id }).catch(function () {});
      };
    });
  }
  function emit(event, payload) {
    return invoke('plugin:event|emit', { event: String(event), payload: payload === undefined ? null : payload });
  }
  function deliver(event, payload) {
    handlers.forEach(function (h, id) {
      if (h.event !== event) return;
      try { h.handler({ event: event, id: id, payload: payload }); } catch (err) { console.error(err); }
    });
  }
  Object.defineProperty(window, '__PELMOR_IPC__', {
    value: Object.freeze({ invoke: invoke, listen: listen, emit: emit, label: __LABEL__, __deliver: deliver }),
    writable: false, configurable: false, enumerable: false
  });
})();)JS";

constexpr std::string_view ISOLATED_WORLD = R"JS((function () {
  'use strict';
  var ORIGINS = __ORIGINS__;
  if (window.top !== window || ORIGINS.indexOf(window.location.origin) < 0) return;
  var handler = window.webkit.messageHandlers.ipc;
  function reply(id, r) {
    var out = { id: id };
    if (r && typeof r === 'object' && Object.prototype.hasOwnProperty.call(r, 'err')) out.err = String(r.err);
    else out.ok = r && typeof r === 'object' && r.ok !== undefined ? r.ok : null;
    window.dispatchEvent(new CustomEvent('pelmor-ipc-reply', { detail: JSON.stringify(out) }));
  }
  window.addEventListener('pelmor-ipc-request', function (e) {
    var m;
    try { m = JSON.parse(e.detail); } catch (_) { return; }
    if (typeof m !== 'object' || m === null || typeof m.cmd !== 'string') return;
    var wire = { cmd: m.cmd, args: m.raw ? null : m.args };
    if (m.raw) wire.raw = true;
    handler.postMessage(wire).then(function (r) { reply(m.id, r); },
                                   function (err) { reply(m.id, { err: String(err && err.message || err) }); });
  });
})();)JS";

std::string replace_all(std::string s, std::string_view what, const std::string& with) {
  for (std::size_t pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + with.size()))
    s.replace(pos, what.size(), with);
  return s;
}

}  // namespace

std::string main_world_bridge_script(std::string_view window_label, const std::vector<std::string>& origins) {
  std::string s = replace_all(std::string(MAIN_WORLD), "__ORIGINS__", origins_json(origins));
  return replace_all(s, "__LABEL__", Json(std::string(window_label)).dump());
}

std::string isolated_world_bridge_script(const std::vector<std::string>& origins) {
  return replace_all(std::string(ISOLATED_WORLD), "__ORIGINS__", origins_json(origins));
}

}  // namespace pelmor::shell
