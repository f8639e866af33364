/**
 * A chosen picture made fit to be an avatar: decoded, scaled down to at
 * most AVATAR_MAX_SIDE pixels a side and encoded again as a PNG data URL,
 * so the stored settings stay small whatever the user picks.
 */

export const AVATAR_MAX_SIDE = 128;
/** Larger files are refused before they are read. */
export const AVATAR_MAX_FILE_BYTES = 20 * 1024 * 1024;

export type AvatarProblem = "tooLarge" | "notImage";

export class AvatarImageError extends Error {
  constructor(readonly problem: AvatarProblem) {
    super(problem === "tooLarge" ? "the picture file is too large" : "the file is not a picture that can be shown");
    this.name = "AvatarImageError";
  }
}

/** The size of a width × height picture scaled to fit `max` × `max`; never enlarged, never below 1. */
export function fitWithin(width: number, height: number, max: number): { width: number; height: number } {
  if (!(width > 0) || !(height > 0)) return { width: max, height: max };
  const scale = Math.min(1, max / Math.max(width, height));
  return { width: Math.max(1, Math.round(width * scale)), height: Math.max(1, Math.round(height * scale)) };
}

async function decode(file: Blob): Promise<HTMLImageElement> {
  const url = URL.createObjectURL(file);
  try {
    const image = new Image();
    image.src = url;
    await image.decode();
    return image;
  } catch {
    throw new AvatarImageError("notImage");
  } finally {
    URL.revokeObjectURL(url);
  }
}

/** The avatar data URL of a chosen file; rejects with AvatarImageError. */
export async function avatarDataUrlFromFile(file: File): Promise<string> {
  if (file.size > AVATAR_MAX_FILE_BYTES) throw new AvatarImageError("tooLarge");
  if (file.type !== "" && !file.type.startsWith("image/")) throw new AvatarImageError("notImage");
  const image = await decode(file);
  const { width, height } = fitWithin(image.naturalWidth, image.naturalHeight, AVATAR_MAX_SIDE);
  const canvas = document.createElement("canvas");
  canvas.width = width;
  canvas.height = height;
  const context = canvas.getContext("2d");
  if (!context) throw new Error("no 2d canvas to scale the picture");
  context.imageSmoothingEnabled = true;
  context.imageSmoothingQuality = "high";
  context.drawImage(image, 0, 0, width, height);
  const url = canvas.toDataURL("image/png");
  if (!url.startsWith("data:image/")) throw new AvatarImageError("notImage");
  return url;
}
