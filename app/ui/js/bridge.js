// The only door to the core. The host places its API object into every page load before any
// of our scripts run; nothing else in the page touches it.
const host = window.__ULVO__;

const FALLBACK = 'Something went wrong';

// Resolves with the command's JSON answer; rejects with the core's error record, or with the
// host's text when the arguments do not fit the command.
export function invoke(cmd, args = {}) {
  return host.invoke(cmd, args);
}

// The handler gets the event's payload alone; the promise gives the stop function.
export function listen(event, handler) {
  return host.listen(event, (e) => handler(e.payload));
}

// The one host operation the page calls itself (a double press on a drag strip). The window
// buttons use commands instead.
export function toggleMaximize() {
  return host.window.toggleMaximize();
}

// The text to show for any rejection.
export function errText(e) {
  if (e === null || e === undefined) return FALLBACK;
  if (typeof e === 'string') return e;
  let text = typeof e.message === 'string' && e.message !== '' ? e.message : FALLBACK;
  if (e.retry_after !== undefined && e.retry_after !== null && e.retry_after !== 0) {
    text += ` Try again in ${e.retry_after} s.`;
  }
  return text;
}
