// Panel switching and what each panel shows for the wizard's state: the page
// title, the Back, Skip and Done buttons, the plan panel's rule, the
// completion texts, and the router and account states.

import { setKeyText, t } from './i18n-helpers.js';
import { setPlanChoiceEnabled } from './plans.js';
import { els, state } from './state.js';
import { setSupportDisabled } from './support.js';
import { clearStatus, focusFirstControl, setStatus } from './ui.js';

function pageTitleKey(step) {
  if (step === 7) return 'menu_about';
  if (state.currentOperationMode === 'upgrade' && step >= 4 && step <= 6) return 'page_upgrade';
  if (step === 6 || (state.currentOperationMode === 'flash' && (step === 4 || step === 5))) return 'page_flash';
  return 'page_install';
}

export function setStep(step) {
  const changed = step !== state.currentStep;
  state.currentStep = step;
  for (const panel of els.panels) panel.classList.toggle('active', Number(panel.dataset.step) === step);
  els.backBtn.classList.toggle('hidden', !(step === 3 || step === 4));
  els.skipBtn.classList.toggle('hidden', step !== 2);
  setKeyText(els.pageTitle, pageTitleKey(step));

  const welcome = state.cachedEmail ? t('status_welcome', { email: state.cachedEmail }) : '';
  if (step === 3) {
    if (welcome !== '') setStatus(welcome);
  } else if (welcome !== '' && els.statusInline.textContent === welcome) {
    clearStatus();
  }
  if (!state.programEnded && (step >= 4 || els.statusInline.textContent.trim() === '')) {
    els.statusInline.classList.add('hidden');
  }

  applyPlanPanelRule();
  els.aboutItem.classList.toggle('active', step === 7);
  if (step === 5) {
    updateCompletionContent();
    showDoneButton();
  } else if (step !== 4 && step !== 6) {
    hideDoneButton();
  }
  // The control that moved the wizard on is hidden with its panel: the new
  // panel's first control takes the focus, unless the user is in the sidebar.
  if (changed && !els.sidebar.contains(document.activeElement)) focusFirstControl();
}

export function applyPlanPanelRule() {
  els.planPanel.classList.toggle('disabled', !state.isLoggedIn);
  if (!state.isLoggedIn) els.deployBtn.disabled = true;
  setPlanChoiceEnabled(state.isLoggedIn && !state.programEnded);
}

export function updateCompletionContent() {
  if (state.currentOperationMode === 'upgrade') {
    setKeyText(els.successTitle, 'success_upgrade_title');
    setKeyText(els.successMessage, 'success_upgrade_message');
    setKeyText(els.doneBtn, 'btn_done');
  } else if (state.currentOperationMode === 'flash') {
    setKeyText(els.successTitle, 'success_flash_title');
    setKeyText(els.successMessage, 'success_flash_message');
    setKeyText(els.doneBtn, 'btn_done');
  } else {
    setKeyText(els.successTitle, 'success_title');
    setKeyText(els.successMessage, 'success_install_message');
    setKeyText(els.doneBtn, 'btn_open_webui');
  }
}

export function setConnectState(connected) {
  state.isConnected = connected;
  els.host.disabled = connected;
  els.sshPass.disabled = connected;
  setKeyText(els.connectBtn, connected ? 'btn_next' : 'btn_connect');
  if (!connected) {
    state.cachedDeviceInfo = null;
    state.flashModeDeviceInfo = null;
    state.currentOperationMode = 'install';
    setSupportDisabled(false);
  }
}

export function setAccountState(loggedIn) {
  state.isLoggedIn = loggedIn;
  els.email.disabled = loggedIn;
  els.accountPass.disabled = loggedIn;
  els.skipBtn.disabled = loggedIn;
  setKeyText(els.fetchPlans, loggedIn ? 'btn_next' : 'btn_login');
  applyPlanPanelRule();
}

export function showDoneButton() {
  els.doneBtn.style.display = 'inline-block';
}

export function hideDoneButton() {
  els.doneBtn.style.display = 'none';
}
