// The wizard's state: all of it lives here, in the page, for as long as the
// window is open. Nothing is written to storage; passwords stay in memory and
// leave the page only as command arguments.
//
// Owns: SSH_USERNAME, CONNECT_TIMEOUT_MS, state (the wizard's state, one
// member per value) and els (the page's elements, looked up by main at start).
// Uses nothing of the scripts before it.
'use strict';

const SSH_USERNAME = 'root';
const CONNECT_TIMEOUT_MS = 30000;

const state = {
  currentStep: 1,
  isConnected: false,
  isLoggedIn: false,
  connectAttemptId: 0,
  cachedDeviceInfo: null,
  flashModeDeviceInfo: null,
  currentOperationMode: 'install',
  selectedServiceId: null,
  cachedPlans: null,
  cachedEmail: '',
  cachedPassword: '',
  cachedPreseed: null,
  quickstartConfig: null,
  quickstartAutoStart: false,
  deployActive: false,
  lastDeployOk: false,
  lastDeployHost: '',
  lastDeployIsGlinet: false,
  sawDeployLog: false,
  deployProgress: 0,
  // A run of this page's own (started here, or followed after a reload) is under
  // way: progress lines are taken only then.
  runActive: false,
  // The page is asking the program which run it has going, to follow it: the
  // progress lines that arrive meanwhile are kept, with their event numbers,
  // until the answer says which of them it already counted.
  linesBeforeFollow: null,
  // The program behind the page has ended: nothing can be asked of it any more.
  programEnded: false,
};

const els = {};
