// Which file the right panel previews: a file path or a data: address. Kept
// in memory only.

import { create } from "zustand";

export interface FilePreviewStore {
  previewFilePath: string | null;
  openPreview(path: string): void;
  closePreview(): void;
}

export const useFilePreviewStore = create<FilePreviewStore>()((set) => ({
  previewFilePath: null,
  openPreview: (path) => set({ previewFilePath: path }),
  closePreview: () => set({ previewFilePath: null }),
}));
