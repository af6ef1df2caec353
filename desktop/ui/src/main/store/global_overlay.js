// The one dialog that is open: { type, data }, and the record that was open
// before the last setOverlay, so a dialog opened from another can go back.
export default {
  namespaced: true,
  state: () => ({ global_overlay: { type: null, data: null, previous: null } }),
  mutations: {
    SET_OVERLAY(state, record) {
      state.global_overlay.type = record?.type ?? null
      state.global_overlay.data = record?.data ?? null
    },
    SET_PREVIOUS(state, previous) {
      state.global_overlay.previous = previous
    },
    UPDATE_DATA(state, data) {
      state.global_overlay.data = data
    },
  },
  actions: {
    setOverlay({ commit, state }, record) {
      const { type, data } = state.global_overlay
      commit('SET_PREVIOUS', { type, data })
      commit('SET_OVERLAY', record)
      document.body.classList.add('no-scroll')
    },
    updateOverlayData({ commit }, data) {
      commit('UPDATE_DATA', data)
    },
    closeOverlay({ commit }) {
      commit('SET_OVERLAY', { type: null, data: null })
      commit('SET_PREVIOUS', null)
      document.body.classList.remove('no-scroll')
    },
  },
}
