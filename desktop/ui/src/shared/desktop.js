// The desktop command bridge shared by both pages.
//
// Inside the desktop program each page finds, before its own scripts run,
// `window.__ZENTROVA_DESKTOP__` (the program's side of a Qt WebChannel, see
// desktop/README.md) with
//   invoke(command, args) -> Promise   resolves with the JSON result, rejects
//                                      with the error text
//   listen(event, callback) -> Promise<unlisten>
// Every command is checked by the program against the calling window's
// grants; commands that run as a task answer when the task ends.
//
// In a plain browser there is no such object: every lookup fails and
// isDesktopAvailable() resolves false; callers catch and go on.

const BRIDGE_NAME = '__ZENTROVA_DESKTOP__'
// The program installs the bridge as the page starts; a lookup made in the
// first moments waits for it this long.
const BRIDGE_WAIT_MS = 2000
const BRIDGE_POLL_MS = 20

let found = null // the invoke function, once found: kept for the page's life
let pending = null // the lookup in progress, shared by concurrent callers

function notAvailable(reason) {
  return new Error(`desktop interface is not available${reason ? `: ${reason}` : ''}`)
}

function currentBridge() {
  const bridge = window[BRIDGE_NAME]
  return bridge && typeof bridge.invoke === 'function' ? bridge : null
}

async function lookup() {
  // Only a page the program loaded can ever get the bridge.
  if (!currentBridge() && !(window.qt && window.qt.webChannelTransport)) {
    throw notAvailable('not inside the desktop program')
  }
  const deadline = Date.now() + BRIDGE_WAIT_MS
  let bridge = currentBridge()
  while (!bridge && Date.now() < deadline) {
    await new Promise((resolve) => setTimeout(resolve, BRIDGE_POLL_MS))
    bridge = currentBridge()
  }
  if (!bridge) throw notAvailable(`no ${BRIDGE_NAME} object`)
  return (command, args = {}) => bridge.invoke(command, args ?? {})
}

// Resolves to the desktop program's command-invoke function
// `invoke(command, args) -> Promise`. The first call starts one lookup that
// every concurrent call shares; a failed lookup is tried again next time.
export function loadDesktopInvoke() {
  if (found) return Promise.resolve(found)
  if (!pending) {
    pending = lookup().then(
      (invoke) => {
        found = invoke
        pending = null
        return invoke
      },
      (err) => {
        pending = null
        throw err
      },
    )
  }
  return pending
}

// Runs one command of the program: `invokeDesktop(command, args)` resolves
// with its result and rejects with its error text, or with the lookup's
// error outside the program.
export function invokeDesktop(command, args) {
  return loadDesktopInvoke().then((invoke) => invoke(command, args))
}

export async function isDesktopAvailable() {
  try {
    await loadDesktopInvoke()
    return true
  } catch {
    return false
  }
}

// Forgets a found bridge; for tests that install a fake channel.
export function forgetDesktopInvoke() {
  found = null
  pending = null
}
