// Stands in until the viewer lands.
export default function PptxPreview({ filePath }: { filePath: string }) {
  return <div data-slot="preview-placeholder">{filePath}</div>;
}
