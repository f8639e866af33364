import { beforeEach, describe, expect, it, vi } from "vitest";

const invoke = vi.hoisted(() => vi.fn(async (_cmd: string, _args?: Record<string, unknown>): Promise<unknown> => null));
vi.mock("./bridge", () => ({ invoke }));

import { fileExtension, fileMediaTypeOf, imageExtensionFor, imageMediaTypeOf, readImageAsObjectUrl } from "./image";

describe("readImageAsObjectUrl", () => {
  beforeEach(() => invoke.mockReset());

  it.each([
    ["/p/shot.png", "image/png"],
    ["/p/PHOTO.JPG", "image/jpeg"],
    ["/p/a.jpeg", "image/jpeg"],
    ["/p/anim.gif", "image/gif"],
    ["/p/logo.SVG", "image/svg+xml"],
    ["/p/x.webp", "image/webp"],
    ["/p/x.bmp", "image/bmp"],
    ["/p/favicon.ico", "image/x-icon"],
    ["/p/iphone.heic", "image/png"],
    ["/p/no-extension", "image/png"],
    ["/p.d/no-extension", "image/png"],
    ["/p/odd.constructor", "image/png"],
  ])("%s is served as %s", async (path, mime) => {
    invoke.mockResolvedValueOnce(new Uint8Array([1, 2, 3]));
    const created = vi.spyOn(URL, "createObjectURL").mockReturnValue("blob:tarnix/1");

    await expect(readImageAsObjectUrl(path)).resolves.toBe("blob:tarnix/1");
    expect(invoke).toHaveBeenCalledExactlyOnceWith("plugin:fs|read_file", { path });
    const blob = created.mock.calls[0]![0] as Blob;
    expect(blob.type).toBe(mime);
    expect(new Uint8Array(await blob.arrayBuffer())).toEqual(new Uint8Array([1, 2, 3]));
  });

  it("passes a read failure through and makes no URL", async () => {
    invoke.mockRejectedValueOnce("forbidden path: /Users/a/.ssh/x.png");
    const created = vi.spyOn(URL, "createObjectURL");
    await expect(readImageAsObjectUrl("/Users/a/.ssh/x.png")).rejects.toBe("forbidden path: /Users/a/.ssh/x.png");
    expect(created).not.toHaveBeenCalled();
  });
});

describe("media types by extension", () => {
  it.each([
    // path, extension, image type, any file's type
    ["/p/shot.PNG", "png", "image/png", "image/png"],
    ["C:\\p\\photo.Jpeg", "jpeg", "image/jpeg", "image/jpeg"],
    ["/p/logo.svg", "svg", "image/svg+xml", "image/svg+xml"],
    ["/p/report.pdf", "pdf", undefined, "application/pdf"],
    ["/p/notes.docx", "docx", undefined, "application/vnd.openxmlformats-officedocument.wordprocessingml.document"],
    ["/p/sheet.XLSX", "xlsx", undefined, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"],
    ["/p/deck.pptx", "pptx", undefined, "application/vnd.openxmlformats-officedocument.presentationml.presentation"],
    ["/p/readme.md", "md", undefined, "text/markdown"],
    ["/p/data.csv", "csv", undefined, "text/csv"],
    ["/p/photo.heic", "heic", undefined, undefined],
    ["/p.png/notes", "", undefined, undefined],
    ["/p/odd.constructor", "constructor", undefined, undefined],
    ["/p/odd.__proto__", "__proto__", undefined, undefined],
  ])("%s: extension %j, image type %s, file type %s", (path, extension, image, file) => {
    expect(fileExtension(path)).toBe(extension);
    expect(imageMediaTypeOf(path)).toBe(image);
    expect(fileMediaTypeOf(path)).toBe(file);
  });

  it.each([
    ["image/png", "png"],
    ["image/jpeg", "jpg"],
    ["image/jpg", "jpg"],
    ["IMAGE/GIF", "gif"],
    ["image/webp", "webp"],
    ["image/bmp", "bmp"],
    ["application/pdf", undefined],
    ["constructor", undefined],
  ])("an image of type %s is saved as .%s", (type, extension) => {
    expect(imageExtensionFor(type)).toBe(extension);
  });
});
