// Opening the router's web page after an install.

import { errorText, openUrl } from './core.js';
import { t } from './i18n-helpers.js';
import { normalizeHostForUrl } from './logs.js';
import { state } from './state.js';
import { setStatus } from './ui.js';

export async function openDeployedUi() {
  const host = normalizeHostForUrl(state.lastDeployHost);
  if (host === '') {
    setStatus(t('status_missing_router_host'));
    return;
  }
  const url = 'http://' + host + (state.lastDeployIsGlinet ? ':8080/vexa' : '/vexa');
  try {
    await openUrl(url);
  } catch (err) {
    setStatus(t('status_open_url_failed', { url, error: errorText(err) }));
  }
}
