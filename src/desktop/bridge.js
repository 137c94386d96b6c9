// Defines window.__HARBOLITE__ before any page script runs (bridge.cpp injects
// it, with the window's token). The token lives only in this closure: a frame
// of another origin that reaches the message handler directly cannot name it,
// and its calls are refused.
(function () {
  'use strict';
  if (window !== window.top || window.__HARBOLITE__) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.harbolite;
  if (!handler) return;
  var post = handler.postMessage.bind(handler);
  var token = '@TOKEN@';
  var listeners = new Map();
  var nextId = 1;
  function reason(err) {
    return err && typeof err.message === 'string' ? err.message : String(err);
  }
  function invoke(name, args) {
    var message;
    try {
      // The arguments travel as JSON text: it keeps the page's key order,
      // which the message's own structured copy does not.
      message = { token: token, name: String(name), args: JSON.stringify(args === undefined || args === null ? {} : args) };
      return post(message).then(function (text) {
        return text === undefined || text === null ? null : JSON.parse(text);
      }, function (err) { throw reason(err); });
    } catch (err) {
      return Promise.reject(reason(err));
    }
  }
  function listen(event, handler) {
    if (typeof handler !== 'function') return Promise.reject('listen: the handler must be a function');
    var id = nextId++;
    listeners.set(id, { event: String(event), handler: handler });
    return Promise.resolve(function () {
      listeners.delete(id);
      return Promise.resolve();
    });
  }
  function emit(event, payload) {
    listeners.forEach(function (l) {
      if (l.event !== event) return;
      try { l.handler({ event: event, payload: payload }); } catch (err) { console.error(err); }
    });
  }
  var hidden = { enumerable: false, configurable: false, writable: false };
  Object.defineProperty(window, '__HARBOLITE__',
    Object.assign({ value: Object.freeze({ invoke: invoke, listen: listen }) }, hidden));
  Object.defineProperty(window, '__HARBOLITE_EMIT__', Object.assign({ value: emit }, hidden));

  // Links meant for a new window (target _blank, or Ctrl/Shift-click) open in
  // the system's handler rather than inside the window.
  var schemes = ['http:', 'https:', 'mailto:', 'tel:'];
  window.addEventListener('click', function (e) {
    if (e.button !== 0 || e.altKey || e.metaKey) return;
    var path = e.composedPath ? e.composedPath() : [];
    var a = null;
    for (var i = 0; i < path.length; i++) {
      var n = path[i];
      if (n && n.tagName && n.tagName.toUpperCase() === 'A') { a = n; break; }
    }
    if (!a || !a.href) return;
    if (a.target !== '_blank' && !e.ctrlKey && !e.shiftKey) return;
    var scheme;
    try { scheme = new URL(a.href).protocol; } catch (err) { return; }
    if (schemes.indexOf(scheme) < 0) return;
    e.preventDefault();
    invoke('opener:open_url', { url: a.href }).catch(function (err) { console.warn(err); });
  }, true);
})();
