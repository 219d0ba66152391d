// The support menu: its enabled state, Export Logs and the export line of a failed run.

import { errorText, invoke } from './core.js';
import { appendTerminalLine } from './progress.js';
import { els } from './state.js';
import { clearStatus } from './ui.js';

export function setSupportDisabled(disabled) {
  for (const item of [els.exportLogs, els.contactSupport]) {
    item.classList.toggle('disabled', disabled);
    item.setAttribute('aria-disabled', disabled ? 'true' : 'false');
  }
  if (disabled) els.contactSupport.setAttribute('tabindex', '-1'); else els.contactSupport.removeAttribute('tabindex');
}

export function isSupportDisabled() {
  return els.exportLogs.classList.contains('disabled');
}

export async function exportLogsLine() {
  try {
    const answer = await invoke('pack_logs', { sessionId: '' });
    if (answer && answer.ok === true) {
      return answer.encrypted_zip_path ? 'Log exported: ' + answer.encrypted_zip_path : 'Log exported.';
    }
    return 'Log export failed: ' + (answer && answer.message ? answer.message : 'unknown');
  } catch (err) {
    return 'Log export failed: ' + errorText(err);
  }
}

export async function onExportLogs() {
  if (isSupportDisabled()) return;
  clearStatus();
  appendTerminalLine('Exporting logs...');
  try {
    const answer = await invoke('pack_logs', { sessionId: '' });
    if (!answer || answer.ok !== true) {
      appendTerminalLine('Log export failed: ' + (answer && answer.message != null ? answer.message : ''));
    } else if (answer.encrypted_zip_path) {
      appendTerminalLine('Log exported: ' + answer.encrypted_zip_path);
    } else {
      appendTerminalLine('Log exported.');
    }
  } catch (err) {
    appendTerminalLine('Log export error: ' + errorText(err));
  }
}
