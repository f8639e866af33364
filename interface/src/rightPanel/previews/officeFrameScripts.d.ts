// The addresses of the Office frames' scripts, one self-contained file per
// kind, made by the interface build (vite.config.ts).
declare module "virtual:office-frame-scripts" {
  const addresses: Readonly<Record<"docx" | "pptx", string>>;
  export default addresses;
}
