// The shell's script object, published to the page as window.vexaShell before
// the page's own scripts run. It speaks to the loopback server that serves the
// page: commands are POSTs, events arrive on one server-sent event stream.
//
// Ordering: every event carries its number, and every command reply names the
// last event emitted before it. A reply is handed to the page only after the
// events up to that number have been handed to their listeners, so a command's
// progress lines always come before its result.
(() => {
  'use strict';

  const listeners = new Map(); // event name -> Set of handlers
  let lastSeen = 0;
  let streamClosed = false;
  let waiting = []; // {seq, resolve}: replies held back until their events are in
  let markReady;
  const ready = new Promise((resolve) => { markReady = resolve; });

  function release() {
    const still = [];
    for (const w of waiting) {
      if (streamClosed || lastSeen >= w.seq) w.resolve(); else still.push(w);
    }
    waiting = still;
  }

  function eventsUpTo(seq) {
    if (streamClosed || lastSeen >= seq) return Promise.resolve();
    return new Promise((resolve) => waiting.push({ seq, resolve }));
  }

  function deliver(message, id) {
    const handlers = listeners.get(message.event);
    if (!handlers) return;
    for (const handler of [...handlers]) {
      try {
        handler({ event: message.event, id, payload: message.payload });
      } catch (err) {
        console.error('event handler failed', err);
      }
    }
  }

  // The stream is opened at once: the server starts each new stream at the
  // current event number ("ready"), and commands wait for that, so no event of
  // theirs can be emitted before the stream exists. The browser reconnects by
  // itself with Last-Event-ID, and the server sends what was missed.
  const source = new EventSource('/__shell/events');
  source.addEventListener('ready', (e) => {
    const seq = Number(e.data);
    if (seq > lastSeen) lastSeen = seq;
    markReady();
    release();
  });
  source.onmessage = (e) => {
    const seq = Number(e.lastEventId);
    if (!(seq > lastSeen)) return; // a repeat after a reconnect
    lastSeen = seq;
    let message;
    try {
      message = JSON.parse(e.data);
    } catch (err) {
      return;
    }
    deliver(message, seq);
    release();
  };
  source.onerror = () => {
    if (source.readyState === EventSource.CLOSED) {
      streamClosed = true;
      markReady();
      release();
    }
  };

  async function post(path, body) {
    const response = await fetch(path, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body === undefined ? {} : body),
      credentials: 'same-origin',
      cache: 'no-store',
    });
    const seq = Number(response.headers.get('X-Vexa-Event-Seq') || 0);
    const text = await response.text();
    let value;
    try {
      value = text === '' ? null : JSON.parse(text);
    } catch (err) {
      value = text.trim();
    }
    await eventsUpTo(seq);
    if (!response.ok) throw value;
    return value;
  }

  async function invoke(command, args) {
    await ready;
    return post('/__shell/invoke/' + encodeURIComponent(command), args);
  }

  async function listen(event, handler) {
    const name = String(event);
    if (!listeners.has(name)) listeners.set(name, new Set());
    listeners.get(name).add(handler);
    await ready;
    return () => {
      const set = listeners.get(name);
      if (set) set.delete(handler);
    };
  }

  function getVersion() {
    return post('/__shell/version', {});
  }

  function openUrl(url) {
    return post('/__shell/open_url', { url: String(url) });
  }

  // Links that would open a new window go to the system browser instead: a
  // primary click on a link with target _blank (or any link with Control or
  // Shift held), without Meta or Alt, that the page did not handle itself.
  const OPENABLE = ['http:', 'https:', 'mailto:', 'tel:'];
  window.addEventListener('click', (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const link = e.target && e.target.closest ? e.target.closest('a[href]') : null;
    if (!link) return;
    if (!(link.target === '_blank' || e.ctrlKey || e.shiftKey)) return;
    let url;
    try {
      url = new URL(link.href, document.baseURI);
    } catch (err) {
      return;
    }
    if (!OPENABLE.includes(url.protocol)) return;
    e.preventDefault();
    openUrl(url.href).catch((err) => console.error('open url failed', err));
  });

  Object.defineProperty(window, 'vexaShell', {
    value: Object.freeze({
      core: Object.freeze({ invoke }),
      event: Object.freeze({ listen }),
      app: Object.freeze({ getVersion }),
      opener: Object.freeze({ openUrl }),
    }),
    enumerable: true,
  });
})();
