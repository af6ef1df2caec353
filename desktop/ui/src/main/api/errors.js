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
