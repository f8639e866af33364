import { useEffect, useState } from "react";
import { TriangleAlert } from "lucide-react";
import { Button } from "../../components/ui/Button";
import { Dialog } from "../../components/ui/Dialog";
import { useI18n, type StringTable } from "../../i18n";
import { setMemoryPrivate } from "../../memory";
import { createLogger } from "../../platform/logger";
import { useSettingsStore } from "../../settings/settingsStore";
import { useWorkspaceStore } from "../../workspace/workspaceStore";
import { auditMemories, scanMemoryFolders, type AuditFinding, type SensitivePatternId } from "./memoryPrivacy";

const log = createLogger("memoryAudit");

const PATTERN_LABELS: Record<SensitivePatternId, (t: StringTable) => string> = {
  cn_id_card: (t) => t.memory.auditPatternIdCard,
  bank_card: (t) => t.memory.auditPatternBankCard,
  mobile_phone: (t) => t.memory.auditPatternMobile,
  email_with_password: (t) => t.memory.auditPatternEmailPassword,
  salary_keyword: (t) => t.memory.auditPatternSalary,
};

/**
 * The one-time check of the memories that are not private for personal data.
 * It scans when the memory page asks for it (and it has not run before) and
 * shows a dialog only when it finds something; either answer ends it for
 * good. Leaving while it scans gives up the scan, to run again the next time
 * the memory page opens.
 */
export function SensitiveMemoryAuditDialog() {
  const { t, format, plural } = useI18n();
  const shouldRun = useSettingsStore((s) => s.shouldRunMemoryAudit);
  const hasRun = useSettingsStore((s) => s.hasRunSensitiveAudit_v015);
  const recentPaths = useWorkspaceStore((s) => s.recentPaths);

  const [findings, setFindings] = useState<AuditFinding[] | null>(null);
  const [checked, setChecked] = useState<ReadonlySet<string>>(new Set());
  const [working, setWorking] = useState(false);

  useEffect(() => {
    if (!shouldRun || hasRun) return;
    const settings = useSettingsStore.getState();
    let abandoned = false;
    let finished = false;
    void (async () => {
      const found: AuditFinding[] = [];
      try {
        const folders = await scanMemoryFolders(recentPaths, (path, error) =>
          log.warn(`[Audit] skipped the memories of ${path}:`, error),
        );
        for (const folder of folders) {
          if (abandoned) return;
          found.push(...(await auditMemories(folder.headers, folder.workspacePath, () => abandoned)));
        }
      } catch (error) {
        if (abandoned) return;
        // Without the global memories there is nothing to judge; the next visit to the memory page tries again.
        log.warn("[Audit] could not scan the memories:", error);
        finished = true;
        settings.setShouldRunMemoryAudit(false);
        return;
      }
      if (abandoned) return;
      finished = true;
      settings.setShouldRunMemoryAudit(false);
      if (found.length === 0) {
        settings.setHasRunSensitiveAudit_v015(true);
        return;
      }
      setFindings(found);
      setChecked(new Set(found.map((finding) => finding.key)));
    })();
    return () => {
      if (finished) return;
      abandoned = true;
      useSettingsStore.getState().setShouldRunMemoryAudit(false);
    };
  }, [shouldRun, hasRun, recentPaths]);

  if (findings === null) return null;

  const close = () => {
    setFindings(null);
    setWorking(false);
    useSettingsStore.getState().setHasRunSensitiveAudit_v015(true);
  };

  const markChecked = async () => {
    setWorking(true);
    for (const finding of findings) {
      if (!checked.has(finding.key)) continue;
      try {
        await setMemoryPrivate(finding.header.filename, true, finding.workspacePath);
      } catch (error) {
        log.error(`[Audit] failed to mark ${finding.header.filename} private:`, error);
      }
    }
    close();
  };

  const toggle = (key: string) =>
    setChecked((was) => {
      const next = new Set(was);
      if (!next.delete(key)) next.add(key);
      return next;
    });

  return (
    <Dialog
      slot="sensitive-memory-audit"
      labelledBy="sensitive-memory-audit-title"
      onClose={() => !working && close()}
      className="flex max-h-[80vh] w-[480px] flex-col p-6"
      portal
    >
      <h2
        id="sensitive-memory-audit-title"
        className="m-0 flex items-center gap-2 text-base font-semibold text-(--tarnix-text-primary)"
      >
        <TriangleAlert aria-hidden="true" className="size-5 text-amber-500" />
        {t.memory.auditTitle}
      </h2>
      <p className="mt-2 mb-0 text-sm leading-relaxed text-(--tarnix-text-secondary)">
        {plural(t.memory.auditIntro, findings.length)}
      </p>
      <ul className="mt-4 mb-0 flex min-h-0 flex-1 list-none flex-col gap-2 overflow-y-auto p-0">
        {findings.map((finding) => (
          <li key={finding.key} data-audit-finding={finding.key}>
            <label className="flex cursor-pointer items-start gap-2 rounded-lg border border-(--tarnix-border) px-3 py-2">
              <input
                type="checkbox"
                className="mt-1"
                checked={checked.has(finding.key)}
                disabled={working}
                onChange={() => toggle(finding.key)}
              />
              <span className="flex min-w-0 flex-1 flex-col gap-1">
                <span className="truncate text-sm text-(--tarnix-text-primary)">{finding.header.name}</span>
                <span className="truncate text-xs text-(--tarnix-text-tertiary)">{finding.header.filename}</span>
                <span className="flex flex-wrap gap-1">
                  {finding.matches.map((match) => (
                    <span
                      key={match.patternId}
                      data-pattern={match.patternId}
                      className="rounded bg-red-50 px-1.5 py-0.5 text-[11px] text-red-600"
                    >
                      {PATTERN_LABELS[match.patternId](t)}
                    </span>
                  ))}
                </span>
              </span>
            </label>
          </li>
        ))}
      </ul>
      <div className="mt-4 flex items-center gap-2">
        <span data-slot="audit-checked" className="mr-auto text-xs text-(--tarnix-text-tertiary)">
          {format(t.memory.bulkSelected, { count: checked.size })}
        </span>
        <Button variant="ghost" size="sm" onClick={close}>
          {t.memory.auditCancel}
        </Button>
        <Button size="sm" disabled={working || checked.size === 0} onClick={() => void markChecked()}>
          {t.memory.auditMarkAll}
        </Button>
      </div>
    </Dialog>
  );
}
