// The operating-system hint added to a file tool's result when the system
// itself refused the access.

import { getPlatform } from "../platform";

const ACCESS_REFUSED = /operation not permitted|EACCES|EPERM|access is denied/i;

const HINTS: Record<string, string> = {
  macos:
    "macOS 系统未授权岚朵奇访问此位置。请前往「系统设置 → 隐私与安全性 → 文件和文件夹」中授权 Tarnix，然后重启 Tarnix。",
  windows: "系统未授权岚朵奇访问此位置。请以管理员身份运行 Tarnix，或检查文件夹权限设置。",
};

/** Whether a result text says the operating system refused the access. */
export function isAccessRefused(text: string): boolean {
  return ACCESS_REFUSED.test(text);
}

/** The text followed by an empty line and the platform's hint (the text alone where there is none). */
export function appendAccessHint(text: string): string {
  const hint = HINTS[getPlatform()];
  return hint ? `${text}\n\n${hint}` : text;
}
