// The plan list: a radio group, one radio per plan, so that a plan can be
// chosen from the keyboard (arrows, Space) and the choice is exposed to screen
// readers. Plan names and dates come from the account service: they are
// inserted as text only.
//
// Owns: setPlanChoiceEnabled, renderPlans, renderQuickstartPlan, redrawPlans.
// Uses: state, els (state); t, isolateText (i18n-helpers); renderEmptyPlans (ui).
'use strict';

let planRowCount = 0;

function planRow(serviceId, title, line, selected) {
  const id = 'plan-' + ++planRowCount;
  const row = document.createElement('label');
  row.className = 'plan-item' + (selected ? ' selected' : '');
  row.dataset.serviceId = String(serviceId);
  const radio = document.createElement('input');
  radio.type = 'radio';
  radio.name = 'plan';
  radio.className = 'plan-radio';
  radio.value = String(serviceId);
  radio.checked = selected;
  radio.disabled = !state.isLoggedIn;
  radio.setAttribute('aria-labelledby', id + '-title');
  radio.setAttribute('aria-describedby', id + '-line');
  const check = document.createElement('span');
  check.className = 'plan-check';
  check.setAttribute('aria-hidden', 'true');
  const body = document.createElement('span');
  body.className = 'plan-body';
  const titleEl = document.createElement('span');
  titleEl.className = 'plan-title';
  titleEl.id = id + '-title';
  titleEl.textContent = title;
  const lineEl = document.createElement('span');
  lineEl.className = 'plan-line';
  lineEl.id = id + '-line';
  lineEl.textContent = line;
  body.append(titleEl, lineEl);
  row.append(radio, check, body);
  // A click, Space or an arrow key all end in the radio: choosing the chosen
  // plan again still drops the prepared settings, as a click always did.
  radio.addEventListener('click', () => selectPlanRow(row));
  radio.addEventListener('change', () => selectPlanRow(row));
  return row;
}

function selectPlanRow(row) {
  for (const other of els.planList.querySelectorAll('.plan-item')) other.classList.toggle('selected', other === row);
  row.querySelector('.plan-radio').checked = true;
  state.selectedServiceId = Number(row.dataset.serviceId);
  state.cachedPreseed = null;
}

// The radios follow the plan panel's rule: no account, no choice.
function setPlanChoiceEnabled(enabled) {
  for (const radio of els.planList.querySelectorAll('.plan-radio')) radio.disabled = !enabled;
}

function renderPlans(plans) {
  state.cachedPlans = Array.isArray(plans) ? plans : [];
  if (state.cachedPlans.length === 0) {
    state.selectedServiceId = null;
    state.cachedPreseed = null;
    renderEmptyPlans();
    return;
  }
  const rows = state.cachedPlans.map((plan) => {
    const id = plan.port !== null && plan.port !== undefined ? plan.port : plan.service_id;
    const due = plan.next_due_date !== null && plan.next_due_date !== undefined ? plan.next_due_date : '--';
    return planRow(plan.service_id, t('plan_title', { name: plan.name, id }),
                   t('plan_next_due') + ': ' + isolateText(due),
                   state.selectedServiceId !== null && Number(plan.service_id) === state.selectedServiceId);
  });
  els.planList.replaceChildren(...rows);
}

function renderQuickstartPlan(planId) {
  const id = Number(planId);
  if (!Number.isFinite(id)) return;
  const row = planRow(id, t('quickstart_plan_title'), t('quickstart_plan_id', { id }), true);
  els.planList.replaceChildren(row);
  state.selectedServiceId = id;
  state.cachedPreseed = null;
}

// After a language switch.
function redrawPlans() {
  if (state.cachedPlans !== null) {
    renderPlans(state.cachedPlans);
  } else if (state.quickstartConfig && state.quickstartConfig.plan_id !== null &&
             state.quickstartConfig.plan_id !== undefined) {
    renderQuickstartPlan(state.quickstartConfig.plan_id);
  } else if (state.selectedServiceId === null) {
    renderEmptyPlans();
  }
}
