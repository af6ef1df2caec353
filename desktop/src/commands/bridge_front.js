// The page side of the desktop bridge, injected into each of our pages
// before their own scripts (commands/bridge.cpp puts Qt's qwebchannel.js in
// place of the marker, so QWebChannel stays inside this function). It
// defines window.__ZENTROVA_DESKTOP__: invoke(operation, args) -> Promise,
// listen(event, callback) -> Promise<unlisten>, label() -> Promise.
(function () {
  'use strict';
  if (window.__ZENTROVA_DESKTOP__ || typeof qt === 'undefined' || !qt.webChannelTransport) return;
  /* qwebchannel.js */
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;
  const bridge = new Promise(function (resolve) {
    new QWebChannel(qt.webChannelTransport, function (channel) {
      const b = channel.objects.zentrovaBridge;
      b.settled.connect(function (id, ok, json) {
        const p = pending.get(id);
        if (!p) return;
        pending.delete(id);
        let value = null;
        try { value = JSON.parse(json); } catch (e) { value = json; }
        ok ? p.resolve(value) : p.reject(value);
      });
      b.event.connect(function (name, json) {
        let payload = null;
        try { payload = JSON.parse(json); } catch (e) { payload = json; }
        (listeners.get(name) || []).slice().forEach(function (cb) {
          try { cb({ event: name, payload: payload }); } catch (e) { console.error(e); }
        });
      });
      resolve(b);
    });
  });
  Object.defineProperty(window, '__ZENTROVA_DESKTOP__', {
    value: Object.freeze({
      invoke: function (operation, args) {
        return bridge.then(function (b) {
          return new Promise(function (resolve, reject) {
            const id = nextId++;
            pending.set(id, { resolve: resolve, reject: reject });
            b.invoke(id, String(operation), JSON.stringify(args || {}));
          });
        });
      },
      listen: function (name, callback) {
        const list = listeners.get(name) || [];
        list.push(callback);
        listeners.set(name, list);
        return Promise.resolve(function () {
          const l = listeners.get(name) || [];
          const i = l.indexOf(callback);
          if (i >= 0) l.splice(i, 1);
        });
      },
      label: function () { return bridge.then(function (b) { return b.label; }); }
    }),
    writable: false,
    configurable: false
  });
})();
