// A long conversation written straight into a home folder's data folder, as
// months of use leave it: runs of a question and an answer in Markdown,
// every fourth answer with a tool call and its result.

import { mkdir, writeFile } from "node:fs/promises";
import path from "node:path";

export const T0 = 1_760_000_000_000;

/** The text of the first question and of the last answer, each found once in the conversation. */
export const firstQuestion = (id) => `First question of ${id}: where does the build start?`;
export const lastAnswer = (id, count) => `Closing answer ${count - 1} of ${id}.`;

/** Message `i` of conversation `id` (of `count`): even ones are questions, odd ones the answers of their run. */
export function longChatMessage(id, i, count) {
  const loopId = `${id}-loop${i >> 1}`;
  if (i % 2 === 0) {
    const content = i === 0 ? firstQuestion(id) : `Question ${i}: please look at src/module_${i}.ts and explain what it does.`;
    return { id: `${id}-m${i}`, role: "user", content, timestamp: T0 + i * 1000, loopId };
  }
  const content =
    i === count - 1
      ? lastAnswer(id, count)
      : `Answer ${i}. The module **exports** two functions:\n\n- \`load\` reads the file\n- \`save\` writes it back\n\nNothing else touches its cache.`;
  const message = { id: `${id}-m${i}`, role: "assistant", content, timestamp: T0 + i * 1000 + 500, loopId, usage: { inputTokens: 1200, outputTokens: 300 } };
  if (i % 4 === 1) {
    message.toolCalls = [
      { id: `toolu_${id}_${i}`, name: "read_file", input: { path: `src/module_${i}.ts` }, isExecuting: false, startTime: T0 + i * 1000, result: "export const x = 1;\n".repeat(8) },
    ];
  }
  return message;
}

/**
 * Writes conversations of the given sizes ({id: count}) with their index
 * into the data folder `appData`; returns the bytes of each log.
 */
export async function writeLongChats(appData, sizes) {
  const folder = path.join(appData, "conversations");
  const entries = {};
  const bytes = {};
  for (const [id, count] of Object.entries(sizes)) {
    await mkdir(path.join(folder, id), { recursive: true });
    const lines = Array.from({ length: count }, (_, i) => JSON.stringify(longChatMessage(id, i, count)));
    const text = `${lines.join("\n")}\n`;
    await writeFile(path.join(folder, id, "messages.jsonl"), text);
    bytes[id] = Buffer.byteLength(text);
    entries[id] = { id, title: `Long chat ${id}`, createdAt: T0, updatedAt: T0 + count * 1000, messageCount: count, workspacePath: null };
  }
  await writeFile(path.join(folder, "index.json"), JSON.stringify({ version: 1, entries }, null, 2));
  return bytes;
}
