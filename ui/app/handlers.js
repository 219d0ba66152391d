// What every control does, and the texts redrawn after a language switch.

function openSidebar() {
  els.sidebar.classList.add('open');
}

function closeSidebar() {
  els.sidebar.classList.remove('open');
}

function onDone() {
  if (currentOperationMode === 'flash' || currentOperationMode === 'upgrade') {
    deployActive = false;
    setConnectState(false);
    setAccountState(false);
    clearStatus();
    setStep(1);
    return;
  }
  openDeployedUi();
}

function updateDynamicLabels() {
  setKeyText(els.connectBtn, isConnected ? 'btn_next' : 'btn_connect');
  setKeyText(els.fetchPlans, isLoggedIn ? 'btn_next' : 'btn_login');
  updateCompletionContent();
  redrawPlans();
  if (currentStep === 6 && flashModeDeviceInfo) renderSpecialModeNotice();
  if (currentStep === 7) setKeyText(els.pageTitle, 'menu_about');
  if (cachedEmail) els.statusInline.textContent = t('status_welcome', { email: cachedEmail });
}

function bindControls() {
  els.connectBtn.addEventListener('click', () => connectAndContinue());
  els.fetchPlans.addEventListener('click', () => fetchPlans());
  els.preseedUci.addEventListener('click', () => onPlanNext());
  els.skipBtn.addEventListener('click', () => onSkip());
  els.backBtn.addEventListener('click', () => {
    if (currentStep > 1) setStep(currentStep - 1);
  });
  els.doneBtn.addEventListener('click', () => onDone());
  els.flashBackBtn.addEventListener('click', () => setStep(1));
  els.flashStartBtn.addEventListener('click', () => {
    if (currentOperationMode === 'upgrade') startUpgrade(); else startFlash();
  });
  els.openSidebar.addEventListener('click', openSidebar);
  els.closeSidebar.addEventListener('click', closeSidebar);
  els.aboutItem.addEventListener('click', () => {
    clearStatus();
    setStep(7);
    closeSidebar();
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
    window.I18N.setLanguage(option.dataset.lang).catch((err) => console.warn('language switch failed', err));
    updateDynamicLabels();
    closeLangMenu();
  });
  document.addEventListener('click', () => closeLangMenu());
  window.addEventListener('i18n:changed', () => updateDynamicLabels());
}
