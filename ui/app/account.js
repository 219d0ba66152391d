// Account login, the plan settings and the deploy run.
//
// Owns: fetchPlans, preparePreseedForSelectedPlan, onPlanNext, onSkip,
// startDeploy, runOfCommand. Uses: state, els (state); t (i18n-helpers);
// setStatus, clearStatus, setBusy, resetPlans (ui); invoke, errorText (core);
// renderPlans (plans); setStep, setAccountState (quickstart); flashRun,
// upgradeRun (flash); runOperation (deploy).
'use strict';

async function fetchPlans() {
  if (state.isLoggedIn) {
    setStep(3);
    return;
  }
  const email = els.email.value.trim();
  const password = els.accountPass.value;
  if (email === '' || password === '') {
    setStatus(t('status_enter_vexa_credentials'));
    return;
  }
  setBusy(true);
  setStatus(t('status_logging_in'));
  try {
    const answer = await invoke('fetch_plans', { email, password });
    if (!answer || answer.ok !== true) {
      setStatus(t('status_login_failed', { message: answer && answer.message != null ? answer.message : '' }));
      resetPlans();
      return;
    }
    state.cachedEmail = email;
    state.cachedPassword = password;
    renderPlans(answer.plans);
    setStatus(t('status_welcome', { email }));
    setAccountState(true);
    setStep(3);
  } catch (err) {
    setStatus(t('status_error', { error: errorText(err) }));
  } finally {
    setBusy(false);
  }
}

// The plan settings of the chosen plan, prepared once per e-mail, password and plan.
async function preparePreseedForSelectedPlan(email, password) {
  if (state.cachedPreseed && state.cachedPreseed.email === email && state.cachedPreseed.accountPassword === password &&
      Number(state.cachedPreseed.serviceId) === state.selectedServiceId) {
    return state.cachedPreseed;
  }
  const preseed = await invoke('prepare_preseed_uci_from_account', {
    email,
    accountPassword: password,
    serviceId: state.selectedServiceId,
  });
  state.cachedPreseed = preseed;
  return preseed;
}

async function onPlanNext() {
  const email = state.cachedEmail || els.email.value.trim();
  const password = state.cachedPassword || els.accountPass.value;
  if (!state.selectedServiceId) {
    setStatus(t('status_select_plan'));
    return;
  }
  if (!email || !password) {
    setStatus(t('status_enter_vexa_credentials'));
    return;
  }
  setBusy(true);
  setStatus(t('status_preparing_uci_settings'));
  let preseed;
  try {
    preseed = await preparePreseedForSelectedPlan(email, password);
  } catch (err) {
    state.cachedPreseed = null;
    setStatus(t('status_error', { error: errorText(err) }));
    setBusy(false);
    return;
  }
  clearStatus();
  setBusy(false);
  await startDeploy(preseed);
}

function onSkip() {
  if (state.currentStep !== 2) return;
  setStatus(t('status_skipped_login'));
  return startDeploy(null);
}

function deployRun(preseed, introLine) {
  return {
    mode: 'install',
    introLine,
    startLine: 'Starting deployment...',
    followLine: 'Following the deployment already under way...',
    lookup: 'get_bundled_ipk_path',
    notFound: 'bundled_ipk_not_found',
    command: 'deploy',
    args: (credentials, path) => Object.assign({}, credentials, {
      localIpkPath: path,
      deviceInfo: state.cachedDeviceInfo,
      preseed: preseed || null,
    }),
    onAnswer: (answer) => { state.lastDeployIsGlinet = answer.device_is_glinet === true; },
    failureWord: 'Deploy failed.',
    successWord: 'Deploy completed.',
  };
}

function startDeploy(preseed, introLine) {
  return runOperation(deployRun(preseed, introLine));
}

// The run a command of the program stands for, to follow it: the one that
// calls that command. Which commands are runs that exclude each other is the
// program's to say (its command table); the page only knows how to show each.
function runOfCommand(command) {
  return [deployRun(null), flashRun(), upgradeRun()].find((run) => run.command === command) || null;
}
