// How request failures become text on the page.

function isRecord(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v)
}

// The agent's reply body as a message: its text trimmed, or the `error`,
// else `message`, field of a JSON object; '' when there is none.
export function replyBodyText(err) {
  const data = err && err.response ? err.response.data : undefined
  if (typeof data === 'string') return data.trim()
  if (isRecord(data)) {
    if (typeof data.error === 'string' && data.error) return data.error
    if (typeof data.message === 'string' && data.message) return data.message
  }
  return ''
}

// A failure the agent answers once the change itself is saved: a later step
// (the server's restart, the hosts file, ...) failed, and the reply says
// which ("site created but failed to restart web server: ...").
const SAVED_BUT = ['site created but ', 'site updated but ', 'change saved but ']
export function savedDespiteFailure(err) {
  const text = replyBodyText(err)
  return SAVED_BUT.some((start) => text.startsWith(start))
}

// The `error` key of a JSON object reply, or ''.
export function replyErrorKey(err) {
  const data = err && err.response ? err.response.data : undefined
  return isRecord(data) && typeof data.error === 'string' ? data.error : ''
}

// The heading of the error box: what kind of answer came, in words (an
// HTTP reason phrase such as "Bad Request" tells a user nothing).
export const REFUSED_TEXT = 'The agent did not accept this'
export const FAILED_TEXT = 'The agent could not do this'
export const ERROR_TEXT = 'Something went wrong'
export const AGENT_DOWN_TEXT = 'The agent is not running'
export const AGENT_DOWN_ADVICE = 'Nothing was changed. Start the agent (“Start” in the agent bar), then try again.'

// The two parts ApiErrorMessage shows: a heading and the message.
export function describeError(error) {
  if (typeof error === 'string') return { status: ERROR_TEXT, message: error }
  if (!isRecord(error) && !(error instanceof Error)) return { status: ERROR_TEXT, message: '' }
  const res = error.response
  // No answer at all: the agent is not running (or not reachable).
  if (!res) return { status: AGENT_DOWN_TEXT, message: AGENT_DOWN_ADVICE }
  const status = res.status >= 400 && res.status < 500 ? REFUSED_TEXT : FAILED_TEXT
  return { status, message: replyBodyText(error) || res.statusText || `HTTP ${res.status}` }
}

// A failure text of several lines (a server's start that ended with its
// error output) as one line that names the cause, with the whole text as the
// detail shown on demand: { summary, detail }, detail '' when the text is
// one line. The cause is the first line of the program's own output that
// reports an error ("nginx: [emerg] bind() to 0.0.0.0:8080 failed (98:
// Address already in use)"), else the first line; a report that opens with
// "<program> (pid=N) exited during startup: ..." reads "<program> did not
// start: <cause>".
const SUMMARY_MAX = 240
const CAUSE = /\[(emerg|alert|crit|error)\]|\bAH\d{5}\b|\b(error|fatal|failed|denied|in use|not found|no such|cannot|can't)\b/i
const STARTUP_HEAD = /^(\S+) \(pid=\d+\) exited during startup\b/

export function errorSummary(text) {
  const whole = String(text ?? '').trim()
  const lines = whole
    .split('\n')
    .map((line) => line.trim())
    .filter((line) => line && !/^---.*---$/.test(line))
  if (lines.length <= 1) return { summary: lines[0] || '', detail: '' }
  const head = STARTUP_HEAD.exec(lines[0])
  let cause = lines.slice(1).find((line) => CAUSE.test(line)) || ''
  let summary = lines[0]
  if (cause) {
    // The program's own prefixes say nothing the summary does not.
    if (head) cause = cause.replace(new RegExp(`^${head[1].replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}:\\s*`, 'i'), '')
    cause = cause.replace(/^\[(emerg|alert|crit|error)\]\s*/i, '')
    summary = head ? `${head[1]} did not start: ${cause}` : cause
  }
  if (summary.length > SUMMARY_MAX) summary = `${summary.slice(0, SUMMARY_MAX - 1)}…`
  return { summary, detail: whole }
}
