// Reading the model's inputs: a value that is not of the expected kind counts as not given.

/** The input when it is a text. */
export const textInput = (value: unknown): string | undefined => (typeof value === "string" ? value : undefined);

/** The input when it is a text that is not empty. */
export const givenText = (value: unknown): string | undefined => (typeof value === "string" && value !== "" ? value : undefined);
