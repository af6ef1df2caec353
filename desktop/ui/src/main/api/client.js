import axios from 'axios'

import { AGENT_BASE_URL } from '../../shared/agent.js'

export { AGENT_BASE_URL }

// The injection key of the page's client; components reach it through
// useApi() (composables/useApi.js).
export const API_KEY = Symbol('zentrova-api')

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

// Makes `api` the app's client: injected for composables, `$api` in
// templates.
export function installApi(app, api) {
  app.provide(API_KEY, api)
  app.config.globalProperties.$api = api
}
