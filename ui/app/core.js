// The shell's script object: the command call, the version query, the URL
// opener and the run the program has going. Command errors arrive as texts;
// the page's own are Error objects.
//
// Owns: connectShell, invoke, invokeWithTimeout, isTimeout, errorText,
// loadAppVersion, openUrl, currentRun, followRun. Uses: els (state).
'use strict';

function getInvoke() {
  const shell = window.vexaShell;
  if (!shell || !shell.core || typeof shell.core.invoke !== 'function') {
    const err = new Error('shell_unavailable');
    err.shellUnavailable = true;
    throw err;
  }
  return shell.core.invoke;
}

let invokeCommand = null; // set at start-up (connectShell)

// Takes the command call at start-up; fails as getInvoke does.
function connectShell() {
  invokeCommand = getInvoke();
}

function invoke(command, args) {
  return invokeCommand(command, args || {});
}

// Races a command against a timer. The timer only ends the page's wait: the
// command runs on, and its late answer is dropped.
function invokeWithTimeout(command, args, ms) {
  return new Promise((resolve, reject) => {
    let settled = false;
    const timer = setTimeout(() => {
      if (settled) return;
      settled = true;
      reject(new Error('timeout'));
    }, ms);
    Promise.resolve()
      .then(() => invoke(command, args))
      .then(
        (value) => {
          if (settled) return;
          settled = true;
          clearTimeout(timer);
          resolve(value);
        },
        (err) => {
          if (settled) return;
          settled = true;
          clearTimeout(timer);
          reject(err);
        });
  });
}

function isTimeout(err) {
  return err instanceof Error && err.message === 'timeout';
}

function errorText(err) {
  if (err && typeof err === 'object' && typeof err.message === 'string' && err.message !== '') return err.message;
  return String(err);
}

async function loadAppVersion() {
  try {
    const version = await window.vexaShell.app.getVersion();
    if (typeof version === 'string' && version !== '') els.aboutVersion.textContent = version;
  } catch (err) {
    console.warn('version query failed', err);
  }
}

function openUrl(url) {
  return window.vexaShell.opener.openUrl(url);
}

// The deploy, flash or upgrade the program has going ({id, command, host,
// lines, last_event}) or null; and the answer of run `id` once it ends.
function currentRun() {
  return window.vexaShell.core.currentRun();
}

function followRun(id) {
  return window.vexaShell.core.followRun(id);
}
