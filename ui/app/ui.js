// Status line, busy state, focus and the plan list's reset.

import { t } from './i18n-helpers.js';
import { applyPlanPanelRule } from './panels.js';
import { els, state } from './state.js';

// The status line and the terminal show the same text; a blank text hides the
// line. Once the program has ended, its notice stays the last word.
export function setStatus(text) {
  if (state.programEnded) return;
  const value = Array.isArray(text) ? text.join('\n') : text == null ? '' : String(text);
  els.statusInline.textContent = value;
  els.terminal.textContent = value;
  els.statusInline.classList.toggle('hidden', value.trim() === '');
}

export function clearStatus() {
  setStatus('');
}

let focusBeforeBusy = null;

export function setBusy(busy) {
  const locked = busy || state.programEnded;
  if (locked && document.activeElement !== document.body) focusBeforeBusy = document.activeElement;
  for (const button of [els.fetchPlans, els.deployBtn, els.connectBtn, els.doneBtn, els.skipBtn,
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

export function focusFirstControl() {
  const panel = els.panels.find((p) => p.classList.contains('active'));
  if (panel) firstControl(panel).focus();
}

export function renderEmptyPlans() {
  const row = document.createElement('div');
  row.className = 'plan-empty';
  row.dataset.i18n = 'empty_plans';
  row.textContent = t('empty_plans');
  els.planList.replaceChildren(row);
}

export function resetPlans() {
  state.cachedPlans = null;
  state.selectedServiceId = null;
  state.cachedPreseed = null;
  renderEmptyPlans();
}
