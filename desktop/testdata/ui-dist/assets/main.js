// Placeholder page: turns red once the desktop bridge answers agent_test.
const desktop = window.__ZENTROVA_DESKTOP__;
const state = document.getElementById('state');
if (desktop) {
  desktop.invoke('agent_test').then((greeting) => {
    state.textContent = greeting;
    document.body.classList.add('desktop-ready');
  }, (error) => { state.textContent = 'refused: ' + error; });
} else {
  state.textContent = 'no desktop bridge';
}
