/**
 * How old a memory is, in whole days since it was last updated, and the texts
 * built on that: the short age shown beside a memory, and the note the model
 * gets with a memory that has not been updated for more than 60 days.
 */

export const DAY_MS = 86_400_000;
const STALE_AFTER_DAYS = 60;

/** Whole days since the timestamp (milliseconds), never negative. */
export function memoryAgeDays(timestamp: number): number {
  return Math.max(0, Math.floor((Date.now() - timestamp) / DAY_MS));
}

/** "今天", "昨天", "{n} 天前", "{n} 个月前" or "{n} 年前". */
export function formatMemoryAge(timestamp: number): string {
  const days = memoryAgeDays(timestamp);
  if (days === 0) return "今天";
  if (days === 1) return "昨天";
  if (days < 30) return `${days} 天前`;
  const months = Math.floor(days / 30);
  if (months < 12) return `${months} 个月前`;
  return `${Math.floor(days / 365)} 年前`;
}

export function isMemoryStale(timestamp: number): boolean {
  return memoryAgeDays(timestamp) > STALE_AFTER_DAYS;
}

/** The note handed to the model with a stale memory; empty for a fresh one. */
export function memoryStalenessNote(timestamp: number): string {
  if (!isMemoryStale(timestamp)) return "";
  return (
    `这条记忆已 ${memoryAgeDays(timestamp)} 天未更新，可能已过时。` +
    "如果涉及对当前现状的判断（如用户角色、项目状态），请向用户确认；引用前请验证仍然适用。"
  );
}
