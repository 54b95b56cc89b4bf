// The fake core's records against the native writers' samples (fixture.cpp): same keys in the
// same order, same JSON types; the fake core applies the same check to everything it sends.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { fixture } from './lib/fixture.mjs';
import { rec, friendsResp, check, checkKind } from './lib/records.mjs';

test('the writers give every record the page reads', () => {
  assert.deepEqual(Object.keys(fixture.records).sort(),
    ['AppError', 'DeviceRows', 'DownloadState', 'FriendsResp', 'GameEntry', 'Hist', 'Me', 'PendingItems', 'Settings', 'Update', 'VerifyState']);
  assert.deepEqual(Object.keys(fixture.records.Me[0]),
    ['id', 'username', 'email', 'role', 'discord', 'has_password', 'by_username', 'device_id', 'avatar']);
  assert.deepEqual(Object.keys(fixture.records.DownloadState[0]),
    ['id', 'name', 'version', 'stage', 'done_bytes', 'total_bytes', 'speed', 'eta_s', 'paused']);
});

test("the fake core's records fit the writers", () => {
  const cases = [
    ['Me', rec.me()], ['Me', rec.me({ email: null, by_username: null, device_id: null, avatar: null })],
    ['Settings', rec.settings({ appear_offline: true })],
    ['DownloadState', rec.download({ speed: null, eta_s: null })],
    ['GameEntry', rec.game()], ['GameEntry', rec.game({ installed_version: 2, last_played: 1, art: { cover: 'c', hero: null, logo: 'l' }, notes: ['n'] })],
    ['Hist', rec.hist()], ['Update', rec.update({ notes: ['n'] })],
    ['VerifyState', rec.verify()],
    ['FriendsResp', friendsResp([rec.friend(), rec.friend({ avatar: null, game: null, since: null, last_seen: null })], [rec.friend()])],
    ['PendingItems', [rec.pending(), rec.pending({ created: null, numbers: [] })]],
    ['DeviceRows', [rec.device(), rec.device({ place: '', created: null, last_seen: null, current: false })]],
    ['AppError', { code: 'network', message: 'Could not reach ULVO. Check your connection.' }],
    ['AppError', { code: 'rate_limited', message: 'Slow down.', retry_after: 30 }],
  ];
  for (const [kind, value] of cases) assert.deepEqual(check(kind, value), [], kind);
});

test('a record that drifts from its writer is caught', () => {
  const { eta_s: _, ...noEta } = rec.download();
  const cases = [
    ['DownloadState', noEta, /keys/],
    ['DownloadState', { ...rec.download(), extra: 1 }, /keys/],
    ['DownloadState', rec.download({ done_bytes: '10' }), /done_bytes: string/],
    ['Me', { ...rec.me(), username: undefined }, /username/],
    ['FriendsResp', friendsResp([{ ...rec.friend(), state: 3 }]), /friends\[0\]\.state: number/],
    ['AppError', { message: 'x', code: 'y' }, /keys/],
    ['[DownloadState]', rec.download(), /not a list/],
    ['DeviceRows', [{ ...rec.device(), current: 'yes' }], /\[0\]\.current: string/],
  ];
  for (const [kind, value, why] of cases) {
    const found = checkKind(kind, JSON.parse(JSON.stringify(value)));
    assert.ok(found.some((m) => why.test(m)), `${kind}: ${found.join('; ') || 'nothing found'}`);
  }
  assert.throws(() => rec.download({ etaSeconds: 3 }), /no key etaSeconds/);
});
