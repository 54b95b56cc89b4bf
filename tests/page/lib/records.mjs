// The records the fake core sends, built over samples so that every key is present in its
// order, and checked against the shapes the native writers produce (see fixture.cpp).
import { fixture } from './fixture.mjs';

const typeOf = (v) => (v === null ? 'null' : Array.isArray(v) ? 'array' : typeof v);

// A schema learnt from samples: the JSON types seen, the key orders seen for objects, and the
// schema of every member and element.
function learn(schema, v) {
  schema.types.add(typeOf(v));
  if (typeOf(v) === 'object') {
    schema.orders.add(Object.keys(v).join(','));
    for (const [k, x] of Object.entries(v)) learn((schema.props[k] ||= blank()), x);
  } else if (Array.isArray(v)) {
    for (const x of v) learn((schema.items ||= blank()), x);
  }
  return schema;
}
const blank = () => ({ types: new Set(), orders: new Set(), props: {}, items: null });

// Problems of v against the schema, each with its place.
function mismatches(schema, v, at = '$') {
  const t = typeOf(v);
  if (!schema.types.has(t)) return [`${at}: ${t}, the writer gives ${[...schema.types].join(' or ')}`];
  if (t === 'object') {
    const order = Object.keys(v).join(',');
    if (!schema.orders.has(order)) return [`${at}: keys ${order}, the writer gives ${[...schema.orders].join(' | ')}`];
    return Object.entries(v).flatMap(([k, x]) => mismatches(schema.props[k], x, `${at}.${k}`));
  }
  if (t === 'array' && schema.items) return v.flatMap((x, i) => mismatches(schema.items, x, `${at}[${i}]`));
  return [];
}

export const schemas = Object.fromEntries(Object.entries(fixture.records)
  .map(([kind, samples]) => [kind, samples.reduce(learn, blank())]));

export function check(kind, value) {
  const schema = schemas[kind];
  if (!schema) return [`no writer sample for ${kind}`];
  return mismatches(schema, value).map((m) => `${kind} ${m}`);
}

// A builder that starts from a full record and takes only keys the record has.
const builder = (kind, base) => (over = {}) => {
  for (const k of Object.keys(over)) if (!Object.hasOwn(base, k)) throw new Error(`${kind} has no key ${k}`);
  return structuredClone({ ...base, ...over });
};

export const rec = {
  me: builder('Me', fixture.records.Me[0]),
  settings: builder('Settings', fixture.records.Settings[0]),
  download: builder('DownloadState', fixture.records.DownloadState[0]),
  verify: builder('VerifyState', fixture.records.VerifyState[0]),
  friend: builder('Friend', fixture.records.FriendsResp[0].friends[0]),
  pending: builder('PendingItem', fixture.records.PendingItems[0][0]),
  // A game that is not installed, without art or notes: what most tests start from.
  game: builder('GameEntry', {
    ...fixture.records.GameEntry[0], notes: [], art: { cover: null, hero: null, logo: null },
    installed_version: null, needs_repair: false, playing: false, last_played: null,
  }),
  hist: builder('Hist', fixture.records.Hist[0]),
  update: builder('Update', { ...fixture.records.Update[0], notes: [] }),
  device: builder('DeviceRow', fixture.records.DeviceRows[0][0]),
};

export const friendsResp = (friends = [], incoming = [], outgoing = []) => ({ friends, incoming, outgoing });

// What each command answers and each event carries, by record kind ("[Kind]" for a list).
export const answerKinds = {
  me: 'Me', settings_get: 'Settings', settings_set: 'Settings', downloads_state: '[DownloadState]',
  friends_list: 'FriendsResp', guard_pending: 'PendingItems', games_list: '[GameEntry]',
  downloads_history: '[Hist]', updates_list: '[Update]', devices_list: 'DeviceRows',
};
export const eventKinds = {
  download: 'DownloadState', verify: 'VerifyState', friends: 'FriendsResp', guard_pending: 'PendingItems',
  games: '[GameEntry]', history: '[Hist]', updates: '[Update]',
};

export function checkKind(kind, value) {
  const list = /^\[(\w+)\]$/.exec(kind);
  if (!list) return check(kind, value);
  if (!Array.isArray(value)) return [`${kind}: not a list`];
  return value.flatMap((x) => check(list[1], x));
}
