// Panel switching, the quickstart prefill, the terminal and progress bar, and
// the run that deploy, flash and upgrade share.

function pageTitleKey(step) {
  if (step === 7) return 'menu_about';
  if (currentOperationMode === 'upgrade' && step >= 4 && step <= 6) return 'page_upgrade';
  if (step === 6 || (currentOperationMode === 'flash' && (step === 4 || step === 5))) return 'page_flash';
  return 'page_install';
}

function setStep(step) {
  const changed = step !== currentStep;
  currentStep = step;
  for (const panel of els.panels) panel.classList.toggle('active', Number(panel.dataset.step) === step);
  els.backBtn.classList.toggle('hidden', !(step === 3 || step === 4));
  els.skipBtn.classList.toggle('hidden', step !== 2);
  setKeyText(els.pageTitle, pageTitleKey(step));

  const welcome = cachedEmail ? t('status_welcome', { email: cachedEmail }) : '';
  if (step === 3) {
    if (welcome !== '') setStatus(welcome);
  } else if (welcome !== '' && els.statusInline.textContent === welcome) {
    clearStatus();
  }
  if (!programEnded && (step >= 4 || els.statusInline.textContent.trim() === '')) {
    els.statusInline.classList.add('hidden');
  }

  applyPlanPanelRule();
  els.aboutItem.classList.toggle('active', step === 7);
  if (step === 5) {
    updateCompletionContent();
    showDoneButton();
  } else if (step !== 4 && step !== 6) {
    hideDoneButton();
  }
  // The control that moved the wizard on is hidden with its panel: the new
  // panel's first control takes the focus, unless the user is in the sidebar.
  if (changed && !els.sidebar.contains(document.activeElement)) focusFirstControl();
}

function applyPlanPanelRule() {
  els.planPanel.classList.toggle('disabled', !isLoggedIn);
  if (!isLoggedIn) els.deployBtn.disabled = true;
  setPlanChoiceEnabled(isLoggedIn && !programEnded);
}

function updateCompletionContent() {
  if (currentOperationMode === 'upgrade') {
    setKeyText(els.successTitle, 'success_upgrade_title');
    setKeyText(els.successMessage, 'success_upgrade_message');
    setKeyText(els.doneBtn, 'btn_done');
  } else if (currentOperationMode === 'flash') {
    setKeyText(els.successTitle, 'success_flash_title');
    setKeyText(els.successMessage, 'success_flash_message');
    setKeyText(els.doneBtn, 'btn_done');
  } else {
    setKeyText(els.successTitle, 'success_title');
    setKeyText(els.successMessage, 'success_install_message');
    setKeyText(els.doneBtn, 'btn_open_webui');
  }
}

function setConnectState(connected) {
  isConnected = connected;
  els.host.disabled = connected;
  els.sshPass.disabled = connected;
  setKeyText(els.connectBtn, connected ? 'btn_next' : 'btn_connect');
  if (!connected) {
    cachedDeviceInfo = null;
    flashModeDeviceInfo = null;
    currentOperationMode = 'install';
    setSupportDisabled(false);
  }
}

function setAccountState(loggedIn) {
  isLoggedIn = loggedIn;
  els.email.disabled = loggedIn;
  els.accountPass.disabled = loggedIn;
  els.skipBtn.disabled = loggedIn;
  setKeyText(els.fetchPlans, loggedIn ? 'btn_next' : 'btn_login');
  applyPlanPanelRule();
}

// Quickstart

async function loadQuickstartConfig() {
  try {
    const config = await invoke('read_quickstart_config', {});
    if (config && typeof config === 'object') {
      quickstartConfig = config;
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
  quickstartAutoStart = config.auto_start === true;
}

function isQuickstartReady() {
  const c = quickstartConfig;
  return !!c && c.plan_id !== null && c.plan_id !== undefined && !!c.vexa_email && !!c.vexa_password;
}

// Terminal and progress

function clearTerminal() {
  els.terminal.textContent = '';
  els.terminal.scrollTop = 0;
}

// Each line is added as a node of its own: the terminal is a live log, and a
// screen reader then reads the new line, not the whole text again.
function appendTerminalLine(line) {
  const text = String(line);
  els.terminal.append(els.terminal.textContent === '' ? text : '\n' + text);
  els.terminal.scrollTop = els.terminal.scrollHeight;
}

function setProgress(percent) {
  const value = Math.max(0, Math.min(100, Number(percent) || 0));
  els.progressBar.style.width = value + '%';
  els.progress.setAttribute('aria-valuenow', String(Math.round(value)));
}

// The progress track's sign of life while a run goes on (styles.css).
function showRunActivity(running) {
  els.progress.classList.toggle('running', running);
}

function showDoneButton() {
  els.doneBtn.style.display = 'inline-block';
}

function hideDoneButton() {
  els.doneBtn.style.display = 'none';
}

// Lets the window draw the new panel and lines before a long call. A hidden
// window draws no frames, so a short timer stands in.
function nextFrame() {
  return new Promise((resolve) => {
    let done = false;
    const finish = () => {
      if (!done) {
        done = true;
        resolve();
      }
    };
    requestAnimationFrame(finish);
    setTimeout(finish, 100);
  });
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Runs

function formatDeploySteps(steps) {
  if (!Array.isArray(steps)) return [];
  return steps.map((step) => (step && step.ok ? '\u2713' : '\u2717') + ' ' + step.name + ': ' + step.message);
}

// Replays a result's lines when no live line came: one line every 260 ms while
// the bar climbs to 100 %.
async function streamTerminalLines(lines) {
  setProgress(0);
  hideDoneButton();
  const n = lines.length;
  for (let i = 0; i < n; i++) {
    appendTerminalLine(lines[i]);
    setProgress(Math.round(((i + 1) / n) * 100));
    await sleep(260);
  }
  showDoneButton();
}

async function finishLines(lines) {
  if (sawDeployLog) {
    for (const line of lines) appendTerminalLine(line);
  } else {
    await streamTerminalLines(lines);
  }
}

// One deploy, flash or upgrade run; `run` names what differs between them.
async function runOperation(run) {
  const host = els.host.value.trim();
  const password = els.sshPass.value;
  if (host === '') {
    setStatus(t('status_enter_host'));
    return;
  }
  await carryOutRun(run, host, run.introLine ? [run.introLine, 'Preparing...'] : ['Preparing...'], run.startLine,
                    async () => {
                      const path = await invoke(run.lookup, {});
                      if (!path) throw new Error(run.notFound);
                      return invoke(run.command, run.args({ host, username: SSH_USERNAME, password }, path));
                    });
}

// A run the program had going when this page was loaded (a reload during a
// run): the page shows its progress from now on and finishes it as its own.
// Answers false when there is none to follow.
async function followRunningOperation() {
  let current;
  try {
    current = await window.vexaShell.core.currentRun();
  } catch (err) {
    console.warn('running operation query failed', err);
    return false;
  }
  const run = current && runOfCommand(current.command);
  if (!run) return false;
  const host = typeof current.host === 'string' ? current.host : '';
  if (host !== '') els.host.value = host;
  await carryOutRun(run, host, [], run.followLine, () => window.vexaShell.core.followRun(current.id));
  return true;
}

async function carryOutRun(run, host, firstLines, secondLine, call) {
  setBusy(true);
  runActive = true;
  showRunActivity(true);
  try {
    deployActive = true;
    lastDeployOk = false;
    lastDeployHost = host;
    lastDeployIsGlinet = false;
    currentOperationMode = run.mode;
    setStep(4);
    hideDoneButton();
    clearTerminal();
    sawDeployLog = false;
    deployProgress = 5;
    for (const line of firstLines) appendTerminalLine(line);
    await nextFrame();
    appendTerminalLine(secondLine);
    setProgress(5);

    let answer;
    try {
      answer = await call();
    } catch (err) {
      if (programEnded) return;  // its notice ends the terminal; nothing more can be asked
      // Another page's run holds the program: follow that one instead.
      if (err === 'operation_in_progress' && await followRunningOperation()) return;
      const exportLine = await exportLogsLine();
      await finishLines([run.failureWord, 'Error: ' + errorText(err), exportLine]);
      return;
    }

    lastDeployOk = !!(answer && answer.ok === true);
    if (run.onAnswer && answer) run.onAnswer(answer);
    if (!lastDeployOk) {
      const exportLine = await exportLogsLine();
      if (sawDeployLog) {
        await finishLines([run.failureWord, exportLine]);
      } else {
        await finishLines([run.failureWord, ...formatDeploySteps(answer && answer.steps), exportLine]);
      }
      return;
    }
    if (sawDeployLog) {
      appendTerminalLine(run.successWord);
      if (run.secondSuccessLine) appendTerminalLine(run.secondSuccessLine);
      setProgress(100);
    } else {
      await streamTerminalLines([run.successWord, ...formatDeploySteps(answer.steps)]);
    }
    setStep(5);
  } finally {
    runActive = false;
    showRunActivity(false);
    setBusy(false);
  }
}
