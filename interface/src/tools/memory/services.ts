/**
 * What the bookkeeping tools ask of the prompt layer above them: the writer
 * of the personality file. The start-up wiring hands it in
 * (`provideMemoryToolServices`); while it is absent update_soul answers that
 * the personality cannot be changed.
 */

import { builtIn, createServiceSlots } from "../../base/serviceSlots";

export interface MemoryToolServices {
  /** Saves the personality file: the trimmed text and a line break. */
  writeSoulFile(text: string): Promise<void>;
}

const slots = createServiceSlots<MemoryToolServices>("memoryToolServices", {
  writeSoulFile: builtIn("prompt/rules"),
});

export const provideMemoryToolServices = slots.provide;
export const memoryToolService = slots.service;
/** Forgets every service handed in (tests). */
export const resetMemoryToolServices = slots.reset;
