// Finding the router at start, and the Connect flow.
//
// Owns: detectGatewayHost, connectAndContinue. Uses: state, els,
// SSH_USERNAME, CONNECT_TIMEOUT_MS (state); t, setKeyText (i18n-helpers);
// setStatus, clearStatus, setBusy (ui); invokeWithTimeout, isTimeout,
// errorText (core); renderQuickstartPlan (plans); setStep, setConnectState,
// setAccountState, isQuickstartReady, nextFrame (quickstart); showSpecialMode
// (flash). Calls, once the page runs: startDeploy (account),
// setSupportDisabled, isModelSupported (support).
'use strict';

async function detectGatewayHost() {
  setStatus(t('status_detect_gateway_init'));
  let answer;
  try {
    answer = await invokeWithTimeout('detect_gateway', {}, CONNECT_TIMEOUT_MS);
  } catch (err) {
    setStatus(isTimeout(err) ? t('status_gateway_timeout') : t('status_error', { error: errorText(err) }));
    return null;
  }
  const host = answer && answer.host ? String(answer.host) : '';
  if (host === '') {
    setStatus(t('status_gateway_not_found'));
    return null;
  }
  const luci = answer.http_luci === true;
  const ssh = answer.ssh_open === true;
  const https = answer.https_webui === true;
  const glinet = answer.glinet_webui === true;
  if (!luci && !ssh) {
    setStatus(t('status_gateway_not_openwrt', { host }));
    return null;
  }
  if (!luci && ssh && https) {
    els.host.value = host;
    setStatus(t(glinet ? 'status_glinet_webui' : 'status_luci_not_detected', { host }));
    return host;
  }
  if (!luci && ssh) {
    setStatus(t('status_gateway_not_openwrt_resp', { host }));
    return null;
  }
  if (luci && !ssh) {
    setStatus(t('status_gateway_no_ssh', { host }));
    return null;
  }
  els.host.value = host;
  clearStatus();
  return host;
}

function showModelStatus(device, supported) {
  if (supported) {
    clearStatus();
  } else {
    setStatus(t('status_unsupported_device', { model: device.model ? String(device.model) : t('unknown_model') }));
  }
}

async function connectAndContinue() {
  if (state.isConnected) {
    setStep(2);
    return;
  }
  const host = els.host.value.trim();
  const credentials = { host, username: SSH_USERNAME, password: els.sshPass.value };
  if (host === '') {
    setStatus(t('status_enter_router_ip'));
    return;
  }
  const attempt = ++state.connectAttemptId;
  // A newer attempt, or the end of the program, leaves this one nothing to do.
  const stale = () => attempt !== state.connectAttemptId || state.programEnded;
  setBusy(true);
  setKeyText(els.connectBtn, 'status_connecting');
  setStatus(t('status_connecting'));
  try {
    let result;
    try {
      result = await invokeWithTimeout('connect', credentials, CONNECT_TIMEOUT_MS);
    } catch (err) {
      if (stale()) return;
      setStatus(isTimeout(err) ? t('status_connect_timeout') : t('status_error', { error: errorText(err) }));
      return;
    }
    if (stale()) return;
    if (!result || result.ok !== true) {
      setStatus(t('status_connect_failed', { message: result && result.message != null ? result.message : '' }));
      return;
    }

    setStatus(t('status_checking_device'));
    let device = null;
    let failure = null;
    try {
      device = await invokeWithTimeout('detect_device', credentials, CONNECT_TIMEOUT_MS);
    } catch (err) {
      failure = errorText(err);
    }
    if (stale()) return;
    if (failure === null && (!device || device.ok !== true)) {
      failure = device && device.message != null ? String(device.message) : '';
    }
    if (failure !== null) {
      // The wizard goes on without a device record; the deploy detects the device itself.
      state.cachedDeviceInfo = null;
      setSupportDisabled(true);
      setStatus(t('status_device_check_failed', { message: failure }));
      setConnectState(true);
      setStep(2);
      return;
    }

    state.cachedDeviceInfo = device;
    if (device.device_mode === 'flash' || device.device_mode === 'upgrade') {
      setConnectState(true);
      showSpecialMode(device);
      return;
    }
    state.flashModeDeviceInfo = null;
    state.currentOperationMode = 'install';
    const supported = isModelSupported(device);
    setSupportDisabled(!supported);
    showModelStatus(device, supported);
    setConnectState(true);

    setStatus(t('status_checking_existing_install'));
    let login = null;
    try {
      login = await invokeWithTimeout('detect_existing_login', credentials, CONNECT_TIMEOUT_MS);
    } catch (err) {
      login = { ok: false };
    }
    if (stale()) return;
    if (login && login.loggedIn === true) {
      setStatus(t('status_existing_login_detected'));
      await nextFrame();
      await startDeploy(null, t('terminal_existing_login_detected'));
      return;
    }
    showModelStatus(device, supported);

    if (isQuickstartReady()) {
      setAccountState(true);
      renderQuickstartPlan(state.quickstartConfig.plan_id);
      if (state.quickstartAutoStart) {
        setStatus(t('status_quickstart_start'));
        await nextFrame();
        await startDeploy({
          email: state.quickstartConfig.vexa_email,
          accountPassword: state.quickstartConfig.vexa_password,
          serviceId: Number(state.quickstartConfig.plan_id),
        });
      } else {
        setStep(3);
      }
      return;
    }
    setStep(2);
  } finally {
    // An attempt that a newer one replaced leaves the page to the newer one.
    if (!stale()) {
      setBusy(false);
      if (!state.isConnected) setKeyText(els.connectBtn, 'btn_connect');
    }
  }
}
