import { ENGINES } from '../engines/index.js'

// The last status document's parts the pages use (each engine's list among
// them, in the engines' order), and the job tray's list.
const ENGINE_KEYS = ENGINES.map((engine) => engine.statusKey)
const KEPT = ['preferences', ...ENGINE_KEYS, 'sites', 'build']
const TEXT_ORDER = ['preferences', 'jobs', ...ENGINE_KEYS, 'sites', 'build']

export function statusTextOf(state) {
  const shown = {}
  for (const key of TEXT_ORDER) shown[key] = state[key]
  return JSON.stringify(shown, null, 2)
}

export default {
  namespaced: true,
  state: () => ({
    preferences: false,
    jobs: [],
    ...Object.fromEntries(ENGINE_KEYS.map((key) => [key, false])),
    sites: false,
    statusText: 'Loading...',
    build: null,
  }),
  mutations: {
    // A key replaces the stored value only when the document has it with a
    // value (an empty list counts); absent or null keeps what is stored.
    SET_STATUS(state, doc) {
      if (doc && typeof doc === 'object') {
        for (const key of KEPT) {
          if (doc[key] !== undefined && doc[key] !== null) state[key] = doc[key]
        }
      }
      state.statusText = statusTextOf(state)
    },
    SET_JOBS(state, jobs) {
      state.jobs = jobs
    },
  },
  actions: {
    setStatus({ commit }, doc) {
      commit('SET_STATUS', doc)
    },
    setJobs({ commit }, jobs) {
      commit('SET_JOBS', jobs)
    },
  },
}
