// Stands in until the viewer lands.
export default function DocxPreview({ filePath }: { filePath: string }) {
  return <div data-slot="preview-placeholder">{filePath}</div>;
}
