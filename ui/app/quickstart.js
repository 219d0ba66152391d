// The quickstart record: read at start, it fills the wizard's fields and plan.

import { invoke } from './core.js';
import { renderQuickstartPlan } from './plans.js';
import { els, state } from './state.js';

export async function loadQuickstartConfig() {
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

export function isQuickstartReady() {
  const c = state.quickstartConfig;
  return !!c && c.plan_id !== null && c.plan_id !== undefined && !!c.vexa_email && !!c.vexa_password;
}
