// The firmware modes of the NanoPi R6S: the notice, and the flash and upgrade
// runs (what they change of the run they share with the deploy).
//
// Owns: renderSpecialModeNotice, showSpecialMode, flashRun, upgradeRun,
// startFlash, startUpgrade. Uses: state, els (state); t, setKeyText
// (i18n-helpers); setStatus (ui); setStep (quickstart). Calls, once the page
// runs: runOperation (deploy).
'use strict';

function renderSpecialModeNotice() {
  const info = state.flashModeDeviceInfo || {};
  const model = info.model ? String(info.model) : t('unknown_model');
  const upgrade = state.currentOperationMode === 'upgrade';
  const key = upgrade ? 'upgrade_summary_warning' : 'flash_summary_warning';
  els.flashSummary.dataset.i18n = key;
  els.flashSummary.textContent = t(key, { model });
  setKeyText(els.flashStartBtn, upgrade ? 'btn_start_upgrade' : 'btn_start_flash');
}

function showSpecialMode(info) {
  state.flashModeDeviceInfo = info;
  state.currentOperationMode = info && info.device_mode ? info.device_mode : 'flash';
  renderSpecialModeNotice();
  const upgrade = state.currentOperationMode === 'upgrade';
  setStatus(t(upgrade ? 'status_upgrade_mode_detected' : 'status_flash_mode_detected'));
  setStep(6);
}

function firmwareArgs(credentials, path) {
  return Object.assign({}, credentials, {
    localImagePath: path,
    deviceInfo: state.flashModeDeviceInfo || state.cachedDeviceInfo,
  });
}

function flashRun() {
  return {
    mode: 'flash',
    startLine: 'Starting firmware flash...',
    followLine: 'Following the firmware flash already under way...',
    lookup: 'get_bundled_flash_image_path',
    notFound: 'bundled_flash_image_not_found',
    command: 'flash_friendlywrt',
    args: firmwareArgs,
    failureWord: 'Flash failed.',
    successWord: 'Flash completed.',
    secondSuccessLine: 'Please power-cycle the device after 3 minutes.',
  };
}

function upgradeRun() {
  return {
    mode: 'upgrade',
    startLine: 'Starting firmware upgrade...',
    followLine: 'Following the firmware upgrade already under way...',
    lookup: 'get_bundled_flash_image_path',
    notFound: 'bundled_flash_image_not_found',
    command: 'upgrade_vexa_firmware',
    args: firmwareArgs,
    failureWord: 'Upgrade failed.',
    successWord: 'Upgrade started.',
    secondSuccessLine: 'Wait for the device to reboot, then reconnect using the updated management address if it changed.',
  };
}

function startFlash() {
  return runOperation(flashRun());
}

function startUpgrade() {
  return runOperation(upgradeRun());
}
