// The one dialog that is open: { type, data }, and the record that was open
// before the last setOverlay, so a dialog opened from another can go back.
// `opened` counts every setOverlay (the same type opened again is a new
// opening); `closing` is set by requestClose while the overlay host fades
// the dialog out, after which the host calls closeOverlay. Opening clears
// `closing`, so a dialog opened during the fade stays open.
export default {
  namespaced: true,
  state: () => ({ global_overlay: { type: null, data: null, previous: null }, opened: 0, closing: false }),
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
    OPENED(state) {
      state.opened += 1
      state.closing = false
    },
    SET_CLOSING(state, closing) {
      state.closing = closing
    },
  },
  actions: {
    setOverlay({ commit, state }, record) {
      const { type, data } = state.global_overlay
      commit('SET_PREVIOUS', { type, data })
      commit('SET_OVERLAY', record)
      commit('OPENED')
      document.body.classList.add('no-scroll')
    },
    updateOverlayData({ commit }, data) {
      commit('UPDATE_DATA', data)
    },
    // The way every caller closes the dialog: the host fades it out.
    requestClose({ commit, state }) {
      if (state.global_overlay.type) commit('SET_CLOSING', true)
    },
    closeOverlay({ commit }) {
      commit('SET_OVERLAY', { type: null, data: null })
      commit('SET_PREVIOUS', null)
      commit('SET_CLOSING', false)
      document.body.classList.remove('no-scroll')
    },
  },
}
