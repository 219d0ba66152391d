// The shell's script object, published to the page as window.vexaShell before
// the page's own scripts run. It speaks to the loopback server that serves the
// page: commands are POSTs, events arrive on one server-sent event stream.
//
// Ordering: every event carries its number, and every command reply names the
// last event emitted before it. A reply is handed to the page only after the
// events up to that number have been handed to their listeners, so a command's
// progress lines always come before its result.
//
// The end of the program: when the event stream or a request breaks and a
// probe finds no server either, the program has ended. The bridge then stops
// (no reconnecting, no further requests), fails every call with the text
// "shell_closed" and sends its listeners of "shell_closed" one event.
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

  const CLOSED = 'shell_closed';
  let closed = false;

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
    } else {
      probe();
    }
  };

  function request(path, body) {
    return fetch(path, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body === undefined ? {} : body),
      credentials: 'same-origin',
      cache: 'no-store',
    });
  }

  function shellClosed() {
    if (closed) return;
    closed = true;
    source.close();
    streamClosed = true;
    markReady();
    release();
    deliver({ event: CLOSED, payload: null }, lastSeen);
  }

  // A broken stream or request alone may be a dropped connection; a server that
  // no longer answers at all means the program has ended.
  let probing = null;
  function probe() {
    if (!probing) {
      probing = request('/__shell/version', {}).then(() => { probing = null; }, shellClosed);
    }
    return probing;
  }

  async function post(path, body) {
    if (closed) throw CLOSED;
    let response;
    try {
      response = await request(path, body);
    } catch (err) {
      await probe();
      if (closed) throw CLOSED;
      throw err;
    }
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

  // The deploy, flash or upgrade going on in the program ({id, command, host,
  // lines, last_event}: its progress lines so far, up to event number
  // last_event) or null, and the answer of run `id` once it ends: a page
  // loaded during a run follows it instead of starting another.
  async function currentRun() {
    await ready;
    return post('/__shell/run', {});
  }

  async function followRun(id) {
    await ready;
    return post('/__shell/run', { follow: id });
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
      core: Object.freeze({ invoke, currentRun, followRun }),
      event: Object.freeze({ listen }),
      app: Object.freeze({ getVersion }),
      opener: Object.freeze({ openUrl }),
    }),
    enumerable: true,
  });
})();
