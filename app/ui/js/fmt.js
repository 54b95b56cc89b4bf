// Texts for sizes, speeds, remaining times, percentages, dates and ages, in one fixed form
// whatever the system's locale. Times are Unix seconds shown in local time.
const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

export function bytes(n) {
  if (n === null || n === undefined) return '';
  if (n >= 1e9) return `${(n / 1e9).toFixed(n >= 1e10 ? 0 : 1)} GB`;
  if (n >= 1e6) return `${Math.round(n / 1e6)} MB`;
  if (n >= 1e3) return `${Math.round(n / 1e3)} KB`;
  return `${n} B`;
}

export function rate(v) {
  if (v >= 1e6) return `${(v / 1e6).toFixed(1)} MB/s`;
  return `${Math.round((v || 0) / 1e3)} KB/s`;
}

export function eta(sec) {
  if (sec === null || sec === undefined || !Number.isFinite(sec)) return '';
  const s = Math.round(sec);
  if (s < 60) return `${s} s left`;
  if (s < 3600) return `${Math.round(s / 60)} min left`;
  return `${Math.floor(s / 3600)} h ${Math.round((s % 3600) / 60)} min left`;
}

export function pct(p) {
  if (!p || !p.total_bytes) return 0;
  return Math.min(100, Math.floor((p.done_bytes / p.total_bytes) * 100));
}

const two = (n) => String(n).padStart(2, '0');
const clock = (d) => `${two(d.getHours())}:${two(d.getMinutes())}`;

// Local midnights between the two days, so neither the hour nor a clock change throws it off.
function daysBefore(d, now) {
  const a = new Date(d.getFullYear(), d.getMonth(), d.getDate());
  const b = new Date(now.getFullYear(), now.getMonth(), now.getDate());
  return Math.round((b - a) / 86400000);
}

export function when(t) {
  if (!t) return '';
  const d = new Date(t * 1000);
  const days = daysBefore(d, new Date());
  if (days === 0) return `Today ${clock(d)}`;
  if (days === 1) return `Yesterday ${clock(d)}`;
  return `${d.getDate()} ${MONTHS[d.getMonth()]} ${clock(d)}`;
}

export function ago(t) {
  if (!t) return 'a while ago';
  const now = new Date();
  const s = Math.max(0, now.getTime() / 1000 - t);
  if (s < 90) return 'just now';
  if (s < 3600) return `${Math.round(s / 60)} min ago`;
  const d = new Date(t * 1000);
  const days = daysBefore(d, now);
  if (days === 0) return `today ${clock(d)}`;
  if (days === 1) return `yesterday ${clock(d)}`;
  if (days >= 2 && days <= 13) return `${days} days ago`;
  return `${d.getDate()} ${MONTHS[d.getMonth()]}`;
}

export function span(t) {
  const m = Math.max(1, Math.round((Date.now() / 1000 - t) / 60));
  if (m < 60) return `${m} min`;
  return `${Math.floor(m / 60)} h ${m % 60} min`;
}
