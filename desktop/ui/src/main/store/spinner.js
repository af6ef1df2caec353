export default {
  namespaced: true,
  state: () => ({ spinnerVisible: false }),
  mutations: {
    SET_SPINNER(state, visible) {
      state.spinnerVisible = !!visible
    },
  },
  actions: {
    setSpinner({ commit }, visible) {
      commit('SET_SPINNER', visible)
    },
  },
}
