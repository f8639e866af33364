/**
 * The image commands: the command lines that resize, crop, convert or
 * compress a picture (sips; PowerShell with System.Drawing on Windows), and
 * the process_image tool that runs them on a copy of the input at the output
 * path. The dispatcher checks the input path for reading and the output path
 * for writing, as for write_file, before the tool runs.
 */

import { isWindows, mkdir, runShellCommand } from "../../platform";
import { createLogger } from "../../platform/logger";
import { shouldIsolateNetwork, shouldSandbox } from "../runCommand";
import { toolPath } from "../fileTools";
import { TOOL_NAMES } from "../common/toolNames";
import type { ToolDefinition } from "../types";
import { errorMessage } from "../../base/errors";

const log = createLogger("processImage");

export const IMAGE_ACTIONS = ["resize", "crop", "convert", "compress"] as const;
export type ImageAction = (typeof IMAGE_ACTIONS)[number];

export const SIPS_FORMATS = ["png", "jpeg", "jpg", "gif", "bmp", "tiff"] as const;
export const WINDOWS_FORMATS = ["png", "jpg", "jpeg", "bmp", "gif"] as const;

export interface ImageParameters {
  width?: unknown;
  height?: unknown;
  x?: unknown;
  y?: unknown;
  format?: unknown;
  quality?: unknown;
}

/** A command line, or the reason none can be built. */
export type BuiltCommand = { command: string } | { error: string };

let tempCounter = 0;

/**
 * A temporary file name no other call of this page picks: the time, a
 * counter and random characters (the time alone repeats under parallel calls).
 */
export function imageTempName(prefix: string, suffix: string): string {
  tempCounter = (tempCounter + 1) % 1_000_000;
  const random = Array.from(crypto.getRandomValues(new Uint8Array(6)), (b) => (b % 36).toString(36)).join("");
  return `${prefix}-${Date.now()}-${tempCounter}-${random}${suffix}`;
}

/** A value for a shell command line: inside single quotes, each "'" written as "'\''". */
export const shellQuote = (text: string): string => `'${text.replace(/'/g, "'\\''")}'`;

/** The number given, or the fallback for anything that is not a non-zero number. */
function sizeOr(value: unknown, fallback: number): number {
  return typeof value === "number" && Number.isFinite(value) && value !== 0 ? value : fallback;
}

function qualityOf(value: unknown): number {
  return Math.min(100, Math.max(1, sizeOr(value, 80)));
}

const formatOf = (value: unknown): string => (typeof value === "string" && value !== "" ? value.toLowerCase() : "png");

export function buildSipsCommand(input: string, output: string, action: ImageAction, parameters: ImageParameters): BuiltCommand {
  const out = shellQuote(output);
  const base = `cp ${shellQuote(input)} ${out}`;
  const w = sizeOr(parameters.width, 800);
  const h = sizeOr(parameters.height, 600);
  switch (action) {
    case "resize":
      return { command: `${base} && sips -z ${h} ${w} ${out}` };
    case "crop":
      return { command: `${base} && sips --cropToHeightWidth ${h} ${w} ${out}` };
    case "convert": {
      const format = formatOf(parameters.format);
      if (!(SIPS_FORMATS as readonly string[]).includes(format)) {
        return { error: `Unsupported format: use one of ${SIPS_FORMATS.join(", ")}` };
      }
      return { command: `${base} && sips -s format ${format} ${out} --out ${out}` };
    }
    case "compress":
      return { command: `${base} && sips -s format jpeg -s formatOptions ${qualityOf(parameters.quality)} ${out} --out ${out}` };
  }
}

const powerShellLiteral = (text: string): string => `'${text.replace(/['\u2018\u2019\u201A\u201B]/g, "$&$&")}'`;

export function buildPowerShellImageCommand(input: string, output: string, action: ImageAction, parameters: ImageParameters): BuiltCommand {
  const src = powerShellLiteral(input);
  const dst = powerShellLiteral(output);
  const w = sizeOr(parameters.width, 800);
  const h = sizeOr(parameters.height, 600);
  const load = `Add-Type -AssemblyName System.Drawing; $img = [System.Drawing.Image]::FromFile(${src}); `;
  let body: string;
  switch (action) {
    case "resize":
      body =
        `$bmp = New-Object System.Drawing.Bitmap(${w}, ${h}); $g = [System.Drawing.Graphics]::FromImage($bmp); ` +
        "$g.InterpolationMode = [System.Drawing.Drawing2D.InterpolationMode]::HighQualityBicubic; " +
        `$g.DrawImage($img, 0, 0, ${w}, ${h}); $g.Dispose(); $img.Dispose(); $bmp.Save(${dst}); $bmp.Dispose()`;
      break;
    case "crop": {
      const x = sizeOr(parameters.x, 0);
      const y = sizeOr(parameters.y, 0);
      body =
        `$rect = New-Object System.Drawing.Rectangle(${x}, ${y}, ${w}, ${h}); $bmp = ([System.Drawing.Bitmap]$img).Clone($rect, $img.PixelFormat); ` +
        `$img.Dispose(); $bmp.Save(${dst}); $bmp.Dispose()`;
      break;
    }
    case "convert": {
      const format = formatOf(parameters.format);
      const names: Record<string, string> = { png: "Png", jpg: "Jpeg", jpeg: "Jpeg", bmp: "Bmp", gif: "Gif" };
      if (!names[format]) return { error: `Unsupported format: use one of ${WINDOWS_FORMATS.join(", ")}` };
      body = `$img.Save(${dst}, [System.Drawing.Imaging.ImageFormat]::${names[format]}); $img.Dispose()`;
      break;
    }
    case "compress":
      body =
        "$codec = [System.Drawing.Imaging.ImageCodecInfo]::GetImageEncoders() | Where-Object { $_.MimeType -eq 'image/jpeg' }; " +
        "$params = New-Object System.Drawing.Imaging.EncoderParameters(1); " +
        `$params.Param[0] = New-Object System.Drawing.Imaging.EncoderParameter([System.Drawing.Imaging.Encoder]::Quality, [long]${qualityOf(parameters.quality)}); ` +
        `$img.Save(${dst}, $codec, $params); $img.Dispose()`;
      break;
  }
  const script = load + body;
  return { command: `powershell -NoProfile -NonInteractive -Command "${script.replace(/"/g, '\\"')}"` };
}

const isAction = (value: unknown): value is ImageAction => (IMAGE_ACTIONS as readonly unknown[]).includes(value);

/** The folder part of a path, or null when it has none. */
function folderOf(path: string): string | null {
  const slash = path.replace(/\\/g, "/").lastIndexOf("/");
  return slash > 0 ? path.slice(0, slash) : slash === 0 ? "/" : null;
}

async function processImage(input: Record<string, unknown>): Promise<string> {
  const params = input.params !== null && typeof input.params === "object" && !Array.isArray(input.params) ? (input.params as Record<string, unknown>) : {};
  const merged: Record<string, unknown> = { ...params };
  for (const [key, value] of Object.entries(input)) if (key !== "params" && value !== undefined) merged[key] = value;
  // The paths are the ones the dispatcher checked: never taken from params.
  const action = merged.action;
  if (!isAction(action)) return `Error: Unsupported action "${String(action)}". Use one of: ${IMAGE_ACTIONS.join(", ")}`;
  const source = toolPath(input.input_path);
  if ("error" in source) return source.error;
  const target = toolPath(input.output_path);
  if ("error" in target) return target.error;
  const inputPath = source.path;
  const outputPath = target.path;
  try {
    const built = isWindows()
      ? buildPowerShellImageCommand(inputPath, outputPath, action, merged)
      : buildSipsCommand(inputPath, outputPath, action, merged);
    if ("error" in built) return `Error processing image: ${built.error}`;
    const folder = folderOf(outputPath);
    if (folder !== null) await mkdir(folder, { recursive: true });
    log.info(`[process_image] command: ${built.command}`);
    const output = await runShellCommand({
      command: built.command,
      background: false,
      timeout: 30,
      sandboxEnabled: shouldSandbox(),
      networkIsolation: shouldIsolateNetwork(),
      extraWritablePaths: folder !== null ? [folder] : [],
    });
    log.info(`[process_image] exit code ${output.code}`, { stdout: output.stdout, stderr: output.stderr });
    if (output.code !== 0) return `Error processing image: ${output.stderr || output.stdout}`;
    return `Image processed successfully: ${outputPath}`;
  } catch (error) {
    return `Error processing image: ${errorMessage(error)}`;
  }
}

export const processImageTool: ToolDefinition = {
  name: TOOL_NAMES.PROCESS_IMAGE,
  description: "处理图片文件：缩放、裁剪、转换格式或压缩。当用户需要调整图片尺寸、格式转换等时使用。返回处理后的文件路径。",
  inputSchema: {
    type: "object",
    properties: {
      input_path: { type: "string", description: "Absolute path to the input image file" },
      output_path: { type: "string", description: "Absolute path for the output image file" },
      action: { type: "string", enum: [...IMAGE_ACTIONS], description: "Action to perform: resize, crop, convert, or compress" },
      width: { type: "number", description: "Target width in pixels (for resize and crop)" },
      height: { type: "number", description: "Target height in pixels (for resize and crop)" },
      x: { type: "number", description: "X offset for crop (default 0)" },
      y: { type: "number", description: "Y offset for crop (default 0)" },
      format: { type: "string", description: "Target format for convert (png, jpeg, gif, bmp, tiff)" },
      quality: { type: "number", description: "Quality 1-100 for compress (default 80)" },
    },
    required: ["input_path", "output_path", "action"],
  },
  isConcurrencySafe: false,
  pathInputs: [
    { key: "input_path", check: "read" },
    { key: "output_path", check: "write" },
  ],
  execute: processImage,
};

