// The plan list. Plan names and dates come from the account service: they are
// inserted as text only.

function planRow(serviceId, title, line, selected) {
  const row = document.createElement('div');
  row.className = 'plan-item' + (selected ? ' selected' : '');
  row.setAttribute('role', 'button');
  row.tabIndex = 0;
  row.dataset.serviceId = String(serviceId);
  const check = document.createElement('span');
  check.className = 'plan-check';
  const body = document.createElement('div');
  body.className = 'plan-body';
  const titleEl = document.createElement('div');
  titleEl.className = 'plan-title';
  titleEl.textContent = title;
  const lineEl = document.createElement('div');
  lineEl.className = 'plan-line';
  lineEl.textContent = line;
  body.append(titleEl, lineEl);
  row.append(check, body);
  return row;
}

function selectPlanRow(row) {
  for (const other of els.planList.querySelectorAll('.plan-item')) other.classList.remove('selected');
  row.classList.add('selected');
  selectedServiceId = Number(row.dataset.serviceId);
  cachedPreseed = null;
}

function renderPlans(plans) {
  cachedPlans = Array.isArray(plans) ? plans : [];
  if (cachedPlans.length === 0) {
    selectedServiceId = null;
    cachedPreseed = null;
    renderEmptyPlans();
    return;
  }
  const rows = cachedPlans.map((plan) => {
    const id = plan.port !== null && plan.port !== undefined ? plan.port : plan.service_id;
    const due = plan.next_due_date !== null && plan.next_due_date !== undefined ? plan.next_due_date : '--';
    const row = planRow(plan.service_id, t('plan_title', { name: plan.name, id }),
                        t('plan_next_due') + ': ' + due,
                        selectedServiceId !== null && Number(plan.service_id) === selectedServiceId);
    row.addEventListener('click', () => selectPlanRow(row));
    return row;
  });
  els.planList.replaceChildren(...rows);
}

function renderQuickstartPlan(planId) {
  const id = Number(planId);
  if (!Number.isFinite(id)) return;
  const row = planRow(id, t('quickstart_plan_title'), t('quickstart_plan_id', { id }), true);
  els.planList.replaceChildren(row);
  selectedServiceId = id;
  cachedPreseed = null;
}

// After a language switch.
function redrawPlans() {
  if (cachedPlans !== null) {
    renderPlans(cachedPlans);
  } else if (quickstartConfig && quickstartConfig.plan_id !== null && quickstartConfig.plan_id !== undefined) {
    renderQuickstartPlan(quickstartConfig.plan_id);
  } else if (selectedServiceId === null) {
    renderEmptyPlans();
  }
}
