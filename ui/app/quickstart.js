// Panel switching and what each panel shows for the wizard's state; the
// quickstart record, read at start, which fills the wizard's fields and plan;
// the terminal and the progress bar; and the waits of the flows.
//
// Owns: setStep, applyPlanPanelRule, updateCompletionContent,
// setConnectState, setAccountState, showDoneButton, hideDoneButton,
// loadQuickstartConfig, isQuickstartReady, clearTerminal, appendTerminalLine,
// setProgress, showRunActivity, nextFrame, sleep. Uses: state, els (state); t,
// setKeyText (i18n-helpers); setStatus, clearStatus, focusFirstControl (ui);
// invoke (core); setPlanChoiceEnabled, renderQuickstartPlan (plans). Calls,
// once the page runs: setSupportDisabled (support).
'use strict';

function pageTitleKey(step) {
  if (step === 7) return 'menu_about';
  if (state.currentOperationMode === 'upgrade' && step >= 4 && step <= 6) return 'page_upgrade';
  if (step === 6 || (state.currentOperationMode === 'flash' && (step === 4 || step === 5))) return 'page_flash';
  return 'page_install';
}

function setStep(step) {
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

function applyPlanPanelRule() {
  els.planPanel.classList.toggle('disabled', !state.isLoggedIn);
  if (!state.isLoggedIn) els.preseedUci.disabled = true;
  setPlanChoiceEnabled(state.isLoggedIn && !state.programEnded);
}

function updateCompletionContent() {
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

function setConnectState(connected) {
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

function setAccountState(loggedIn) {
  state.isLoggedIn = loggedIn;
  els.email.disabled = loggedIn;
  els.accountPass.disabled = loggedIn;
  els.skipBtn.disabled = loggedIn;
  setKeyText(els.fetchPlans, loggedIn ? 'btn_next' : 'btn_login');
  applyPlanPanelRule();
}

function showDoneButton() {
  els.doneBtn.style.display = 'inline-block';
}

function hideDoneButton() {
  els.doneBtn.style.display = 'none';
}

async function loadQuickstartConfig() {
  try {
    const config = await invoke('read_quickstart_config', {});
    if (config && typeof config === 'object') {
      state.quickstartConfig = config;
      applyQuickstartConfig(config);
    }
  } catch (err) {
    console.warn('quickstart read failed', err);
  }
}

function applyQuickstartConfig(config) {
  if (config.host) els.host.value = String(config.host);
  if (config.ssh_password) els.sshPass.value = String(config.ssh_password);
  if (config.vexa_email) els.email.value = String(config.vexa_email);
  if (config.vexa_password) els.accountPass.value = String(config.vexa_password);
  if (config.plan_id !== null && config.plan_id !== undefined) renderQuickstartPlan(config.plan_id);
  state.quickstartAutoStart = config.auto_start === true;
}

function isQuickstartReady() {
  const c = state.quickstartConfig;
  return !!c && c.plan_id !== null && c.plan_id !== undefined && !!c.vexa_email && !!c.vexa_password;
}

function clearTerminal() {
  els.terminal.textContent = '';
  els.terminal.scrollTop = 0;
}

// Each line is added as a node of its own: the terminal is a live log, and a
// screen reader then reads the new line, not the whole text again.
function appendTerminalLine(line) {
  const text = String(line);
  els.terminal.append(els.terminal.textContent === '' ? text : '\n' + text);
  els.terminal.scrollTop = els.terminal.scrollHeight;
}

function setProgress(percent) {
  const value = Math.max(0, Math.min(100, Number(percent) || 0));
  els.progressBar.style.width = value + '%';
  els.progress.setAttribute('aria-valuenow', String(Math.round(value)));
}

// The progress track's sign of life while a run goes on (styles.css).
function showRunActivity(running) {
  els.progress.classList.toggle('running', running);
}

// Lets the window draw the new panel and lines before a long call. A hidden
// window draws no frames, so a short timer stands in.
function nextFrame() {
  return new Promise((resolve) => {
    let done = false;
    const finish = () => {
      if (!done) {
        done = true;
        resolve();
      }
    };
    requestAnimationFrame(finish);
    setTimeout(finish, 100);
  });
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}
