// Status line, busy state and the plan list's reset.

// The status line and the terminal show the same text; a blank text hides the line.
function setStatus(text) {
  const value = Array.isArray(text) ? text.join('\n') : text == null ? '' : String(text);
  els.statusInline.textContent = value;
  els.terminal.textContent = value;
  els.statusInline.classList.toggle('hidden', value.trim() === '');
}

function clearStatus() {
  setStatus('');
}

function setBusy(busy) {
  for (const button of [els.fetchPlans, els.preseedUci, els.connectBtn, els.doneBtn, els.skipBtn,
                        els.flashBackBtn, els.flashStartBtn]) {
    button.disabled = busy;
  }
  els.backBtn.disabled = busy && currentStep === 1;
}

function renderEmptyPlans() {
  const row = document.createElement('div');
  row.className = 'plan-empty';
  row.dataset.i18n = 'empty_plans';
  row.textContent = t('empty_plans');
  els.planList.replaceChildren(row);
}

function resetPlans() {
  cachedPlans = null;
  selectedServiceId = null;
  cachedPreseed = null;
  renderEmptyPlans();
}
