// The wizard's state: all of it lives here, in the page, for as long as the
// window is open. Nothing is written to storage; passwords stay in memory and
// leave the page only as command arguments.
const SSH_USERNAME = 'root';
const CONNECT_TIMEOUT_MS = 30000;

let currentStep = 1;
let isConnected = false;
let isLoggedIn = false;
let connectAttemptId = 0;
let cachedDeviceInfo = null;
let flashModeDeviceInfo = null;
let currentOperationMode = 'install';
let selectedServiceId = null;
let cachedPlans = null;
let cachedEmail = '';
let cachedPassword = '';
let cachedPreseed = null;
let quickstartConfig = null;
let quickstartAutoStart = false;
let deployActive = false;
let lastDeployOk = false;
let lastDeployHost = '';
let lastDeployIsGlinet = false;
let sawDeployLog = false;
let deployProgress = 0;
// A run of this page's own (started here, or followed after a reload) is under
// way: progress lines are taken only then.
let runActive = false;
// The program behind the page has ended: nothing can be asked of it any more.
let programEnded = false;

// The page's elements, looked up once at start (main.js).
const els = {};
