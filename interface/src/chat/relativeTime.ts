// The short time label under a message (also used by the diagnostics page).

import { formatMessage, getStrings } from "../i18n";

const two = (n: number) => String(n).padStart(2, "0");
const hourMinute = (d: Date) => `${two(d.getHours())}:${two(d.getMinutes())}`;
const sameDay = (a: Date, b: Date) =>
  a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();

/**
 * "Just now" under a minute, "{n} min ago" under an hour, the time of day on
 * the same local day, "Yesterday" and the time on the day before, else the
 * month and day (with the year when it differs) and the time.
 */
export function formatRelativeTime(timestamp: number, now: number = Date.now()): string {
  const t = getStrings().chat;
  const elapsed = now - timestamp;
  if (elapsed < 60_000) return t.timeJustNow;
  if (elapsed < 3_600_000) return formatMessage(t.timeMinutesAgo, { n: Math.floor(elapsed / 60_000) });

  const then = new Date(timestamp);
  const today = new Date(now);
  if (sameDay(then, today)) return hourMinute(then);
  const yesterday = new Date(today.getFullYear(), today.getMonth(), today.getDate() - 1);
  if (sameDay(then, yesterday)) return `${t.dayYesterday} ${hourMinute(then)}`;
  const monthDay = `${two(then.getMonth() + 1)}-${two(then.getDate())}`;
  const date = then.getFullYear() === today.getFullYear() ? monthDay : `${then.getFullYear()}-${monthDay}`;
  return `${date} ${hourMinute(then)}`;
}
