// A Word document, drawn by docx-preview in a sandboxed frame of its own.

import { createLogger } from "../../platform/logger";
import { errorMessage } from "../../base/errors";
import { DocumentFailure } from "./DocumentStatus";
import { OfficeFramePreview } from "./OfficeFramePreview";

const log = createLogger("DocxPreview");

const logFailure = (error: unknown) => log.error("Failed to render:", error);

export default function DocxPreview({ filePath }: { filePath: string }) {
  return (
    <OfficeFramePreview
      kind="docx"
      filePath={filePath}
      onError={logFailure}
      failure={(error) => <DocumentFailure message={errorMessage(error)} />}
    />
  );
}
