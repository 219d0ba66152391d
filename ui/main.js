// Start-up of the page. The page's one script tag names this module; the
// others come in through the imports.

import { I18N } from './i18n.js';
import { connectShell, errorText, loadAppVersion } from './app/core.js';
import { detectGatewayHost } from './app/gateway.js';
import { bindControls } from './app/handlers.js';
import { t } from './app/i18n-helpers.js';
import { initDeployLogListener } from './app/logs.js';
import { setAccountState, setConnectState, setStep } from './app/panels.js';
import { loadQuickstartConfig } from './app/quickstart.js';
import { followRunningOperation } from './app/runs.js';
import { els, state } from './app/state.js';
import { clearStatus, focusFirstControl, resetPlans, setStatus } from './app/ui.js';
import { markCurrentLanguage } from './app/wizard.js';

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
    deployBtn: byId('deploy-btn'),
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
    for (const button of [els.fetchPlans, els.deployBtn, els.connectBtn, els.doneBtn, els.skipBtn]) {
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
