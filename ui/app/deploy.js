// Opening the router's web page after an install.

async function openDeployedUi() {
  const host = normalizeHostForUrl(lastDeployHost);
  if (host === '') {
    setStatus(t('status_missing_router_host'));
    return;
  }
  const url = 'http://' + host + (lastDeployIsGlinet ? ':8080/vexa' : '/vexa');
  try {
    await openUrl(url);
  } catch (err) {
    setStatus(t('status_open_url_failed', { url, error: errorText(err) }));
  }
}
