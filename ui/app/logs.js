// Live progress lines (the deploy_log event) and the host text for a URL.

// Subscribed once at start and kept for the page's life, also between runs.
function initDeployLogListener() {
  try {
    const pending = window.vexaShell.event.listen('deploy_log', (event) => handleDeployLog(event ? event.payload : null));
    Promise.resolve(pending).catch((err) => console.warn('deploy_log subscription failed', err));
  } catch (err) {
    console.warn('deploy_log subscription failed', err);
  }
}

function handleDeployLog(payload) {
  let line = payload;
  if (payload && typeof payload === 'object') line = payload.message;
  if (line === null || line === undefined) return;
  line = String(line);
  if (line === '') return;
  sawDeployLog = true;
  appendTerminalLine(line);
  if (line.startsWith('WARNING:') || line.startsWith('\u26a0')) setStatus(line);
  if (line.startsWith('\u2713 ')) {
    deployProgress = Math.min(95, deployProgress + 7);
    setProgress(deployProgress);
  }
}

// "192.168.8.1:2222" -> "192.168.8.1"; "[fe80::1]:22" -> "[fe80::1]".
function normalizeHostForUrl(host) {
  const h = String(host || '').trim();
  if (h === '') return '';
  if (h.startsWith('[')) {
    const end = h.indexOf(']');
    return end >= 0 ? h.slice(0, end + 1) : h;
  }
  const colon = h.lastIndexOf(':');
  if (colon >= 0 && /^[0-9]+$/.test(h.slice(colon + 1))) return h.slice(0, colon);
  return h;
}
