// The page-wide spinner. setSpinner takes false to hide it, true to show
// it, or the words of what it waits for ("Starting the agent…"), shown under
// the ring.
export default {
  namespaced: true,
  state: () => ({ spinnerVisible: false, spinnerText: '' }),
  mutations: {
    SET_SPINNER(state, visible) {
      state.spinnerVisible = !!visible
      state.spinnerText = typeof visible === 'string' ? visible : ''
    },
  },
  actions: {
    setSpinner({ commit }, visible) {
      commit('SET_SPINNER', visible)
    },
  },
}
