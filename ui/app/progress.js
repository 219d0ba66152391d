// The progress panel: the terminal and the progress bar.

import { els } from './state.js';

export function clearTerminal() {
  els.terminal.textContent = '';
  els.terminal.scrollTop = 0;
}

// Each line is added as a node of its own: the terminal is a live log, and a
// screen reader then reads the new line, not the whole text again.
export function appendTerminalLine(line) {
  const text = String(line);
  els.terminal.append(els.terminal.textContent === '' ? text : '\n' + text);
  els.terminal.scrollTop = els.terminal.scrollHeight;
}

export function setProgress(percent) {
  const value = Math.max(0, Math.min(100, Number(percent) || 0));
  els.progressBar.style.width = value + '%';
  els.progress.setAttribute('aria-valuenow', String(Math.round(value)));
}

// The progress track's sign of life while a run goes on (styles.css).
export function showRunActivity(running) {
  els.progress.classList.toggle('running', running);
}
