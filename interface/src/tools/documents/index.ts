// The document readers read_file hands files to. The readers and their zip
// and sheet libraries load when a first document is read, not at start-up;
// the image tool (./imageCommands) is registered with the other tools.
import type { ToolServices } from "../services";

const readers = () => import("./readers");

export const documentReaders: ToolServices["documentReaders"] = {
  readImageFile: async (path, extension) => (await readers()).readImageFile(path, extension),
  readPdfText: async (path) => (await readers()).readPdfText(path),
  readOfficeFile: async (path, extension) => (await readers()).readOfficeFile(path, extension),
  listArchive: async (path, extension) => (await readers()).listArchive(path, extension),
};
