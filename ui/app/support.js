// The support menu: its enabled state, the model check that decides it,
// Export Logs and the export line of a failed run.
//
// Owns: setSupportDisabled, isSupportDisabled, isModelSupported,
// exportLogsLine, onExportLogs. Uses: els (state); clearStatus (ui); invoke,
// errorText (core); appendTerminalLine (quickstart).
'use strict';

function setSupportDisabled(disabled) {
  for (const item of [els.exportLogs, els.contactSupport]) {
    item.classList.toggle('disabled', disabled);
    item.setAttribute('aria-disabled', disabled ? 'true' : 'false');
  }
  if (disabled) els.contactSupport.setAttribute('tabindex', '-1'); else els.contactSupport.removeAttribute('tabindex');
}

function isSupportDisabled() {
  return els.exportLogs.classList.contains('disabled');
}

// A router's model that is not on the vendor's list still deploys, without support.
function isModelSupported(device) {
  return !(device && typeof device.message === 'string' && device.message.includes('model_not_whitelisted'));
}

async function exportLogsLine() {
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

async function onExportLogs() {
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
