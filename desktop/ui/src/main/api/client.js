import axios from 'axios'

import { AGENT_BASE_URL } from '../shared/agent.js'

export { AGENT_BASE_URL }

// The client every main-window component reaches as `$api`: the agent's
// fixed address, JSON bodies, no token, no credentials and no time-out.
// A reply's parsed body is `data` (JSON, or the text when it is not JSON);
// a failed call rejects with `response` set when the agent answered with a
// status outside 2xx, and without it when no answer came.
export function createApi(baseURL = AGENT_BASE_URL) {
  return axios.create({
    baseURL,
    headers: { 'Content-Type': 'application/json' },
    timeout: 0,
    withCredentials: false,
  })
}
