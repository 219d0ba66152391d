// The run that deploy, flash and upgrade share: its steps, its live or
// replayed lines and its end; following a run the program already has going
// (a reload, a second page); and opening the router's web page after an
// install.
//
// Owns: runOperation, followRunningOperation, openDeployedUi. Uses: state,
// els, SSH_USERNAME (state); t (i18n-helpers); setStatus, setBusy (ui);
// invoke, errorText, openUrl, currentRun, followRun (core); deployLogLine,
// progressAfterLine, normalizeHostForUrl (logs); setStep, showDoneButton,
// hideDoneButton, clearTerminal, appendTerminalLine, setProgress,
// showRunActivity, nextFrame, sleep (quickstart). Calls, once the page runs:
// runOfCommand (account), exportLogsLine (support).
'use strict';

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
  if (state.sawDeployLog) {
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
// run, or a second page): the page shows its progress from now on and
// finishes it as its own. The bar starts where the run's lines so far have
// taken it; the lines themselves are not shown again. Answers false when
// there is no run to follow.
async function followRunningOperation() {
  state.linesBeforeFollow = [];
  let current;
  try {
    current = await currentRun();
  } catch (err) {
    console.warn('running operation query failed', err);
  }
  const arrived = state.linesBeforeFollow;
  state.linesBeforeFollow = null;
  const run = current && runOfCommand(current.command);
  if (!run) return false;
  const host = typeof current.host === 'string' ? current.host : '';
  if (host !== '') els.host.value = host;
  // The answer holds the run's lines up to its last_event; lines that came in
  // while it was on its way and are newer than that count as well.
  const through = Number(current.last_event) || 0;
  const earlier = (Array.isArray(current.lines) ? current.lines : []).map(deployLogLine)
    .concat(arrived.filter((l) => l.id > through).map((l) => l.line))
    .filter((line) => line !== null);
  const progress = earlier.reduce(progressAfterLine, 5);
  await carryOutRun(run, host, [], run.followLine, () => followRun(current.id), progress);
  return true;
}

async function carryOutRun(run, host, firstLines, secondLine, call, progress = 5) {
  setBusy(true);
  state.runActive = true;
  showRunActivity(true);
  try {
    state.deployActive = true;
    state.lastDeployOk = false;
    state.lastDeployHost = host;
    state.lastDeployIsGlinet = false;
    state.currentOperationMode = run.mode;
    setStep(4);
    hideDoneButton();
    clearTerminal();
    state.sawDeployLog = false;
    state.deployProgress = progress;
    for (const line of firstLines) appendTerminalLine(line);
    await nextFrame();
    appendTerminalLine(secondLine);
    // Lines of a followed run may have moved it on during the wait.
    setProgress(state.deployProgress);

    let answer;
    try {
      answer = await call();
    } catch (err) {
      if (state.programEnded) return;  // its notice ends the terminal; nothing more can be asked
      // Another page's run holds the program: follow that one instead. Its
      // lines are not this page's until the page knows how far it has come.
      if (err === 'operation_in_progress') {
        state.runActive = false;
        if (await followRunningOperation()) return;
      }
      const exportLine = await exportLogsLine();
      await finishLines([run.failureWord, 'Error: ' + errorText(err), exportLine]);
      return;
    }

    state.lastDeployOk = !!(answer && answer.ok === true);
    if (run.onAnswer && answer) run.onAnswer(answer);
    if (!state.lastDeployOk) {
      const exportLine = await exportLogsLine();
      if (state.sawDeployLog) {
        await finishLines([run.failureWord, exportLine]);
      } else {
        await finishLines([run.failureWord, ...formatDeploySteps(answer && answer.steps), exportLine]);
      }
      return;
    }
    if (state.sawDeployLog) {
      appendTerminalLine(run.successWord);
      if (run.secondSuccessLine) appendTerminalLine(run.secondSuccessLine);
      setProgress(100);
    } else {
      await streamTerminalLines([run.successWord, ...formatDeploySteps(answer.steps)]);
    }
    setStep(5);
  } finally {
    state.runActive = false;
    showRunActivity(false);
    setBusy(false);
  }
}

async function openDeployedUi() {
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
