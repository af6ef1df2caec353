// A message is false (none), a plain text, or a record
// { type: 'error' | 'success' | 'info', text, action?: { label, overlay } }.
export default {
  namespaced: true,
  state: () => ({ message: false }),
  mutations: {
    SET_MESSAGE(state, message) {
      state.message = message
    },
  },
  actions: {
    setMessage({ commit }, message) {
      commit('SET_MESSAGE', message)
    },
  },
}
