// The fake core every page starts from: it answers what each start-up asks, signed out unless
// told otherwise. Shared by the page tests and the page benchmark.
import { FakeCore } from './fake-core.mjs';
import { rec, friendsResp } from './records.mjs';

export const PIXEL = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==';

// A fake core that answers what every start-up asks, signed out unless told otherwise.
export function baseCore({ signedIn = false } = {}) {
  const core = new FakeCore();
  core.answer('session_state', signedIn ? { signed_in: true } : { signed_in: false, first: { step: 'signin' } });
  for (const c of ['win_minimize', 'win_toggle_maximize', 'win_close', 'quit_app']) core.answer(c, null);
  core.answer('app_version', '0.1.0');
  core.answer('me', rec.me());
  core.answer('games_list', []);
  core.answer('friends_list', friendsResp());
  core.answer('downloads_state', []);
  core.answer('downloads_history', []);
  core.answer('updates_list', []);
  core.answer('settings_get', rec.settings());
  core.answer('guard_pending', []);
  core.answer('avatar', PIXEL);
  // What the friends, reports and settings pages ask for as they are drawn.
  core.answer('friend_code', 'ABCD-EFGH');
  core.answer('reports_list', { reports: [] });
  core.answer('devices_list', []);
  core.answer('totp_current', { configured: false, code: '', remaining: 0 });
  return core;
}
