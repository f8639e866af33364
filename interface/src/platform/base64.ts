// Base64 for bytes that cross between the page and the host: file contents,
// images and binary command answers.

const typedArrays = Uint8Array as unknown as { fromBase64?: (text: string) => Uint8Array };

/** The bytes of a Base64 text (the platform's own decoder where it has one). */
export function fromBase64(text: string): Uint8Array {
  if (typedArrays.fromBase64) return typedArrays.fromBase64(text);
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

/** The Base64 text of bytes, built in slices so large files do not overflow the argument list. */
export function toBase64(bytes: Uint8Array): string {
  let binary = "";
  const step = 0x8000;
  for (let i = 0; i < bytes.length; i += step) binary += String.fromCharCode(...bytes.subarray(i, i + step));
  return btoa(binary);
}
