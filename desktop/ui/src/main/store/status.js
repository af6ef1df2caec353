// The last status document's parts the pages use, and the job tray's list.
const KEPT = ['webServers', 'preferences', 'databases', 'mailServers', 'cacheServers', 'sites', 'build']
const TEXT_ORDER = ['preferences', 'jobs', 'webServers', 'databases', 'mailServers', 'cacheServers', 'sites', 'build']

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
    webServers: false,
    databases: false,
    mailServers: false,
    cacheServers: false,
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
