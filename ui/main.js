// Start-up of the page, the last of its scripts: runs when the document has
// loaded.
//
// Owns: the start-up. Uses: I18N (i18n); state, els (state); t (i18n-helpers);
// setStatus, clearStatus, resetPlans, focusFirstControl (ui); connectShell,
// errorText, loadAppVersion (core); initDeployLogListener (logs);
// markCurrentLanguage (wizard); setStep, setConnectState, setAccountState,
// loadQuickstartConfig (quickstart); followRunningOperation (deploy);
// detectGatewayHost (gateway); bindControls (handlers).
'use strict';

function lookupElements() {
  const byId = (id) => document.getElementById(id);
  Object.assign(els, {
    sidebar: byId('sidebar'),
    openSidebar: byId('open-sidebar'),
    closeSidebar: byId('close-sidebar'),
    contactSupport: byId('contact-support'),
    exportLogs: byId('export-logs'),
    aboutItem: byId('about-vexa'),
    langBtn: byId('lang-btn'),
    langMenu: byId('lang-menu'),
    pageTitle: byId('page-title'),
    statusInline: byId('status-inline'),
    panels: Array.from(document.querySelectorAll('.panel[data-step]')),
    host: byId('host'),
    sshPass: byId('ssh-pass'),
    connectBtn: byId('connect-btn'),
    email: byId('email'),
    accountPass: byId('account-pass'),
    skipBtn: byId('skip-btn'),
    fetchPlans: byId('fetch-plans'),
    planPanel: byId('plan-panel'),
    planList: byId('plan-list'),
    backBtn: byId('back-btn'),
    preseedUci: byId('preseed-uci'),
    terminal: byId('status'),
    progress: byId('progress'),
    progressBar: byId('progress-bar'),
    successTitle: byId('success-title'),
    successMessage: byId('success-message'),
    doneBtn: byId('done-btn'),
    flashSummary: byId('flash-mode-summary'),
    flashBackBtn: byId('flash-back-btn'),
    flashStartBtn: byId('flash-start-btn'),
    aboutVersion: byId('about-version'),
  });
}

// The start-up language is awaited before the first status, so no message is
// shown as its bare key; lookups made earlier still give the key.
async function languageReady() {
  try {
    await I18N.ready;
  } catch (err) {
    // English only, or keys: the page works on.
  }
}

async function main() {
  lookupElements();
  try {
    connectShell();
  } catch (err) {
    await languageReady();
    setStatus(err && err.shellUnavailable ? t('status_shell_unavailable') : t('status_error', { error: errorText(err) }));
    for (const button of [els.fetchPlans, els.preseedUci, els.connectBtn, els.doneBtn, els.skipBtn]) {
      button.disabled = true;
    }
    return;
  }
  await languageReady();
  markCurrentLanguage();

  clearStatus();
  resetPlans();
  setStep(1);
  setConnectState(false);
  setAccountState(false);
  bindControls();
  loadAppVersion();
  initDeployLogListener();

  // Loaded while the program runs a deploy, flash or upgrade (a reload): show
  // that run to its end rather than a first panel that could start another.
  if (await followRunningOperation()) return;

  await loadQuickstartConfig();
  if (els.host.value.trim() === '') {
    els.connectBtn.disabled = true;
    els.host.disabled = true;
    try {
      await detectGatewayHost();
    } finally {
      if (!state.programEnded) {
        els.connectBtn.disabled = false;
        els.host.disabled = false;
      }
    }
  }
  if (document.activeElement === document.body && state.currentStep === 1) focusFirstControl();
}

document.addEventListener('DOMContentLoaded', () => {
  main().catch((err) => console.error('start-up failed', err));
});
