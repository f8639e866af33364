// The document readers read_file hands files to, and the image tool.
export { documentReaders } from "./readers";
export { processImageTool } from "./imageCommands";
