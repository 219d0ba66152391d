// What every control does, and the texts redrawn after a language switch.
//
// Owns: bindControls. Uses: I18N (i18n); state, els (state); t, setKeyText
// (i18n-helpers); clearStatus, focusFirstControl (ui); showProgramEndedNotice
// (logs); redrawPlans (plans); closeLangMenu, toggleLangMenu,
// markCurrentLanguage, openSidebar, closeSidebar, onSidebarKeydown,
// submitOnEnter (wizard); setStep, setConnectState, setAccountState,
// updateCompletionContent (quickstart); renderSpecialModeNotice, startFlash,
// startUpgrade (flash); openDeployedUi (deploy); connectAndContinue
// (gateway); fetchPlans, onPlanNext, onSkip (account); isSupportDisabled,
// onExportLogs (support).
'use strict';

function onDone() {
  if (state.currentOperationMode === 'flash' || state.currentOperationMode === 'upgrade') {
    state.deployActive = false;
    setConnectState(false);
    setAccountState(false);
    clearStatus();
    setStep(1);
    return;
  }
  openDeployedUi();
}

function updateDynamicLabels() {
  setKeyText(els.connectBtn, state.isConnected ? 'btn_next' : 'btn_connect');
  setKeyText(els.fetchPlans, state.isLoggedIn ? 'btn_next' : 'btn_login');
  updateCompletionContent();
  redrawPlans();
  if (state.currentStep === 6 && state.flashModeDeviceInfo) renderSpecialModeNotice();
  if (state.currentStep === 7) setKeyText(els.pageTitle, 'menu_about');
  if (state.programEnded) {
    showProgramEndedNotice();
  } else if (state.cachedEmail) {
    els.statusInline.textContent = t('status_welcome', { email: state.cachedEmail });
  }
  markCurrentLanguage();
}

function bindControls() {
  els.connectBtn.addEventListener('click', () => connectAndContinue());
  els.fetchPlans.addEventListener('click', () => fetchPlans());
  els.preseedUci.addEventListener('click', () => onPlanNext());
  els.skipBtn.addEventListener('click', () => onSkip());
  els.backBtn.addEventListener('click', () => {
    if (state.currentStep > 1) setStep(state.currentStep - 1);
  });
  els.doneBtn.addEventListener('click', () => onDone());
  els.flashBackBtn.addEventListener('click', () => setStep(1));
  els.flashStartBtn.addEventListener('click', () => {
    if (state.currentOperationMode === 'upgrade') startUpgrade(); else startFlash();
  });
  els.openSidebar.addEventListener('click', openSidebar);
  els.closeSidebar.addEventListener('click', closeSidebar);
  els.aboutItem.addEventListener('click', () => {
    closeSidebar();
    clearStatus();
    setStep(7);
    focusFirstControl();
  });
  els.exportLogs.addEventListener('click', () => onExportLogs());
  // A disabled support link is not followed (the shell opens only links the page leaves alone).
  els.contactSupport.addEventListener('click', (e) => {
    if (isSupportDisabled()) e.preventDefault();
  });

  els.langBtn.addEventListener('click', (e) => {
    e.stopPropagation();
    toggleLangMenu();
  });
  els.langMenu.addEventListener('click', (e) => {
    e.stopPropagation();
    const option = e.target.closest('[data-lang]');
    if (!option) return;
    I18N.setLanguage(option.dataset.lang).catch((err) => console.warn('language switch failed', err));
    updateDynamicLabels();
    closeLangMenu(true);
  });
  document.addEventListener('click', () => closeLangMenu(false));
  // Tabbing out of the language menu closes it too.
  els.langMenu.parentElement.addEventListener('focusout', (e) => {
    if (e.relatedTarget && !els.langMenu.parentElement.contains(e.relatedTarget)) closeLangMenu(false);
  });
  document.addEventListener('keydown', onSidebarKeydown);
  window.addEventListener('i18n:changed', () => updateDynamicLabels());

  submitOnEnter(els.panels.find((p) => p.dataset.step === '1'), els.connectBtn);
  submitOnEnter(els.panels.find((p) => p.dataset.step === '2'), els.fetchPlans);
  submitOnEnter(els.planList, els.preseedUci);
}
