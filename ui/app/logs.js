// Live progress lines (the deploy_log event), the end of the program, and the
// host text for a URL.
//
// Owns: initDeployLogListener, deployLogLine, progressAfterLine,
// showProgramEndedNotice, normalizeHostForUrl. Uses: state, els (state); t
// (i18n-helpers); setStatus, setBusy (ui). Calls, once the page runs:
// setPlanChoiceEnabled (plans), appendTerminalLine, setProgress,
// showRunActivity (quickstart), setSupportDisabled (support).
'use strict';

// Subscribed once at start and kept for the page's life, also between runs.
function initDeployLogListener() {
  subscribeShellEvent('deploy_log', (event) => handleDeployLog(event ? event.payload : null, event ? event.id : 0));
  subscribeShellEvent('shell_closed', () => onProgramEnded());
}

function subscribeShellEvent(name, handler) {
  try {
    const pending = window.vexaShell.event.listen(name, handler);
    Promise.resolve(pending).catch((err) => console.warn(name + ' subscription failed', err));
  } catch (err) {
    console.warn(name + ' subscription failed', err);
  }
}

// The text of a progress line's payload (a text, or a record's message); null
// for an empty one.
function deployLogLine(payload) {
  let line = payload;
  if (payload && typeof payload === 'object') line = payload.message;
  if (line === null || line === undefined) return null;
  line = String(line);
  return line === '' ? null : line;
}

// A step that ended well moves the bar on by 7, to at most 95: only the run's
// success takes it to 100.
function progressAfterLine(progress, line) {
  return line.startsWith('\u2713 ') ? Math.min(95, progress + 7) : progress;
}

// Lines come only from a run, and only one run exists: lines that arrive while
// this page has none of its own belong to a run it did not start (one that was
// going on when the page was reloaded) and are not mixed into its panels.
// While the page asks which run that is, they are kept to count its progress.
function handleDeployLog(payload, id) {
  const line = deployLogLine(payload);
  if (line === null) return;
  if (!state.runActive) {
    if (state.linesBeforeFollow) state.linesBeforeFollow.push({ id, line });
    return;
  }
  state.sawDeployLog = true;
  appendTerminalLine(line);
  if (line.startsWith('WARNING:') || line.startsWith('\u26a0')) setStatus(line);
  const progress = progressAfterLine(state.deployProgress, line);
  if (progress !== state.deployProgress) {
    state.deployProgress = progress;
    setProgress(progress);
  }
}

// The program behind the page has ended (closed, or quit during a run): the
// page says so, in its language, and locks everything that would ask the
// program for something. The lines of a run stay in the terminal.
function onProgramEnded() {
  if (state.programEnded) return;
  state.programEnded = true;
  showRunActivity(false);
  showProgramEndedNotice();
  appendTerminalLine(t('status_program_ended'));
  setBusy(true);
  for (const field of [els.host, els.sshPass, els.email, els.accountPass]) field.disabled = true;
  setPlanChoiceEnabled(false);
  setSupportDisabled(true);
}

function showProgramEndedNotice() {
  els.statusInline.textContent = t('status_program_ended');
  els.statusInline.classList.remove('hidden');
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
