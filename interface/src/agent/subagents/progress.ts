/** A sub-agent's tool calls shown as child steps under the step that delegated to it. */

import type { ExecutionEventRouter } from "../../execution";
import type { SubagentProgress } from "../../services/agentServices";

/** The progress listener: each started call adds a child step, each ended one completes it. */
export function delegateStepProgress(
  router: Pick<ExecutionEventRouter, "addChildStepToDelegate" | "completeChildStep"> | undefined,
  loopId: string | undefined,
  stepId: string | null | undefined,
): (event: SubagentProgress) => void {
  const children = new Map<string, string>();
  return (event) => {
    if (!router || !loopId || !stepId) return;
    const key = typeof event.toolCallId === "string" ? event.toolCallId : (event.toolName ?? "");
    if (event.type === "tool-start") {
      const child = router.addChildStepToDelegate(loopId, stepId, { toolName: event.toolName ?? "", toolInput: event.toolInput ?? {} });
      if (child) children.set(key, child);
    } else if (event.type === "tool-end") {
      const child = children.get(key);
      if (child) {
        router.completeChildStep(loopId, stepId, child, event.result ?? "", event.isError === true);
        children.delete(key);
      }
    }
  };
}
