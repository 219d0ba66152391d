// Status line, busy state, focus and the plan list's reset.
//
// Owns: setStatus, clearStatus, setBusy, focusFirstControl, renderEmptyPlans,
// resetPlans. Uses: state, els (state); t (i18n-helpers). Calls, once the page
// runs: applyPlanPanelRule (quickstart).
'use strict';

// The status line and the terminal show the same text; a blank text hides the
// line. Once the program has ended, its notice stays the last word.
function setStatus(text) {
  if (state.programEnded) return;
  const value = Array.isArray(text) ? text.join('\n') : text == null ? '' : String(text);
  els.statusInline.textContent = value;
  els.terminal.textContent = value;
  els.statusInline.classList.toggle('hidden', value.trim() === '');
}

function clearStatus() {
  setStatus('');
}

let focusBeforeBusy = null;

function setBusy(busy) {
  const locked = busy || state.programEnded;
  if (locked && document.activeElement !== document.body) focusBeforeBusy = document.activeElement;
  for (const button of [els.fetchPlans, els.preseedUci, els.connectBtn, els.doneBtn, els.skipBtn,
                        els.flashBackBtn, els.flashStartBtn]) {
    button.disabled = locked;
  }
  els.backBtn.disabled = locked && state.currentStep === 1;
  if (locked) return;
  // The account rule outlives the busy state: Skip stays off once logged in,
  // and Next while no account is known.
  els.skipBtn.disabled = state.isLoggedIn;
  applyPlanPanelRule();
  // A control disabled (or a panel hidden) while busy dropped the focus to the
  // page; give it back.
  const active = document.activeElement;
  if (!active || active === document.body || !isFocusable(active)) {
    if (focusBeforeBusy && isFocusable(focusBeforeBusy)) focusBeforeBusy.focus(); else focusFirstControl();
  }
  focusBeforeBusy = null;
}

function isFocusable(el) {
  return el.isConnected && !el.disabled && el.getClientRects().length > 0 &&
         getComputedStyle(el).visibility !== 'hidden';
}

// The first control of the shown panel that takes the focus: the checked plan
// of the radio group, else its first; the panel itself when it has none.
function firstControl(panel) {
  for (const el of panel.querySelectorAll('input, button, [tabindex]:not([tabindex="-1"])')) {
    if (!isFocusable(el)) continue;
    if (el.type === 'radio') {
      const checked = panel.querySelector(`input[type="radio"][name="${el.name}"]:checked`);
      return checked && isFocusable(checked) ? checked : el;
    }
    return el;
  }
  return panel;
}

function focusFirstControl() {
  const panel = els.panels.find((p) => p.classList.contains('active'));
  if (panel) firstControl(panel).focus();
}

function renderEmptyPlans() {
  const row = document.createElement('div');
  row.className = 'plan-empty';
  row.dataset.i18n = 'empty_plans';
  row.textContent = t('empty_plans');
  els.planList.replaceChildren(row);
}

function resetPlans() {
  state.cachedPlans = null;
  state.selectedServiceId = null;
  state.cachedPreseed = null;
  renderEmptyPlans();
}
