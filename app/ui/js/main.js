// Placeholder page: asks the core for its version and shows the last event it heard.
const host = window.__ULVO__;

host.listen('notice', (e) => {
  document.getElementById('last-event').textContent = e.payload && e.payload.text ? e.payload.text : '';
});

host.invoke('app_version', {}).then(
  (v) => { document.getElementById('version').textContent = `Version ${v}`; },
  (e) => { document.getElementById('version').textContent = typeof e === 'string' ? e : (e && e.message) || 'Something went wrong'; },
);
